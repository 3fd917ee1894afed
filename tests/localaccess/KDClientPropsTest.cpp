// PROPFIND and PROPPATCH answers of the view, compared with whole documents.
#include <gtest/gtest.h>

#include <string>

#include "foundation/CStr.h"
#include "tests/localaccess/WebDavHarness.h"

namespace {

// Checks the XML that the WebDAV view returns for PROPFIND and PROPPATCH against literal text, so
// a changed tag, namespace or element order shows up as a failure. Tests put entries straight into
// the in-memory disk, send the request over HTTP through the harness, then search the response
// body or look back at the disk. Expected hrefs are built from the harness's own host, so no
// address is fixed in the expected text.
constexpr int64_t kTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

class WebDavProps : public ::testing::Test {
protected:
    // Must stay the first member: disk and client are initialised from it, and members are built
    // in declaration order.
    WebDavHarness harness{{"/Photos"}};
    MemoryDisk& disk = harness.Disk();
    KDTestHttpClient client = harness.Client();

    KDTestHttpResponse PropFind(const std::string& path, const char* depth) {
        KDTestHttpRequest request;
        request.method = "PROPFIND";
        request.target = path;
        // A null depth sends no Depth header at all, which is a different request from one that
        // says "infinity".
        if (depth) request.headers.push_back({"Depth", depth});
        return client.Send(request);
    }
    // The closing tag is left to the caller. Passing "/</a:href>" matches the root alone, while
    // "/" would also match the start of "/a/".
    std::string Href(const std::string& rest) { return "<a:href>http://" + harness.Host() + "/Photos" + rest; }
};

std::string Attributes(std::initializer_list<std::pair<const char*, const char*>> values) {
    CStr text;
    for (const auto& [name, value] : values) text.SetKV(name, value);
    // The length is passed explicitly so that the copy does not stop at a NUL byte.
    return std::string(text.GetString(), text.GetLength());
}

TEST_F(WebDavProps, DepthZeroOnADirectoryGivesOneElementWithASlash) {
    disk.AddDirectory("/dir");
    const KDTestHttpResponse r = PropFind("/Photos/dir/", "0");
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    // The expected text stops at the opening creationdate tag because the directory is added
    // without a time, so the value after it is not predictable here.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">"
        "<a:response xmlns:Z=\"urn:schemas-microsoft-com:\">" +
        Href("/dir/") +
        "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status><a:prop>"
        "<a:displayname>dir</a:displayname><a:creationdate>";
    EXPECT_EQ(r.body.substr(0, expected.size()), expected) << r.body;
    EXPECT_NE(r.body.find("<a:getcontentlength>0</a:getcontentlength>"), std::string::npos);
    EXPECT_NE(r.body.find("<a:resourcetype><a:collection/></a:resourcetype><a:iscollection>1</a:iscollection>"),
              std::string::npos);
    // The search starts behind the compared prefix, which already holds the one permitted response
    // element.
    EXPECT_EQ(r.body.find("<a:response", expected.size()), std::string::npos) << "one element only";
}

TEST_F(WebDavProps, DepthOneListsTheDirectoryFirstAndHidesTheArchive) {
    CStr attributes;
    attributes.SetInt64KV("mtime", kTime);
    // The two times differ on purpose. The mtime attribute gives 22:13:20 and the disk's own time
    // would give 22:14:10, so the dates expected below prove that the attribute wins. The file is
    // also added before "/a", so the listing order checked later is not insertion order.
    disk.AddFile("/b.txt", "12345", &attributes, kTime + 50);
    disk.AddDirectory("/~VersionArchive");
    disk.AddDirectory("/a");
    const KDTestHttpResponse r = PropFind("/Photos/", "1");
    EXPECT_EQ(r.status, 207);
    // Including the closing tag makes each search hit one exact href and not the prefix of a
    // longer one.
    const size_t root = r.body.find(Href("/</a:href>"));
    const size_t a = r.body.find(Href("/a/</a:href>"));
    const size_t b = r.body.find(Href("/b.txt</a:href>"));
    ASSERT_NE(root, std::string::npos) << r.body;
    ASSERT_NE(a, std::string::npos) << r.body;
    ASSERT_NE(b, std::string::npos) << r.body;
    EXPECT_LT(root, a);
    EXPECT_LT(a, b);
    EXPECT_EQ(r.body.find("VersionArchive"), std::string::npos);
    const std::string file =
        Href("/b.txt") +
        "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status><a:prop><a:displayname>b.txt</a:displayname>"
        "<a:creationdate>2023-11-14T22:13:20.0Z</a:creationdate><a:getcontenttype>text/plain</a:getcontenttype>"
        "<a:getcontentlength>5</a:getcontentlength><a:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT"
        "</a:getlastmodified><a:resourcetype></a:resourcetype><a:iscollection>0</a:iscollection></a:prop>"
        "</a:propstat></a:response>";
    EXPECT_NE(r.body.find(file), std::string::npos) << r.body;
}

// Each file lacks one more source than the one before: "/c" has both attributes, "/m" only mtime,
// "/t" none. The three times lie years apart, so the date shown tells which source was used.
TEST_F(WebDavProps, CreationDateTakesCtimeThenMtimeThenTheModificationTime) {
    const std::string both = Attributes({{"ctime", "1600000000"}, {"mtime", "1500000000"}});
    const std::string onlyM = Attributes({{"mtime", "1500000000"}});
    CStr c1, c2;
    // The text built by Attributes is added as raw characters, so c1 and c2 hold the same key and
    // value form that SetKV produced.
    c1.CoreAddChars(both.data(), static_cast<unsigned>(both.size()));
    c2.CoreAddChars(onlyM.data(), static_cast<unsigned>(onlyM.size()));
    disk.AddFile("/c", "", &c1, kTime);
    disk.AddFile("/m", "", &c2, kTime);
    disk.AddFile("/t", "", nullptr, kTime);
    const struct {
        const char* path;
        const char* date;
    } cases[] = {{"/Photos/c", "2020-09-13T12:26:40.0Z"},
                 {"/Photos/m", "2017-07-14T02:40:00.0Z"},
                 {"/Photos/t", "2023-11-14T22:13:20.0Z"}};
    for (const auto& c : cases) {
        const std::string body = PropFind(c.path, "0").body;
        EXPECT_NE(body.find(std::string("<a:creationdate>") + c.date + "</a:creationdate>"), std::string::npos)
            << c.path << body;
    }
}

TEST_F(WebDavProps, NamesArePercentEncodedInHrefsAndEscapedInDisplayNames) {
    // The name mixes a space, a two-byte UTF-8 character and XML specials. In the href each of
    // these bytes becomes lower-case percent hex, so c3 a9 turns into %c3%a9. The display name
    // keeps the UTF-8 bytes and escapes only the XML specials.
    disk.AddFile("/a b\xc3\xa9<&>\".txt", "x");
    const std::string body = PropFind("/Photos/", "1").body;
    EXPECT_NE(body.find(Href("/a%20b%c3%a9%3c%26%3e%22.txt</a:href>")), std::string::npos) << body;
    EXPECT_NE(body.find("<a:displayname>a b\xc3\xa9&lt;&amp;&gt;&quot;.txt</a:displayname>"), std::string::npos)
        << body;
}

TEST_F(WebDavProps, InfiniteDepthAndMissingEntries) {
    disk.AddDirectory("/dir");
    // Without a Depth header the request counts as infinite depth, so it gets the same 500 as an
    // explicit "infinity".
    const KDTestHttpResponse none = PropFind("/Photos/dir/", nullptr);
    EXPECT_EQ(none.status, 500);
    EXPECT_NE(none.body.find("xInfinityDepthRequested"), std::string::npos) << none.body;
    EXPECT_EQ(PropFind("/Photos/dir/", "infinity").status, 500);
    EXPECT_EQ(PropFind("/Photos/missing", "0").status, 404);
}

TEST_F(WebDavProps, ProppatchStoresWindowsAttributesShownByPropfind) {
    // Added with no attributes and with kTime as its time, so the attribute values and the later
    // date checked below can come only from the PROPPATCH.
    disk.AddFile("/f.txt", "x", nullptr, kTime);
    KDTestHttpRequest patch;
    patch.method = "PROPPATCH";
    patch.target = "/Photos/f.txt";
    // The request binds DAV: to the prefix D while the answers use a, so handling must not depend
    // on the prefix the server itself writes.
    patch.body =
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">"
        "<D:set><D:prop><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
        "<Z:Win32LastModifiedTime>Wed, 15 Nov 2023 10:00:00 GMT</Z:Win32LastModifiedTime>"
        "</D:prop></D:set></D:propertyupdate>";
    const KDTestHttpResponse r = client.Send(patch);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>http://" +
                  harness.Host() +
                  "/Photos/f.txt</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>"
                  "</a:multistatus>");
    const CStr stored = *disk.Attributes("/f.txt");
    // The attribute arrives as hexadecimal and is stored in decimal: 00000020 becomes 32, and
    // PROPFIND turns it back into eight hex digits.
    EXPECT_STREQ(stored.GetKV("wattr"), "32");
    // 10:00:00 on 15 November is 11 h 46 min 40 s, or 42400 seconds, after kTime, hence
    // 1700042400.
    EXPECT_STREQ(stored.GetKV("mtime"), "1700042400");
    const std::string body = PropFind("/Photos/f.txt", "0").body;
    EXPECT_NE(body.find("<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"), std::string::npos) << body;
    EXPECT_NE(body.find("Wed, 15 Nov 2023 10:00:00 GMT"), std::string::npos) << body;
}

TEST_F(WebDavProps, ProppatchAlwaysAnswers207) {
    // Neither a body that fails to parse nor an empty one changes the status, even though the
    // target does not exist.
    for (const std::string& body : {std::string("not xml <"), std::string()}) {
        KDTestHttpRequest patch;
        patch.method = "PROPPATCH";
        patch.target = "/Photos/missing";
        patch.body = body;
        EXPECT_EQ(client.Send(patch).status, 207) << body;
    }
    // The 207 must not have created the missing target as a side effect.
    EXPECT_TRUE(disk.Paths().empty());
}

}  // namespace
