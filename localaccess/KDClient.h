#pragma once
// KDClient: one connection of the WebDAV view of online disks (KDServer). For
// every request it routes the path to a disk by its URL prefix, wraps that
// disk in a normalising disk, answers a few "/~" requests itself, refuses work
// while the system is offline and otherwise dispatches the verb: files (GET
// with one byte range, HEAD, PUT, DELETE, MKCOL, COPY, MOVE), properties
// (PROPFIND, PROPPATCH), the "Web Access" pages with their actions and the
// upload form, and file publishing. LOCK, UNLOCK and OPTIONS are the engine's.
//
// Before anything else a request is refused with 403 when it carries an
// "Origin" header or a "Host" other than 127.0.0.1 / localhost at the
// server's port: the view has no authentication.
//
// Failures of the disk map to answers in HandleProcessRequestException: 404
// for missing entries, no answer (connection closed) for a gone client or a
// cancelled operation, 500 with the exception text otherwise.
// Thread safety: one engine worker at a time; fields are the connection's own.

#include <cstdint>
#include <ctime>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "httpd/DAVClient.h"

class BucketConfig;
class ConfigProxyServer;
class DirectoryEntry;
class DirectoryList;
class GlobalConfig;
class KDPublishHost;
class PublishedFileInfo;
class KDServer;
class KelvorDiskAPI;
struct HTTPDataReceivedContext;

// Reads a "Range" header: only one "bytes=FIRST-LAST" or "bytes=FIRST-" is
// honoured. False (no range) for several ranges, a suffix range, no "-", or a
// last position before the first; *length is -1 for "to the end".
bool ParseRangeHeader(const char* text, int64_t* start, int64_t* length);

class KDClient : public DAVClient {
public:
    static const char* const webAccessProductName;

    explicit KDClient(KelvorDiskAPI* disk);
    ~KDClient() override;

    // Replaces the per-request wrapper over disk (null: no disk).
    void SetKelvorDisk(KelvorDiskAPI* disk);

    bool ProcessRequest() override;
    bool HandleProcessRequestException(KDException& e);

    void OnGet() override;
    void OnHead() override;
    void OnPut() override;
    void OnDelete() override;
    void OnMkCol() override;
    void OnCopy() override;
    void OnMove() override;
    void OnPropFind() override;
    void OnPropPatch() override;
    void OnPost() override;

    // The routed prefix ("" when none matched) and its length.
    const CStr& GetSkipPrefix() const { return skipPrefix_; }
    int GetSkipPrefixLen() const { return static_cast<int>(skipPrefix_.GetLength()); }
    // The request path without the prefix and the trailing "/".
    const CStr& RequestPath() const { return path_; }
    KDServer* Server() const;

    // Percent-encodes with lower-case hex, keeping A-Z a-z 0-9 and "-_.!~*'()";
    // "/" is escaped when encodeSlash, blanks become "+" when spaceAsPlus.
    static CStr URLEncodeWorkaround(const char* text, bool spaceAsPlus, bool encodeSlash);

protected:
    bool CheckSpecialRequest(bool& keepAlive);
    void CheckSkipPrefix();
    void OnGetDirectoryListing();

private:
    struct GetInfo {
        KDClient* client = nullptr;
        time_t lastModified = 0;   // sent as Last-Modified
        int64_t rangeStart = -1;   // -1: no range
        int64_t rangeLength = -1;  // -1: to the end
        int64_t seen = 0;          // bytes of the object seen so far
        int64_t totalSize = 0;     // the entry's size
    };

    // Refuses browsers and foreign Host names (403); true when refused.
    bool RefuseForeignRequest();
    void RemoveTrailingSlash(CStr& path);
    // The disk, or code 75 (answered 500 here: the engine drops it silently).
    KelvorDiskAPI* RequireDisk();
    bool BodyComplete() const;
    // Answers 409 and gives true when the parent of path is not a directory
    // on disk: object-store disks would create it silently under a new entry.
    bool RefuseMissingParent(KelvorDiskAPI* disk, const char* path);

    static void OnGetDataStub(const char* data, int length, const HTTPDataReceivedContext& context);
    void OnGetData(const char* data, int length, GetInfo& info);
    void OnCopyOrMove(bool move);
    // Reads the PUT body exactly to its size; see OnPut.
    static bool GetExactBodyStub(char* buffer, int* length, int maximum, void* user);

    // Properties.
    void SendPropFindResponse(DirectoryList* list);
    void BuildResponseString(CStr& out, const char* host, const DirectoryEntry* entry);

    // Pages.
    CStr BuildGetDirectoryResponseString(DirectoryList& list);
    static CStr BuildXMLGetDirectoryResponseString(DirectoryList& list);
    void OnWebDelete();
    void OnWebCreateDirectory();
    bool CheckRequestToken();
    void RedirectToCurrent();
    void SendRedirect(const CStr& location);

    // Publishing (KDClientPublish.cpp).
    bool HandlePublishFiles();
    // One template of the download server; throws on failure.
    static void GetHTMLTemplate(const char* path, CStr& out, const ConfigProxyServer* proxy);
    // The three pages, each falling back to its built-in page.
    static void GetPublicFileSharingErrorPage(CStr& out, const ConfigProxyServer* proxy);
    static void GetPublicFileSharingWaitPage(CStr& out, const ConfigProxyServer* proxy);
    static void GetPublicFileSharingCompletionPage(CStr& out, const ConfigProxyServer* proxy);
    void SendSharingError(int status, const char* message, const CStr& page);
    // Whether files may be shared through that disk; adds an error row when not.
    static bool CheckBucketPermissions(const GlobalConfig& config, const BucketConfig& settings, CStr& rows,
                                       const CStr& localPath);
    static void GeneratePublishFileResponse(CStr& rows, const PublishedFileInfo& info);
    static void GeneratePublishFileErrorResponse(CStr& rows, const CStr& localPath, const char* message);
    // Publishes one local file; false with an error row when it cannot.
    bool PublishOneFile(KDPublishHost& host, GlobalConfig& config, const CStr& localPath, const CStr& expiry,
                        CStr& rows, CStr& errorRows, bool& warning);
    [[noreturn]] void FailNotConfigured(const char* message);

    CStr skipPrefix_;                      // prefix that routed the request, or empty
    bool prefixMatched_ = false;           // a prefix matched
    bool trailingSlashRemoved_ = false;    // the request path ended in "/"
    bool diskFlag_ = false;                // serve ".DS_Store" paths
    std::unique_ptr<KelvorDiskAPI> disk_;  // normalising wrapper over the routed disk, or null
    CStr path_;                            // request path without prefix and trailing "/"
    int64_t bodyExpected_ = 0;             // PUT: bytes the body must hold
    int64_t bodyDelivered_ = 0;            // PUT: bytes handed to the disk so far
    bool bodyMismatch_ = false;            // PUT: the body was not exactly bodyExpected_ long
};
