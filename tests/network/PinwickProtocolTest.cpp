// The wire form of the notification service, without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "network/PinwickProtocol.h"

namespace {

constexpr const char* kKey = "5f0c2a9e-7d41-4b83-a6e2-1c9d3b7f8e40";
constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";
constexpr time_t kDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

std::string MessageOf(const CStr& body) {
    KXMLDoc document;
    EXPECT_EQ(document.ParseDocument(body, false), 1) << body.GetString();
    const KXMLElement* message = document.GetElementByPath("Event\\Message");
    return message ? message->GetData() : "<none>";
}

TEST(PinwickProtocolTest, AnyMessageSurvivesTheEventBody) {
    for (const char* message :
         {"", "/plain/path", "a]]>b", "]]>", "]]>]]>", "x]]", "]]]]>>", "<&>\"'", "\xc3\xa9t\xc3\xa9"}) {
        SCOPED_TRACE(message);
        const CStr body = PinwickEventBody(message);
        EXPECT_TRUE(body.StartsWith("<Event><Message><![CDATA["));
        EXPECT_TRUE(body.EndsWith("]]></Message></Event>"));
        EXPECT_EQ(MessageOf(body), message);
    }
    EXPECT_STREQ(PinwickEventBody("/a/b").GetString(), "<Event><Message><![CDATA[/a/b]]></Message></Event>");
}

TEST(PinwickProtocolTest, ChannelNamesCannotAddAQueryToThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"bucket-1", "/bucket-1"},
        {"kd2-abc-us/disk", "/kd2-abc-us/disk"},
        {"a b?c#d&e", "/a%20b%3Fc%23d%26e"},
        {"\xc3\xa9", "/%C3%A9"},
    };
    for (const auto& [channel, path] : cases) EXPECT_STREQ(PinwickChannelPath(channel).GetString(), path);
    EXPECT_STREQ(PinwickPollPath("chan", 0).GetString(), "/chan?lastKnownSequenceNumber=0");
    EXPECT_STREQ(PinwickPollPath("chan", 9007199254740993LL).GetString(),
                 "/chan?lastKnownSequenceNumber=9007199254740993");
}

TEST(PinwickProtocolTest, HeadersAreSignedWithTheClientKey) {
    const CStr agent = PinwickUserAgent(kMachine);
    EXPECT_STREQ(agent.GetString(), "Native Desktop/3.32.0 (0123456789abcdef0123456789abcdef)");
    EXPECT_STREQ(PinwickSignature("chan", "Sun, 06 Nov 1994 08:49:37 GMT", agent, kKey).GetString(),
                 "PfK2xpWglz9M6Y7ai/jslb2mdvI=");
    EXPECT_STREQ(GetPinwickHeaders("chan", kDate, kMachine, kKey).GetString(),
                 "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                 "User-Agent: Native Desktop/3.32.0 (0123456789abcdef0123456789abcdef)\r\n"
                 "Authorization: HMAC-SHA1 PfK2xpWglz9M6Y7ai/jslb2mdvI=\r\n"
                 "X-API-Version: 2010-08-02\r\n"
                 "Content-Type: text/xml\r\n");
    EXPECT_STRNE(PinwickSignature("chan2", "d", agent, kKey).GetString(),
                 PinwickSignature("chan", "d", agent, kKey).GetString());
}

TEST(PinwickProtocolTest, PollAnswersAreReadWhole) {
    std::vector<PinwickEvent> events;
    const char* text =
        "<Events><Event><SequenceNumber>7</SequenceNumber><Message>one</Message></Event>"
        "<Event><SequenceNumber> 9 </SequenceNumber><Message>a]]&gt;b</Message></Event>"
        "<Event><Message>no number</Message></Event><Event><SequenceNumber>12</SequenceNumber></Event></Events>";
    ASSERT_TRUE(ParsePinwickEvents(text, strlen(text), events));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].sequence, 7);
    EXPECT_STREQ(events[0].message.GetString(), "one");
    EXPECT_EQ(events[1].sequence, 9);
    EXPECT_STREQ(events[1].message.GetString(), "a]]>b");
    EXPECT_FALSE(events[2].hasSequence);
    EXPECT_TRUE(events[2].hasMessage);
    EXPECT_TRUE(events[3].hasSequence);
    EXPECT_FALSE(events[3].hasMessage);

    const char* empty = "<Events/>";
    EXPECT_TRUE(ParsePinwickEvents(empty, strlen(empty), events));
    EXPECT_TRUE(events.empty());
    const char* other = "<html><body>busy</body></html>";
    EXPECT_FALSE(ParsePinwickEvents(other, strlen(other), events));
    EXPECT_TRUE(events.empty());
}

TEST(PinwickProtocolTest, MalformedPollAnswersFailAsAWhole) {
    for (const char* text :
         {"", "<Events><Event>", "not xml", "<Events><Event><SequenceNumber>x</SequenceNumber></Event></Events>",
          "<Events><Event><SequenceNumber>99999999999999999999</SequenceNumber></Event></Events>",
          "<Events><Event><SequenceNumber>1</SequenceNumber></Event>"
          "<Event><SequenceNumber>2 3</SequenceNumber></Event></Events>"}) {
        SCOPED_TRACE(text);
        std::vector<PinwickEvent> events(1);
        try {
            ParsePinwickEvents(text, strlen(text), events);
            ADD_FAILURE() << "accepted";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xXMLParseFailed);
            EXPECT_STREQ(e.message.GetString(), "Received an incorrectly-formatted event.");
        }
        EXPECT_TRUE(events.empty());
    }
}

}  // namespace
