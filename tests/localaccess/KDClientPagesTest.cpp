// The "Web Access" pages: listings, their actions with the request token and
// the upload form.
#include <gtest/gtest.h>

#include <string>

#include "tests/localaccess/WebDavHarness.h"

namespace {

// Sends HTTP requests to a web server over an in-memory disk and checks both the answer and what
// the disk holds afterwards. The disk's root is served under /Photos, so /b.txt on the disk is
// /Photos/b.txt in a request. The first tests read the HTML and XML listings; the others run the
// actions that change the disk, namely delete, create directory and upload, which need the
// server's request token as the query value rv. Plain requests go through the client, while
// uploads and answers whose Location is compared go through the harness as raw text.
class WebDavPages : public ::testing::Test {
protected:
    // Has to stay the first member: the three below are initialized from it, and members are
    // initialized in the order of declaration.
    WebDavHarness harness{{"/Photos"}};
    MemoryDisk& disk = harness.Disk();
    KDTestHttpClient client = harness.Client();
    std::string token = harness.Server().RequestToken().GetString();

    std::string Upload(const std::string& target, const std::string& body, const std::string& type) {
        return harness.Raw("POST " + target + " HTTP/1.1\r\nHost: " + harness.Host() + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                           body);
    }
    // Builds a whole body with a single part. The line break after data belongs to the closing
    // delimiter and not to the file: with boundary B and data Q the body ends in Q, a line break,
    // --B-- and a last line break.
    static std::string Part(const std::string& boundary, const std::string& disposition, const std::string& data) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
               "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    }
};

TEST_F(WebDavPages, HtmlPageListsDirectoriesFirstWithoutTheArchive) {
    disk.AddFile("/b.txt", "12345", nullptr, 1700000000);
    disk.AddFile("/a.txt", "1", nullptr, 1700000000);
    disk.AddDirectory("/zdir");
    disk.AddDirectory("/~VersionArchive");
    const KDTestHttpResponse r = client.Get("/Photos/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = r.body;
    EXPECT_NE(page.find("<h1>Kelvor Disk Vantrel Web Access</h1>"), std::string::npos);
    // By name zdir would come after both files, so its place in front can only come from listing
    // directories first.
    const size_t dir = page.find("<a href=\"zdir/\">zdir</a>");
    const size_t a = page.find("<a href=\"a.txt\">a.txt</a></td><td>1</td><td>Tue, 14 Nov 2023 22:13:20 GMT</td>");
    const size_t b = page.find("<a href=\"b.txt\">b.txt</a></td><td>5</td>");
    ASSERT_NE(dir, std::string::npos) << page;
    ASSERT_NE(a, std::string::npos) << page;
    ASSERT_NE(b, std::string::npos) << page;
    EXPECT_LT(dir, a);
    EXPECT_LT(a, b);
    EXPECT_EQ(page.find("VersionArchive"), std::string::npos);
    EXPECT_EQ(page.find("%%%"), std::string::npos);
    // The token has to be in the delete link, in an rv form field and in a form's action. The
    // upload tests send it in the query, which is where the action puts it.
    EXPECT_NE(page.find("?delete=1&rv=" + token), std::string::npos);
    EXPECT_NE(page.find("name=\"rv\" value=\"" + token + "\""), std::string::npos);
    EXPECT_NE(page.find("action=\"?rv=" + token + "\""), std::string::npos);
    EXPECT_NE(page.find("visibility: visible"), std::string::npos);
}

TEST_F(WebDavPages, UploadBlockIsHiddenWithoutWriteAccess) {
    disk.SetQuickAccess(false);
    EXPECT_NE(client.Get("/Photos/").body.find("visibility: hidden"), std::string::npos);
}

TEST_F(WebDavPages, HostileNamesAreEscapedEverywhere) {
    disk.AddFile("/<script>alert('x')<\\script>&\".txt", "x");
    const std::string page = client.Get("/Photos/").body;
    EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
    // The same name needs two encodings on one page. In the text the markup characters become
    // entities and the backslash stays; in the link they are percent-encoded with lowercase hex
    // digits, and the backslash turns into %5c.
    EXPECT_NE(page.find("&lt;script&gt;alert(&apos;x&apos;)&lt;\\script&gt;&amp;&quot;.txt"), std::string::npos)
        << page;
    EXPECT_NE(page.find("href=\"%3cscript%3ealert(%27x%27)%3c%5cscript%3e%26%22.txt\""), std::string::npos) << page;
    const std::string xml = client.Get("/Photos/?format=xml").body;
    EXPECT_EQ(xml.find("<script>"), std::string::npos) << xml;
}

TEST_F(WebDavPages, XmlListingKeepsListOrderAndTheArchive) {
    disk.AddFile("/b.txt", "12345", nullptr, 1700000000);
    disk.AddDirectory("/~VersionArchive");
    const KDTestHttpResponse r = client.Get("/Photos/?format=xml");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/xml");
    const std::string body = r.body;
    // The declaration takes 39 characters and the directory tag 11, so the 50 compared here leave
    // no room for anything before or between them.
    EXPECT_EQ(body.substr(0, 50), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><directory>");
    EXPECT_NE(body.find("<directoryentry isdir=\"0\" size=\"5\" mtime=\"Tue, 14 Nov 2023 22:13:20 GMT\">b.txt"
                        "</directoryentry>"),
              std::string::npos)
        << body;
    // Unlike the HTML page, this listing includes the archive. A directory's name ends in a slash.
    EXPECT_NE(body.find("~VersionArchive/</directoryentry>"), std::string::npos) << body;
    EXPECT_EQ(client.Get("/Photos/missing/").status, 404);
}

TEST_F(WebDavPages, DeleteNeedsTheTokenAndRedirectsToTheParent) {
    disk.AddFile("/my dir/f.txt", "x");
    // No token, a wrong one and an empty one must be refused alike, with the file left in place.
    for (const char* query : {"?delete=1", "?delete=1&rv=0000000000000000", "?delete=1&rv="}) {
        const KDTestHttpResponse r = client.Get(std::string("/Photos/my%20dir/f.txt") + query);
        EXPECT_EQ(r.status, 500) << query;
        EXPECT_NE(r.body.find("Possible CSRF request"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(disk.Exists("/my dir/f.txt"));
    const std::string answer = harness.Raw("GET /Photos/my%20dir/f.txt?delete=1&rv=" + token +
                                           " HTTP/1.1\r\nHost: " + harness.Host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawStatus(answer), 302);
    // The target is the folder that held the file, still percent-encoded as in the request and
    // with its closing slash.
    EXPECT_NE(answer.find("Location: /Photos/my%20dir/\r\n"), std::string::npos) << answer;
    EXPECT_FALSE(disk.Exists("/my dir/f.txt"));
}

TEST_F(WebDavPages, CreateDirectoryChecksTokenAndName) {
    EXPECT_EQ(client.Get("/Photos/?createdir=1&dir=x").status, 500);
    EXPECT_EQ(client.Get("/Photos/?createdir=1&dir=x&rv=bad").status, 500);
    // The token is valid in these requests, so the status comes from the name. Names are judged
    // after decoding, as a%2Fb and a/b get the same 412. Slash, question mark, backslash and angle
    // brackets give 412; an empty name, the two dot names and a zero byte give 400.
    const struct {
        const char* dir;
        int status;
    } names[] = {{"a%2Fb", 412}, {"a/b", 412}, {"what%3F", 412}, {"a%5Cb", 412}, {"%3Cx%3E", 412},
                 {"", 400},      {".", 400},   {"..", 400},      {"a%00b", 400}};
    for (const auto& n : names)
        EXPECT_EQ(client.Get("/Photos/?createdir=1&rv=" + token + "&dir=" + n.dir).status, n.status) << n.dir;
    EXPECT_TRUE(disk.Paths().empty());
    // Both orders of the query values.
    const std::string answer =
        harness.Raw("GET /Photos/?dir=new%20one&rv=" + token + "&createdir=1 HTTP/1.1\r\nHost: " + harness.Host() +
                    "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawStatus(answer), 302);
    EXPECT_NE(answer.find("Location: /Photos/\r\n"), std::string::npos) << answer;
    EXPECT_EQ(client.Get("/Photos/?createdir=1&dir=second&rv=" + token).status, 302);
    EXPECT_TRUE(disk.IsDirectory("/new one"));
    EXPECT_TRUE(disk.IsDirectory("/second"));
}

TEST_F(WebDavPages, UploadStoresTheLastPathComponentAndRedirects) {
    disk.AddDirectory("/in");
    // Holds a line that starts with two dashes without being the boundary, and ends in its own
    // line break. The parser must keep both and strip only the one line break that belongs to the
    // delimiter.
    const std::string data = "line one\r\n--not the boundary\r\n";
    const std::string answer = Upload("/Photos/in/?rv=" + token,
                                      Part("XyZ", "name=\"filename\"; filename=\"C:\\Users\\me\\report.txt\"", data),
                                      "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(RawStatus(answer), 302) << answer;
    EXPECT_NE(answer.find("Location: /Photos/in/\r\n"), std::string::npos) << answer;
    EXPECT_EQ(disk.FileData("/in/report.txt"), data);
    // A quoted boundary.
    EXPECT_EQ(RawStatus(Upload("/Photos/in/?rv=" + token, Part("a b", "name=\"filename\"; filename=\"q.txt\"", "Q"),
                               "multipart/form-data; boundary=\"a b\"")),
              302);
    EXPECT_EQ(disk.FileData("/in/q.txt"), "Q");
}

TEST_F(WebDavPages, MalformedUploadsStoreNothing) {
    const std::string type = "multipart/form-data; boundary=B";
    // A valid body. The cases that use it whole can only fail through their target or content
    // type, and one cuts its last two characters.
    const std::string good = Part("B", "name=\"filename\"; filename=\"f.txt\"", "data");
    // In this table 500 answers a missing token. 405 answers a part without a filename, a content
    // type that is not multipart or names no boundary, and a target without the closing slash. 400
    // answers an empty or dot-dot filename and a body that is cut short or has a delimiter in the
    // middle of its data.
    const struct {
        std::string target;
        std::string body;
        std::string type;
        int status;
    } cases[] = {
        {"/Photos/?rv=" + token, Part("B", "name=\"filename\"", "data"), type, 405},
        {"/Photos/?rv=" + token, Part("B", "name=\"filename\"; filename=\"\"", "data"), type, 400},
        {"/Photos/?rv=" + token, Part("B", "name=\"filename\"; filename=\"..\"", "data"), type, 400},
        {"/Photos/?rv=" + token, good.substr(0, good.size() - 2), type, 400},  // no final CRLF
        {"/Photos/?rv=" + token, Part("B", "name=\"filename\"; filename=\"f.txt\"", "da\r\n--B\r\nta"), type, 400},
        {"/Photos/?rv=" + token, "--B\r\nContent-Disposition: form-data; filename=\"f.txt\"\r\n\r\n", type, 400},
        {"/Photos/?rv=" + token, good, "text/plain", 405},
        {"/Photos?rv=" + token, good, type, 405},
        {"/Photos/", good, type, 500},
        {"/Photos/?rv=" + token, good, "multipart/form-data", 405},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RawStatus(Upload(c.target, c.body, c.type)), c.status) << c.body;
        // Checked after each case, so a file stored by mistake is reported with the body that
        // caused it.
        EXPECT_TRUE(disk.Paths().empty()) << c.body;
    }
}

TEST_F(WebDavPages, UploadShorterThanDeclaredStoresNothing) {
    // The body is complete up to its closing delimiter, so only the declared length, 100 bytes
    // more than are sent, can give the upload away as cut off. The Upload helper declares the true
    // length and cannot be used here.
    const std::string body = Part("B", "name=\"filename\"; filename=\"f.txt\"", "data");
    const std::string answer = harness.Raw("POST /Photos/?rv=" + token + " HTTP/1.1\r\nHost: " + harness.Host() +
                                           "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                                           std::to_string(body.size() + 100) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(RawStatus(answer), 400);
    EXPECT_TRUE(disk.Paths().empty());
}

}  // namespace
