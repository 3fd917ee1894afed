// Requests through the view on a loopback server over MemoryDisks: routing,
// special requests, refusals, ranges and the verbs that move data and names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/localaccess/WebDavHarness.h"
#include "tests/support/KDTestEventually.h"

namespace {

// Sends real HTTP requests to a loopback server and checks both the answer and what reached the
// in-memory disks behind it. The fixture mounts two disks whose prefixes overlap, "/Photos" and
// "/Photos2", so routing mistakes become visible. Ordinary requests go through the client, while
// those needing exact header bytes, odd verbs or broken bodies are written as raw text. For
// refusals the status alone is not enough: tests also compare disk contents or call counts to show
// that nothing was changed.
std::string Bytes(size_t n) {
    std::string data(n, 0);
    // The pattern repeats every 26 bytes, so a slice reveals its offset: one taken at 900 starts
    // with 'q' because 900 % 26 is 16. An offset wrong by a multiple of 26 would go unnoticed.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    return data;
}

class WebDavTransfer : public ::testing::Test {
protected:
    // Declared first because the members below are references into it or are made from it. Disk 0
    // serves "/Photos" and disk 1 "/Photos2".
    WebDavHarness harness{{"/Photos", "/Photos2"}};
    MemoryDisk& photos = harness.Disk(0);
    MemoryDisk& photos2 = harness.Disk(1);
    KDTestHttpClient client = harness.Client();

    std::string Request(const std::string& head, const std::string& body = {}) {
        // The head must end with CRLF, because the Host line follows directly. Callers add their
        // own headers to the head and leave out Host, Connection and the blank line.
        return harness.Raw(head + "Host: " + harness.Host() + "\r\nConnection: close\r\n\r\n" + body);
    }
};

TEST_F(WebDavTransfer, RoutesByPrefixAndUnmatchedPathsGoToTheFirstDisk) {
    photos.AddFile("/a.txt", "one");
    photos2.AddFile("/a.txt", "two");
    EXPECT_EQ(client.Get("/Photos/a.txt").body, "one");
    // "/Photos2/a.txt" also begins with "/Photos", so a plain string prefix test would send it to
    // the wrong disk.
    EXPECT_EQ(client.Get("/Photos2/a.txt").body, "two");
    // "/Photosx" matches no prefix: the first disk in list order ("/Photos2") without a prefix.
    photos2.AddFile("/Photosx", "first disk");
    EXPECT_EQ(client.Get("/Photosx").body, "first disk");
}

TEST(WebDavNoDisk, HelloAnswersWithoutDisksAndOtherRequestsFail) {
    // An empty list leaves the server with no disk to fall back on, so even a path without a
    // prefix cannot be served.
    WebDavHarness harness(std::vector<std::string>{});
    KDTestHttpClient client = harness.Client();
    const KDTestHttpResponse hello = client.Get("/~hello");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "Hello world!");
    const KDTestHttpResponse file = client.Get("/a.txt");
    EXPECT_EQ(file.status, 500);
    EXPECT_NE(file.body.find("xNotConfigured"), std::string::npos) << file.body;
    EXPECT_EQ(client.Get("/~operations").status, 500);
    EXPECT_EQ(client.Get("/dir/").status, 500);
}

TEST_F(WebDavTransfer, LogEntriesListRequestsAndRemoveClearsThem) {
    client.Get("/Photos/missing");
    const KDTestHttpResponse log = client.Get("/~logentries");
    EXPECT_EQ(log.status, 200);
    // The entry is found although the request ended without a file, so failures are logged too.
    EXPECT_NE(log.body.find("|GET /Photos/missing\n"), std::string::npos) << log.body;
    client.Get("/~logentries?remove=1");
    // Only the request that asked remains.
    const std::string after = client.Get("/~logentries").body;
    EXPECT_EQ(after.find("missing"), std::string::npos) << after;
    // Special requests also work below a disk's prefix.
    EXPECT_EQ(client.Get("/Photos/~operations").status, 200);
}

TEST_F(WebDavTransfer, OfflineAnswers500AndKeepsTheConnection) {
    photos.AddFile("/a.txt", "x");
    harness.SetOnline(false);
    const std::string answer =
        harness.Raw("GET /Photos/a.txt HTTP/1.1\r\nHost: " + harness.Host() +
                    "\r\n\r\nGET /~hello HTTP/1.1\r\nHost: " + harness.Host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawStatus(answer), 500);
    EXPECT_NE(answer.find("No Internet Connection Detected (offline mode)"), std::string::npos);
    EXPECT_NE(answer.find("Hello world!"), std::string::npos) << "second request on the same connection";
}

TEST_F(WebDavTransfer, BrowsersAndForeignHostsAreRefused) {
    photos.AddFile("/a.txt", "x");
    const std::string port = std::to_string(harness.Port());
    // Host has to name the loopback address or localhost together with the server's own port. A
    // wrong port, a missing port and a missing header are refused alike, and an Origin header is
    // refused even beside a valid Host.
    const struct {
        std::string headers;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: evil.example:" + port + "\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
    };
    for (const auto& c : cases) {
        // Sent raw because Request would add a valid Host line and hide the cases without one.
        const std::string answer =
            harness.Raw("GET /Photos/a.txt HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(RawStatus(answer), c.status) << c.headers;
    }
    EXPECT_EQ(photos.CallCount(DiskCall::ReadFile), 2) << "only the two allowed requests reach the disk";
}

// One range request and its outcome. from and length select the part of the file expected as the
// body and are not used for 416; an empty contentRange means the answer carries no such header.
struct RangeCase {
    const char* range;
    int status;
    const char* contentRange;
    size_t from;
    size_t length;
};

TEST_F(WebDavTransfer, RangesOfAThousandByteFile) {
    const std::string data = Bytes(1000);
    photos.AddFile("/f.bin", data);
    photos.SetReadChunk(64);  // ranges across many pieces
    // Range ends are inclusive, so 0-99 is 100 bytes, and an end past the file is cut: 990-5000
    // gives 990-999, ten bytes. Lists, suffix ranges and reversed ranges are ignored and the whole
    // file is sent. A start at or beyond the size, such as 1000, is a 416.
    const RangeCase cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=0-5,10-20", 200, "", 0, 1000},
        {"bytes=-100", 200, "", 0, 1000},
        {"bytes=5-2", 200, "", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
    };
    for (const RangeCase& c : cases) {
        const KDTestHttpResponse r = client.Get("/Photos/f.bin", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(r.body, data.substr(c.from, c.length)) << c.range;
        }
    }
}

TEST_F(WebDavTransfer, AThirdSimultaneousRangeOfOnePeerOnOnePathIs500) {
    photos.AddFile("/f.bin", Bytes(100));
    photos.AddFile("/g.bin", Bytes(100));
    std::mutex lock;
    std::condition_variable changed;
    int blocked = 0;
    bool release = false;
    // Holds each read inside the disk until release is set, which keeps its range request open.
    // The wait gives up the mutex, so other reads can enter and be counted.
    photos.SetHook([&](DiskCall call, const std::string&) {
        if (call != DiskCall::ReadFile) return;
        std::unique_lock<std::mutex> guard(lock);
        ++blocked;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    // Until both threads are joined, only EXPECT checks may be used here. A failed ASSERT would
    // return early and destroy a joinable std::thread, which ends the process.
    std::thread first([&] { EXPECT_EQ(client.Get("/Photos/f.bin", {{"Range", "bytes=0-9"}}).status, 206); });
    std::thread second([&] { EXPECT_EQ(client.Get("/Photos/f.bin", {{"Range", "bytes=10-19"}}).status, 206); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits until both reads are really inside the disk. Without this the third request could
        // arrive first and be one of the two that are let through.
        changed.wait(guard, [&] { return blocked == 2; });
    }
    // Has to be refused before any read: release is still false, so a read would hang in the hook
    // and this call would not return.
    const KDTestHttpResponse third = client.Get("/Photos/f.bin", {{"Range", "bytes=20-29"}});
    EXPECT_EQ(third.status, 500);
    EXPECT_EQ(third.body, "Too many simultaneous range requests");
    {
        // Another path of the same peer is not limited; it blocks like the others.
        std::thread other([&] { EXPECT_EQ(client.Get("/Photos/g.bin", {{"Range", "bytes=0-9"}}).status, 206); });
        {
            std::unique_lock<std::mutex> guard(lock);
            // A count of three proves that the request for the other path got as far as the disk
            // while the first two were still held.
            changed.wait(guard, [&] { return blocked == 3; });
            // Set under the mutex, so a reader cannot miss it between testing the condition and
            // going to sleep.
            release = true;
            changed.notify_all();
        }
        other.join();
    }
    first.join();
    second.join();
}

TEST_F(WebDavTransfer, HeadGivesTypeSizeAndTime) {
    photos.AddFile("/p.html", Bytes(10), nullptr, 1700000000);
    photos.AddDirectory("/dir");
    // Taken as raw text so that the test can see the header lines as sent and confirm that nothing
    // follows them, although Content-Length says 10.
    const std::string file = Request("HEAD /Photos/p.html HTTP/1.1\r\n");
    EXPECT_EQ(RawStatus(file), 200);
    EXPECT_NE(file.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(file.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_NE(file.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"), std::string::npos) << file;
    EXPECT_EQ(RawBody(file), "");
    // HEAD on a directory without the final slash answers directly, whereas GET redirects.
    EXPECT_EQ(RawStatus(Request("HEAD /Photos/dir HTTP/1.1\r\n")), 200);
    EXPECT_EQ(RawStatus(Request("HEAD /Photos/none HTTP/1.1\r\n")), 404);
}

TEST_F(WebDavTransfer, DsStoreIsNeitherStoredNorServed) {
    // The PUT reports success but drops the data, so a client that insists on writing this file
    // sees no error.
    const KDTestHttpResponse put = client.Put("/Photos/.DS_Store", "junk");
    EXPECT_EQ(put.status, 200);
    EXPECT_FALSE(photos.Exists("/.DS_Store"));
    // Placed on the disk directly, since a PUT cannot store it. This shows that reading is blocked
    // separately from writing.
    photos.AddFile("/.DS_Store", "seeded");
    EXPECT_EQ(client.Get("/Photos/.DS_Store").status, 404);
}

TEST_F(WebDavTransfer, PutStoresTheBodyWithTimesAndEmptyFilesWork) {
    EXPECT_EQ(client.Put("/Photos/new.txt", "hello").status, 200);
    EXPECT_EQ(photos.FileData("/new.txt"), "hello");
    const CStr attributes = *photos.Attributes("/new.txt");
    // The request sends no times, so both attributes are added on the server side.
    EXPECT_NE(attributes.GetKV("ctime"), nullptr);
    EXPECT_NE(attributes.GetKV("mtime"), nullptr);
    EXPECT_EQ(client.Put("/Photos/empty", "").status, 200);
    const KDTestHttpResponse get = client.Get("/Photos/empty");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "");
}

// Builds a chunked PUT with at most one data chunk. An empty expected leaves the length header
// out, which is how the 411 case is made.
std::string Chunked(const std::string& path, const std::string& expected, const std::string& body,
                    const std::string& host) {
    std::string request = "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n";
    if (!expected.empty()) request += "X-Expected-Entity-Length: " + expected + "\r\n";
    request += "Connection: close\r\n\r\n";
    char size[16];
    // Chunk sizes are hexadecimal.
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    // An empty body adds no chunk here: a chunk of size 0 is the end mark, which the last line
    // already appends.
    if (!body.empty()) request += size + body + "\r\n";
    return request + "0\r\n\r\n";
}

TEST_F(WebDavTransfer, ChunkedPutMustEndExactlyAtItsExpectedLength) {
    photos.AddFile("/f.txt", "old");
    EXPECT_EQ(RawStatus(harness.Raw(Chunked("/Photos/f.txt", "5", "12345", harness.Host()))), 200);
    EXPECT_EQ(photos.FileData("/f.txt"), "12345");
    // The body is too long for the first case and too short for the second, then the length is
    // missing and finally not a number. Only the missing length is a 411.
    const struct {
        const char* expected;
        const char* body;
        int status;
    } bad[] = {{"4", "12345", 400}, {"6", "12345", 400}, {"", "12345", 411}, {"x", "1", 400}};
    for (const auto& c : bad) {
        EXPECT_EQ(RawStatus(harness.Raw(Chunked("/Photos/f.txt", c.expected, c.body, harness.Host()))), c.status)
            << c.expected;
        EXPECT_EQ(photos.FileData("/f.txt"), "12345") << "left unchanged for " << c.expected;
    }
}

TEST_F(WebDavTransfer, DeflatePutIs415AndLeavesTheFileUnchanged) {
    photos.AddFile("/f.txt", "old");
    std::string packed(64, 0);
    // In and out: it enters as the room in the buffer, 64 bytes, and compress sets it to the bytes
    // used, to which packed is then cut.
    uLongf packedLength = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength, reinterpret_cast<const Bytef*>("new data"), 8);
    packed.resize(packedLength);
    // The length sent is that of the compressed data, so the request is well formed and only its
    // encoding can be the cause of the 415.
    const std::string answer = Request("PUT /Photos/f.txt HTTP/1.1\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                           std::to_string(packed.size()) + "\r\n",
                                       packed);
    EXPECT_EQ(RawStatus(answer), 415);
    EXPECT_EQ(photos.FileData("/f.txt"), "old");
}

TEST_F(WebDavTransfer, ShortBodyFailsWithoutStoring) {
    photos.AddFile("/f.txt", "old");
    // Ten bytes announced, four sent, then our side closes.
    const std::string answer = Request("PUT /Photos/f.txt HTTP/1.1\r\nContent-Length: 10\r\n", "abcd");
    EXPECT_EQ(RawStatus(answer), 400);
    // The four bytes that did arrive must not replace the old content.
    EXPECT_EQ(photos.FileData("/f.txt"), "old");
}

TEST_F(WebDavTransfer, DeleteAndMkcol) {
    EXPECT_EQ(client.Delete("/Photos/none").status, 404);
    photos.AddFile("/d/f", "x");
    // Deleting a directory takes its contents along, but the root of a disk is refused with 403.
    EXPECT_EQ(client.Delete("/Photos/d").status, 204);
    EXPECT_FALSE(photos.Exists("/d/f"));
    EXPECT_EQ(client.Delete("/Photos/").status, 403);
    EXPECT_EQ(RawStatus(Request("MKCOL /Photos/new HTTP/1.1\r\n")), 201);
    EXPECT_TRUE(photos.IsDirectory("/new"));
}

TEST_F(WebDavTransfer, RefusedNamesAre400) {
    // Dot segments are refused wherever they stand, at the end or in the middle, and are not
    // resolved: "/Photos/a/.." is not treated as the root.
    for (const char* path : {"/Photos/a/..", "/Photos/a/.", "/Photos/..", "/Photos/./x"}) {
        EXPECT_EQ(RawStatus(Request(std::string("MKCOL ") + path + " HTTP/1.1\r\n")), 400) << path;
        EXPECT_EQ(client.Put(path, "x").status, 400) << path;
    }
    EXPECT_EQ(RawStatus(Request("MKCOL /Photos/ HTTP/1.1\r\n")), 400);
    EXPECT_TRUE(photos.Paths().empty());
}

TEST_F(WebDavTransfer, ControlCharactersInPathsAreRefused) {
    // The first path decodes to a line break followed by a header. If it were copied into the
    // answer, it would become a header line of its own, which the search for Set-Cookie would
    // find.
    for (const char* path : {"/Photos/a%0d%0aSet-Cookie:%20x", "/Photos/a%00b"}) {
        const std::string answer = Request(std::string("PUT ") + path + " HTTP/1.1\r\nContent-Length: 1\r\n", "x");
        EXPECT_NE(RawStatus(answer), 200) << path;
        EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos);
    }
    EXPECT_TRUE(photos.Paths().empty());
}

// Returns a head ready for Request. extra must consist of whole header lines, each with its CRLF.
std::string CopyMove(const char* verb, const std::string& from, const std::string& destination,
                     const std::string& extra = {}) {
    return std::string(verb) + " " + from + " HTTP/1.1\r\nDestination: " + destination + "\r\n" + extra;
}

TEST_F(WebDavTransfer, CopyAndMove) {
    photos.AddFile("/a.txt", "A");
    photos.AddFile("/b.txt", "B");
    const std::string base = "http://" + harness.Host() + "/Photos";
    // "Overwrite: F" protects an existing target. The same copy without the header replaces it,
    // and the status is 201 even then.
    EXPECT_EQ(RawStatus(Request(CopyMove("COPY", "/Photos/a.txt", base + "/b.txt", "Overwrite: F\r\n"))), 412);
    EXPECT_EQ(photos.FileData("/b.txt"), "B");
    EXPECT_EQ(RawStatus(Request(CopyMove("COPY", "/Photos/a.txt", base + "/b.txt"))), 201);
    EXPECT_EQ(photos.FileData("/b.txt"), "A");
    // The destination is percent-decoded and its final slash dropped, so the file lands at "/new
    // name.txt".
    EXPECT_EQ(RawStatus(Request(CopyMove("MOVE", "/Photos/a.txt", base + "/new%20name.txt/"))), 201);
    EXPECT_EQ(photos.FileData("/new name.txt"), "A");
    EXPECT_FALSE(photos.Exists("/a.txt"));
}

// Object-store disks would store below a missing directory and make it up:
// the view answers 409 and the disk is never asked to write.
TEST_F(WebDavTransfer, MissingOrFileParentsAre409AndNothingIsWritten) {
    photos.AddFile("/a.txt", "A");
    const std::string base = "http://" + harness.Host() + "/Photos";
    // Tries a parent that is missing, one that is a file, and one whose own parent is missing too,
    // each with all four verbs that create something.
    for (const char* parent : {"/none", "/a.txt", "/none/deeper"}) {
        const std::string target = std::string("/Photos") + parent + "/x";
        EXPECT_EQ(client.Put(target, "x").status, 409) << target;
        EXPECT_EQ(RawStatus(Request("MKCOL " + target + " HTTP/1.1\r\n")), 409) << target;
        EXPECT_EQ(RawStatus(Request(CopyMove("COPY", "/Photos/a.txt", base + parent + "/x"))), 409) << target;
        EXPECT_EQ(RawStatus(Request(CopyMove("MOVE", "/Photos/a.txt", base + parent + "/x"))), 409) << target;
    }
    // Comparing paths alone would not show a write that was tried and failed, so the calls
    // themselves are counted.
    EXPECT_EQ(photos.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(photos.CallCount(DiskCall::CreateDirectory), 0);
    EXPECT_EQ(photos.CallCount(DiskCall::CopyMovePath), 0);
    EXPECT_EQ(photos.Paths(), std::vector<std::string>{"/a.txt"});
    // With the parent there the same PUT stores.
    photos.AddDirectory("/d");
    EXPECT_EQ(client.Put("/Photos/d/x", "x").status, 200);
    EXPECT_EQ(photos.FileData("/d/x"), "x");
}

TEST_F(WebDavTransfer, DestinationsElsewhereAreRefusedNotRerouted) {
    photos.AddFile("/a.txt", "A");
    const std::string host = "http://" + harness.Host();
    // A destination must name this host and the disk the source is on. Host plus "/b.txt" matches
    // no prefix and gets a 502, although a GET of such a path would fall back to the first disk.
    // The 1100-character name runs into the length limit and gives 414.
    const struct {
        std::string destination;
        int status;
    } cases[] = {
        {host + "/Photos/" + std::string(1100, 'x'), 414},
        {"http://other.example/Photos/b.txt", 502},
        {host + "/Photos2/b.txt", 502},
        {host + "/b.txt", 502},
        {host + "/Photos/..", 400},
        {host + "/Photos/%0d%0a", 400},
        {"no-scheme", 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RawStatus(Request(CopyMove("COPY", "/Photos/a.txt", c.destination))), c.status) << c.destination;
    }
    EXPECT_EQ(RawStatus(Request("COPY /Photos/a.txt HTTP/1.1\r\n")), 500) << "no Destination";
    EXPECT_EQ(photos.Paths(), std::vector<std::string>{"/a.txt"});
    // The second disk is checked as well, because "/Photos2/b.txt" names a real disk of this
    // server.
    EXPECT_TRUE(photos2.Paths().empty());
}

TEST_F(WebDavTransfer, DirectoryWithoutSlashRedirectsToItsPage) {
    photos.AddDirectory("/my dir");
    const std::string answer = Request("GET /Photos/my%20dir HTTP/1.1\r\n");
    EXPECT_EQ(RawStatus(answer), 302);
    // The target is encoded again for the header, with %20 and not a space, and is a path without
    // scheme or host.
    EXPECT_NE(answer.find("Location: /Photos/my%20dir/\r\n"), std::string::npos) << answer;
}

TEST_F(WebDavTransfer, ClientGoneDuringGetClosesWithoutASecondAnswer) {
    // 32 MiB, large enough that the answer is still being sent when the client leaves.
    photos.AddFile("/big.bin", Bytes(32 << 20));
    const std::string head = harness.RawAbandon(
        "GET /Photos/big.bin HTTP/1.1\r\nHost: " + harness.Host() + "\r\nConnection: close\r\n\r\n", 1);
    // Compares the first 12 characters, exactly "HTTP/1.1 200". The success status is already out
    // by then, so a later failure cannot be reported with another one.
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0);
    // The server ends that connection and keeps serving others.
    EXPECT_EQ(client.Get("/~hello").body, "Hello world!");
    // Polled because the server notices the lost connection and removes its client in its own
    // time, after the call above has returned.
    EXPECT_TRUE(Eventually([&] { return harness.Server().ServedClients().Count() == 0; }));
}

}  // namespace
