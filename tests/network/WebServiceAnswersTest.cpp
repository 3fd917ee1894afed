// Reading the web services' answers: the login answer, one online disk's
// record, personal accounts, share answers; the found-disk record's XML form.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/KRedact.h"
#include "foundation/KXMLDoc.h"
#include "network/KDEndpoints.h"
#include "network/KDLoginAnswer.h"
#include "network/KDWebServiceCall.h"
#include "network/KDWebServices.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// A "Bucket" element made of the given children, parsed into doc.
KXMLElement* BucketElement(KXMLDoc& doc, const std::string& children) {
    const std::string text = "<Success><Bucket>" + children + "</Bucket></Success>";
    // ParseDocument gives 1 for text it could read. This is an EXPECT because an ASSERT cannot
    // stand in a function that returns a value.
    EXPECT_EQ(doc.ParseDocument(text.c_str(), false), 1);
    // The element is reached through doc, so the caller must keep doc alive as long as it uses the
    // result.
    return doc.GetElementByPath("Success\\Bucket");
}

// The three elements a record cannot do without; BadRecordsFail leaves out each in turn. The tests
// append the elements they are about.
const std::string kRequired = "<BucketName>plainbucket</BucketName><AccessKey>AK</AccessKey><SecretKey>SK</SecretKey>";

// --- login answer ------------------------------------------------------------

TEST(LoginAnswerTest, ReadsEveryElement) {
    KDLoginAnswer a;
    // Both intervals and both flags differ from the defaults in the next test, so an element that
    // was passed over would show.
    ASSERT_TRUE(ParseLoginAnswer(
        "<Success><LoginTicket>T1</LoginTicket><Username>Ann</Username><AccountKey type='private'>0abc</AccountKey>"
        "<SubAccountKey>0def</SubAccountKey><UserID>77</UserID><LoginInterval>120</LoginInterval>"
        "<UpdateCheckInterval>600</UpdateCheckInterval><IsSubAccount>TRUE</IsSubAccount></Success>",
        a));
    EXPECT_STREQ(a.ticket, "T1");
    EXPECT_TRUE(a.hasUserName);
    EXPECT_STREQ(a.userName, "Ann");
    EXPECT_TRUE(a.hasAccountKey);
    EXPECT_FALSE(a.accountKeyIsPublic);
    EXPECT_STREQ(a.subAccountKey, "0def");
    EXPECT_EQ(a.userId, 77);
    EXPECT_EQ(a.loginInterval, 120u);
    EXPECT_EQ(a.updateCheckInterval, 600u);
    EXPECT_TRUE(a.isSubAccount);
}

TEST(LoginAnswerTest, DefaultsAndFlags) {
    // A missing, empty, negative, non-numeric or too large interval falls back to its default,
    // 43000 for the login and 86400 for the update check, and does not spoil the answer. The
    // sub-account flag accepts True as well as TRUE, but not yes. A key without a type counts as
    // public, and so does an answer without a key, while the type Public with a capital does not.
    struct Case {
        const char* children;
        uint32_t login, update;
        bool sub, keyPublic;
    } cases[] = {
        {"<UpdateCheckInterval></UpdateCheckInterval>", 43000, 86400, false, true},
        {"<LoginInterval>-5</LoginInterval><UpdateCheckInterval>12x</UpdateCheckInterval>", 43000, 86400, false, true},
        {"<LoginInterval>99999999999</LoginInterval>", 43000, 86400, false, true},
        {"<IsSubAccount>yes</IsSubAccount><AccountKey>k</AccountKey>", 43000, 86400, false, true},
        {"<IsSubAccount>True</IsSubAccount><AccountKey type='Public'>k</AccountKey>", 43000, 86400, true, false},
    };
    for (const Case& c : cases) {
        KDLoginAnswer a;
        ASSERT_TRUE(ParseLoginAnswer(CStr::FormatStatic("<Success>%s</Success>", c.children), a)) << c.children;
        EXPECT_EQ(a.loginInterval, c.login) << c.children;
        EXPECT_EQ(a.updateCheckInterval, c.update) << c.children;
        EXPECT_EQ(a.isSubAccount, c.sub) << c.children;
        EXPECT_EQ(a.accountKeyIsPublic, c.keyPublic) << c.children;
        // No row has a ticket: a Success document without one is still read, and the caller finds
        // the ticket empty.
        EXPECT_TRUE(a.ticket.IsEmpty());
    }
}

TEST(LoginAnswerTest, RefusesOtherDocuments) {
    // Empty text, text that is not XML, an error document and a Success document cut short all
    // give false, not an exception.
    for (const char* body : {"", "not xml", "<Error><Code>x</Code></Error>", "<Success><LoginTicket>t"}) {
        KDLoginAnswer a;
        EXPECT_FALSE(ParseLoginAnswer(body, a)) << body;
    }
}

// --- one online disk -----------------------------------------------------------

TEST(BucketRecordTest, FillsEveryField) {
    KXMLDoc doc;
    auto info = KDWebServices::CreateBucketInfoFromXML(BucketElement(
        doc,
        "<BucketName>kd2-0123456789abcdef0123456789abcdef-eu/photos</BucketName><AccessKey>AK &amp; 1</AccessKey>"
        "<SecretKey>SK</SecretKey><AccountType>s3personal</AccountType><AccountName>Mine</AccountName>"
        "<ShuffleBucket>old</ShuffleBucket><BucketPassword>pw</BucketPassword><Access>2</Access>"
        "<BucketID>42</BucketID><LegacyDecryptionKeys>a,b</LegacyDecryptionKeys><DisabledFeatures>5</DisabledFeatures>"
        "<PlusServer>plus.test</PlusServer><BackupVaultActionRequired>3</BackupVaultActionRequired>"));
    // A record that cannot be used may come back as a null pointer, so the test must stop here
    // before it reads the fields.
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->fileName, "kd2-0123456789abcdef0123456789abcdef-eu/photos");
    // The entity in the XML text arrives decoded.
    EXPECT_STREQ(info->accessKey, "AK & 1");
    EXPECT_STREQ(info->secretKey, "SK");
    EXPECT_EQ(info->accountType, atAmazonPersonal);
    EXPECT_STREQ(info->accountNickname, "Mine");
    EXPECT_EQ(info->type, btAdv);
    // No element carries a display name; it is the part of the bucket name after the slash.
    EXPECT_STREQ(info->displayName, "photos");
    EXPECT_STREQ(info->shuffleBucket, "old");
    EXPECT_STREQ(info->password, "pw");
    EXPECT_EQ(info->access, 2);
    EXPECT_EQ(info->bucketId, 42);
    // The text a,b is split at the comma, so the second key is b.
    ASSERT_EQ(info->legacyDecryptionKeys.Count(), 2);
    EXPECT_STREQ(*info->legacyDecryptionKeys.GetAt(1), "b");
    EXPECT_EQ(info->disabledFeatures, 5);
    EXPECT_STREQ(info->plusServer, "plus.test");
    EXPECT_EQ(info->backupVaultActionRequired, 3);
}

TEST(BucketRecordTest, AccountTypesAndDefaultPlusServers) {
    // A record without an account type becomes atSharedS3, although a new FoundBucketInfo starts
    // as atAmazonPersonal, so the reader has to set the type in that case too. The three S3 rows
    // share one default plus server; the other two account types each have their own.
    struct Case {
        const char* element;
        BucketAccountType type;
        KDEndpoint plus;
    } cases[] = {
        {"", atSharedS3, KDEndpoint::PlusServer},
        {"<AccountType>s3personal</AccountType>", atAmazonPersonal, KDEndpoint::PlusServer},
        {"<AccountType>s3shared</AccountType>", atSharedS3, KDEndpoint::PlusServer},
        {"<AccountType>orvane</AccountType>", atOrvane, KDEndpoint::PlusServerOrvane},
        {"<AccountType>googles3</AccountType>", atGoogleStorage, KDEndpoint::PlusServerGoogle},
    };
    for (const Case& c : cases) {
        KXMLDoc doc;
        auto info = KDWebServices::CreateBucketInfoFromXML(BucketElement(doc, kRequired + c.element));
        ASSERT_TRUE(info) << c.element;
        EXPECT_EQ(info->accountType, c.type) << c.element;
        // These records name no plus server, so the reader fills in the endpoint that belongs to
        // the account type. The expected value is read from the same endpoint table, not written
        // out here.
        EXPECT_STREQ(info->plusServer, KDEndpoints::Get(c.plus)) << c.element;
        // Access and BucketID may be missing; the record then has the default access and the id 0.
        EXPECT_EQ(info->access, FoundBucketInfo::DefaultAccess);
        EXPECT_EQ(info->bucketId, 0);
    }
    // An unknown account type gives a null pointer and no exception, unlike the records in
    // BadRecordsFail. The second row shows that the letter case of the type counts.
    for (const char* unknown : {"<AccountType>azure</AccountType>", "<AccountType>Orvane</AccountType>"}) {
        KXMLDoc doc;
        EXPECT_FALSE(KDWebServices::CreateBucketInfoFromXML(BucketElement(doc, kRequired + unknown))) << unknown;
    }
}

TEST(BucketRecordTest, LegacyKeysKeepTwentyParts) {
    std::string keys;
    // Builds k0,k1 and so on up to k24, with a comma before each key but the first.
    for (int i = 0; i < 25; ++i) keys += (i ? "," : "") + std::string("k") + std::to_string(i);
    KXMLDoc doc;
    auto info = KDWebServices::CreateBucketInfoFromXML(
        BucketElement(doc, kRequired + "<LegacyDecryptionKeys>" + keys + "</LegacyDecryptionKeys>"));
    // The list stops at 20 parts. The first 19 commas split the text and the rest stays whole, so
    // the last part holds the six keys k19 to k24 together with their commas.
    ASSERT_EQ(info->legacyDecryptionKeys.Count(), 20);
    EXPECT_STREQ(*info->legacyDecryptionKeys.GetAt(0), "k0");
    EXPECT_STREQ(*info->legacyDecryptionKeys.GetAt(19), "k19,k20,k21,k22,k23,k24");
}

TEST(BucketRecordTest, BadRecordsFail) {
    // A missing element and a bad number are both parse failures, but only the bad number's
    // message names its element. The number 99999999999 is refused because it does not fit 32
    // bits. A negative BackupVaultActionRequired is a readable number that fails an assertion
    // instead, with the asserted condition as the message.
    struct Case {
        std::string children;
        int code;
        const char* message;
    } cases[] = {
        {"<AccessKey>A</AccessKey><SecretKey>S</SecretKey>", xXMLParseFailed, "Missing required element"},
        {"<BucketName>b</BucketName><SecretKey>S</SecretKey>", xXMLParseFailed, "Missing required element"},
        {"<BucketName>b</BucketName><AccessKey>A</AccessKey>", xXMLParseFailed, "Missing required element"},
        {kRequired + "<BackupVaultActionRequired>-1</BackupVaultActionRequired>", xAssertFailed, "0 <= bvv"},
        {kRequired + "<Access>two</Access>", xXMLParseFailed, "Invalid number in element Access"},
        {kRequired + "<BucketID>99999999999</BucketID>", xXMLParseFailed, "Invalid number in element BucketID"},
    };
    for (const Case& c : cases) {
        KXMLDoc doc;
        KXMLElement* bucket = BucketElement(doc, c.children);
        // The element is fetched before the callable runs, so the code and message caught here
        // come from reading the record alone.
        const CaughtKDException t = ThrownBy([&] { KDWebServices::CreateBucketInfoFromXML(bucket); });
        EXPECT_EQ(t.code, c.code) << c.children;
        EXPECT_EQ(t.message, c.message) << c.children;
    }
}

// --- the found-disk record's XML form ---------------------------------------------

TEST(FoundBucketInfoTest, DefaultsOfANewRecord) {
    FoundBucketInfo info;
    EXPECT_EQ(info.type, btAdv);
    EXPECT_EQ(info.accountType, atAmazonPersonal);
    // A record read from XML without an access attribute gets 0 instead of this 3; the round-trip
    // test below shows it.
    EXPECT_EQ(info.access, 3);
    EXPECT_EQ(info.bucketId, 0);
    EXPECT_EQ(info.disabledFeatures, 0);
    EXPECT_EQ(info.backupVaultActionRequired, 0);
    EXPECT_EQ(info.legacyDecryptionKeys.Count(), 0);
    EXPECT_TRUE(info.fileName.IsEmpty() && info.plusServer.IsEmpty() && info.shuffleBucket.IsEmpty());
}

TEST(FoundBucketInfoTest, XmlFormRoundTrips) {
    FoundBucketInfo info;
    info.type = btAdvOV;
    info.accountType = atOrvane;
    // This name, the secret key and the password contain an apostrophe, angle brackets, an
    // ampersand and a double quote, all of which must survive being written into XML and read
    // back.
    info.displayName = "Tom's <music> & more";
    info.fileName = "ovkd2-us-music";
    info.accessKey = "host/v1/AUTH_x";
    info.secretKey = "se\"cret";
    info.password = "p'w";
    info.access = 1;
    info.accountNickname = "Nick";
    info.disabledFeatures = -9;
    info.plusServer = "plus.test";
    info.bucketId = 12;  // not part of the form
    // SaveToXML appends its element to the text it is given, so the list tags around it are added
    // by hand. They also give the document the root that the path below starts from.
    CStr xml("<list>");
    info.SaveToXML(xml);
    xml += "</list>";
    // Find gives -1 when the text does not occur, so the id is not written under this name.
    EXPECT_EQ(xml.Find("bucketId"), -1);

    KXMLDoc doc;
    ASSERT_EQ(doc.ParseDocument(xml, false), 1) << xml.GetString();
    FoundBucketInfo back;
    back.LoadFromXML(doc.GetElementByPath("list\\foundBucketInfo"));
    EXPECT_EQ(back.type, btAdvOV);
    EXPECT_EQ(back.accountType, atOrvane);
    EXPECT_STREQ(back.displayName, "Tom's <music> & more");
    EXPECT_STREQ(back.fileName, "ovkd2-us-music");
    EXPECT_STREQ(back.accessKey, "host/v1/AUTH_x");
    EXPECT_STREQ(back.secretKey, "se\"cret");
    EXPECT_STREQ(back.password, "p'w");
    EXPECT_EQ(back.access, 1);
    EXPECT_STREQ(back.accountNickname, "Nick");
    // A negative number keeps its sign on the way through the text.
    EXPECT_EQ(back.disabledFeatures, -9);
    EXPECT_STREQ(back.plusServer, "plus.test");
    // The 12 was never written, so it cannot come back.
    EXPECT_EQ(back.bucketId, 0);

    ASSERT_EQ(doc.ParseDocument("<foundBucketInfo fileName='x'/>", false), 1);
    FoundBucketInfo sparse;
    // LoadFromXML takes the record's own element, which is the root here and a child of list
    // above.
    sparse.LoadFromXML(doc.GetRootElement());
    // An attribute that is missing reads as 0 or as empty text and does not keep the default of a
    // new record: access was 3 before loading and is 0 after it.
    EXPECT_EQ(sparse.type, 0);
    EXPECT_EQ(sparse.access, 0);
    EXPECT_STREQ(sparse.fileName, "x");
    EXPECT_TRUE(sparse.displayName.IsEmpty());
}

// --- personal accounts and shares ---------------------------------------------------

TEST(AwsAccountRecordTest, SecretKeyFlagAndRequiredElements) {
    // The text 1 sets the flag, while true and empty text leave it off without an error. The
    // element itself must be present: leaving out HasSecretKey or Nickname fails the whole record.
    struct Case {
        const char* xml;
        int code;
        bool hasSecret;
    } cases[] = {
        {"<AwsAccount><Nickname>n</Nickname><AccessKey>a</AccessKey><HasSecretKey>1</HasSecretKey></AwsAccount>", 0,
         true},
        {"<AwsAccount><Nickname>n</Nickname><AccessKey>a</AccessKey><HasSecretKey>true</HasSecretKey></AwsAccount>", 0,
         false},
        {"<AwsAccount><Nickname>n</Nickname><AccessKey>a</AccessKey><HasSecretKey></HasSecretKey></AwsAccount>", 0,
         false},
        {"<AwsAccount><Nickname>n</Nickname><AccessKey>a</AccessKey></AwsAccount>", xXMLParseFailed, false},
        {"<AwsAccount><AccessKey>a</AccessKey><HasSecretKey>1</HasSecretKey></AwsAccount>", xXMLParseFailed, false},
    };
    for (const Case& c : cases) {
        KXMLDoc doc;
        ASSERT_EQ(doc.ParseDocument(c.xml, false), 1);
        // Declared outside the callable so that the result outlives it. After an exception it is
        // still null, so the fields may be read only in the rows that expect code 0.
        std::unique_ptr<FoundAwsAccountInfo> info;
        const CaughtKDException t =
            ThrownBy([&] { info = KDWebServices::CreateAwsAccountInfoFromXML(doc.GetRootElement()); });
        EXPECT_EQ(t.code, c.code) << c.xml;
        if (c.code == 0) {
            EXPECT_EQ(info->hasSecretKey, c.hasSecret) << c.xml;
            EXPECT_STREQ(info->nickname, "n");
            EXPECT_STREQ(info->accessKey, "a");
        } else {
            // Both failing rows give the same message, which does not say which element was
            // missing.
            EXPECT_EQ(t.message, "Missing required element");
        }
    }
}

// One link of a share answer. It takes four numbers, one for each placeholder, and the tests pass
// the same number four times, so that a value such as M2 tells which link it came from.
const char kLink[] =
    "<links><link>L%d</link><expirationdate>E%d</expirationdate><memo>M%d</memo>"
    "<status>S%d</status></links>";

TEST(ShareAnswerTest, LinksInAnswerOrder) {
    // The inner calls produce the two links as text, which the outer format then places behind the
    // count.
    const CStr xml = CStr::FormatStatic(
        "<shares><filename>a.txt</filename><fullpath>/d/a.txt</fullpath><linksCount>7</linksCount>%s%s</shares>",
        CStr::FormatStatic(kLink, 1, 1, 1, 1), CStr::FormatStatic(kLink, 2, 2, 2, 2));
    KXMLDoc doc;
    ASSERT_EQ(doc.ParseDocument(xml, false), 1);
    auto info = KDWebServices::CreatePublishedInfoFromXML(doc);
    EXPECT_STREQ(info->fileName, "a.txt");
    EXPECT_STREQ(info->fullPath, "/d/a.txt");
    // The answer states a count of 7 but holds two links. The list follows the links that are
    // there, so the stated number must not be used as its size.
    ASSERT_EQ(info->links.size(), 2u);
    EXPECT_STREQ(info->links[0]->link, "L1");
    EXPECT_STREQ(info->links[1]->link, "L2");
    EXPECT_STREQ(info->links[1]->expirationDate, "E2");
    EXPECT_STREQ(info->links[1]->memo, "M2");
    EXPECT_STREQ(info->links[1]->status, "S2");
}

TEST(ShareAnswerTest, IncompleteAnswersFail) {
    const CStr good = CStr::FormatStatic(kLink, 1, 1, 1, 1);
    // The first row has the root share instead of shares and fails with an empty message. The
    // others lack one thing each: the file name, the count, any link at all, and the memo of the
    // second link. The last row shows that one incomplete link fails the whole answer, even when a
    // complete one comes before it.
    struct Case {
        CStr xml;
        const char* message;
    } cases[] = {
        {"<share><filename>a</filename></share>", ""},
        {CStr::FormatStatic("<shares><fullpath>/a</fullpath><linksCount>1</linksCount>%s</shares>", good),
         "Missing Required Share Data"},
        {CStr::FormatStatic("<shares><filename>a</filename><fullpath>/a</fullpath>%s</shares>", good),
         "Missing Required Share Data"},
        {"<shares><filename>a</filename><fullpath>/a</fullpath><linksCount>0</linksCount></shares>",
         "Missing Required Share Data"},
        {CStr::FormatStatic("<shares><filename>a</filename><fullpath>/a</fullpath><linksCount>2</linksCount>%s"
                            "<links><link>L</link><expirationdate>E</expirationdate><status>S</status></links>"
                            "</shares>",
                            good),
         "Missing Required Share Data"},
    };
    for (const Case& c : cases) {
        KXMLDoc doc;
        // Each row is well-formed XML, so the failure that follows is due to what the document
        // contains and not to its syntax.
        ASSERT_EQ(doc.ParseDocument(c.xml, false), 1) << c.xml.GetString();
        const CaughtKDException t = ThrownBy([&] { KDWebServices::CreatePublishedInfoFromXML(doc); });
        EXPECT_EQ(t.code, xXMLParseFailed) << c.xml.GetString();
        EXPECT_EQ(t.message, c.message) << c.xml.GetString();
    }
}

// --- query values ---------------------------------------------------------------------

TEST(WebQueryValueTest, EncodesLikeTheServiceExpects) {
    // A blank turns into a plus sign, so a real plus sign has to be escaped as %2b to stay
    // distinct from it. The hex digits of the escapes are lower case.
    EXPECT_STREQ(WebQueryValue("a b/c+d"), "a+b%2fc%2bd");
    // These marks pass through unescaped.
    EXPECT_STREQ(WebQueryValue("-_.!~*'()"), "-_.!~*'()");
    // Text is escaped byte by byte, so one character of two UTF-8 bytes gives two escapes. The
    // signs & and = are escaped too, since in a query they would end the value or split it.
    EXPECT_STREQ(WebQueryValue("\xC3\xA4&="), "%c3%a4%26%3d");
    // Null is allowed and gives an empty value.
    EXPECT_STREQ(WebQueryValue(nullptr), "");
}

}  // namespace

// Queries the service fixes carry tickets and keys: should a traffic log ever
// show them, the log's masking hides every such value.
TEST(WebQueryMaskingTest, TicketsKeysAndPasswordsAreMasked) {
    // TKT1 stands for a ticket and SEC2 for a key or password. The ticket appears under different
    // names, with and without an underscore, and in two header lines; the secrets stand both in
    // the middle of a query and at its very end.
    const char* requests[] = {
        "GET /bucketlist.ashx?loginticket=TKT1&personalaws=1&getsecretkey=SEC2 HTTP/1.1",
        "GET /manageawsaccount.ashx?request=put&loginticket=TKT1&nickname=n&accesskey=AKIA&secretkey=SEC2",
        "GET /manageacctpwd.ashx?request=put&loginticket=TKT1&userid=7&pwd=SEC2",
        "GET /api/bucketping?login_ticket=TKT1&bucket_name=b&machine_id=m",
        "POST /kelvortools/signserver?loginticket=TKT1&bucketid=3",
        "X-Storage-Token: TKT1",
        "X-Login-Ticket: TKT1",
    };
    for (const char* r : requests) {
        const std::string masked = RedactSecrets(r).GetString();
        // The search is for the bare value, so the parameter name may stay readable as long as no
        // copy of the value is left anywhere in the line.
        EXPECT_EQ(masked.find("TKT1"), std::string::npos) << masked;
        EXPECT_EQ(masked.find("SEC2"), std::string::npos) << masked;
    }
}
