// KDClient: file publishing. Local files become share links of the web
// services: copied into "~PublicFileSharing" of the sharing disk unless they
// already lie inside a mounted online disk, then published.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KHashUtil.h"
#include "foundation/KPathUtil.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLEscape.h"
#include "foundation/MD5Helper.h"
#include "foundation/UniqueFd.h"
#include "localaccess/KDClient.h"
#include "localaccess/KDPublishHost.h"
#include "localaccess/KDPublishPages.h"
#include "localaccess/KDServer.h"
#include "network/KDEndpoints.h"
#include "network/KDWebServices.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorHTTPResult.h"
#include "network/PublishedFileInfo.h"

namespace {

// 5 * 1024 * 1024 * 1024 bytes. It applies to files that must be copied; a file already on an
// online disk is shared where it lies.
constexpr int64_t kMaxShareSize = 5368709120LL;
constexpr int kTemplateTimeoutSeconds = 60;
// Path inside the sharing disk. It starts with "/" because the network path is the bucket name
// followed directly by the object path.
constexpr char kSharingFolder[] = "/~PublicFileSharing";
constexpr char kNotEnabled[] =
    "File sharing with Kelvor Disk Vantrel is not enabled by default. To turn it on, please see the \"Application "
    "Settings\" section in the configuration dialog.";
constexpr char kNoDisk[] =
    "File sharing with Kelvor Disk Vantrel requires at least one connected online disk. Please connect an online disk "
    "and then enable file sharing under the \"Application Settings\" section in the configuration dialog.";
constexpr char kEncryptionWarning[] =
    "Warning: Sharing files from an online disk with a HIGH security setting will require you to provide your online "
    "disk password to the recipient.  It is recommended that you create a separate online disk with STANDARD security "
    "for sharing files.";
constexpr char kNotFoundMessage[] = "File Sharing Bucket Not Found. Check your file sharing configuration";

// Share management on the web-service host: sub-accounts have their own page.
CStr ShareLink(bool subAccount) {
    return CStr::FormatStatic("https://%s/%s", KDEndpoints::Get(KDEndpoint::WebServices).GetString(),
                              subAccount ? "subaccount/shares" : "account/shares");
}

// A regular file opened without following a link; invalid when it is not one.
UniqueFd OpenRegularFile(const char* path, struct stat& info) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // O_NOFOLLOW makes the open fail if the last component is a link, and O_NONBLOCK keeps it from
    // waiting on a named pipe. The type is then read from the descriptor, so it describes the
    // opened file even if the path has been replaced meanwhile.
    UniqueFd fd(fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!fd || fs.Fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return fd;
}

// The file being shared, read from offset 0 on.
struct PublishedFileCursor {
    // Borrowed: the UniqueFd in PublishOneFile owns the descriptor and must outlive the upload.
    int fd;
    off_t offset;
};

// Data callback for WriteFile. Reading at an explicit offset leaves the descriptor's own position
// alone, so the upload starts at 0 although HashOfFile has read the file before.
bool ReadPublishedFileData(char* buffer, int* length, int maximum, void* user) {
    auto* cursor = static_cast<PublishedFileCursor*>(user);
    const ssize_t got = PreadAll(cursor->fd, buffer, static_cast<size_t>(maximum), cursor->offset);
    *length = got > 0 ? static_cast<int>(got) : 0;
    if (got > 0) cursor->offset += got;
    return got > 0;
}

CStr HashOfFile(int fd) {
    MD5Helper md5;
    char buffer[MD5Helper::FileReadSize];
    for (off_t offset = 0;;) {
        const ssize_t got = PreadAll(fd, buffer, sizeof buffer, offset);
        // An empty text stands for a read error. The caller refuses the file then, instead of
        // comparing or storing the hash of a part of it.
        if (got < 0) return CStr();
        if (got == 0) break;
        md5.UpdateHash(buffer, got);
        offset += got;
    }
    return md5.FinalizeHashHex();
}

// A failure of one file: its error row is written and the next file follows.
struct FileRefused {
    // Only the pointer is kept, so messages must be literals or constants. The type is separate
    // from KDException, so the handler in PublishOneFile catches the refusals thrown there and not
    // errors of the disk.
    const char* message;
};

}  // namespace

void KDClient::GetHTMLTemplate(const char* path, CStr& out, const ConfigProxyServer* proxy) {
    const CStr host = KDEndpoints::Get(KDEndpoint::DownloadHost);
    if (kelvorDebugLevel > 4) ExternDebugPrint("[KDClient::GetTemplate] %s%s", host.GetString(), path);
    KelvorHTTP http;
    if (proxy) {
        // A proxy without settings packs to an empty text, and then none is set on the request.
        const CStr packed = proxy->GetPackedString();
        if (!packed.IsEmpty()) http.SetProxyServer(packed.GetString());
    }
    KelvorHTTPResult result;
    http.Get(result, true, host.GetString(), path, nullptr, kTemplateTimeoutSeconds);
    // A status outside 200 to 299 counts as a failure, so an error page of the server does not end
    // up as a template. The caller's text is assigned after this check.
    if (result.status < 200 || result.status > 299)
        throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Template download failed",
                          result.status, result.headers.GetString(), result.body.GetString());
    out = result.body;
    if (kelvorDebugLevel > 4) ExternDebugPrint("[KDClient::GetTemplate] Template Page:\n%s", out.GetString());
}

namespace {

// The download function comes in as a pointer because GetHTMLTemplate is a private member, which a
// free function cannot name itself.
void FetchOrBuiltIn(const char* path, const char* builtIn, CStr& out, const ConfigProxyServer* proxy,
                    void (*fetch)(const char*, CStr&, const ConfigProxyServer*)) {
    try {
        fetch(path, out, proxy);
    } catch (KDException&) {
        // Replaces the text for a KDException of whatever kind, so publishing still has its pages
        // when the download server cannot be reached.
        out = builtIn;
    }
}

}  // namespace

void KDClient::GetPublicFileSharingErrorPage(CStr& out, const ConfigProxyServer* proxy) {
    FetchOrBuiltIn("/templates/sharinguploaderror.html", kPublishErrorPage, out, proxy, GetHTMLTemplate);
}

void KDClient::GetPublicFileSharingWaitPage(CStr& out, const ConfigProxyServer* proxy) {
    FetchOrBuiltIn("/templates/sharinguploadprogress.html", kPublishProgressPage, out, proxy, GetHTMLTemplate);
}

void KDClient::GetPublicFileSharingCompletionPage(CStr& out, const ConfigProxyServer* proxy) {
    FetchOrBuiltIn("/templates/sharinguploadcomplete.html", kPublishCompletionPage, out, proxy, GetHTMLTemplate);
}

void KDClient::SendSharingError(int status, const char* message, const CStr& page) {
    // Works on a copy, as the template is passed as const. The message is escaped for HTML, while
    // the page itself is inserted as it is.
    CStr text = page;
    text.Replace("%%%ERROR_RESPONSE%%%", XMLEncode(message).GetString());
    SendResponse(status, "text/html", text.GetString(), text.GetLength());
}

void KDClient::GeneratePublishFileResponse(CStr& rows, const PublishedFileInfo& info) {
    // Writes one row per link, so a file with two links appears twice and one without links adds
    // nothing.
    for (const auto& link : info.links) {
        // Escaped once and used twice, as the attribute value and as the visible text.
        const CStr shown = XMLEncode(link->link.GetString());
        rows += "<tr>\n<td>\n<span class=\"fileName\">";
        rows += XMLEncode(info.fullPath.GetString());
        rows += "</span>\n<br /><a class=\"urlLink\" href=\"";
        rows += shown;
        rows += "\">";
        rows += shown;
        rows += "</a>\n</td>\n</tr>\n";
    }
}

void KDClient::GeneratePublishFileErrorResponse(CStr& rows, const CStr& localPath, const char* message) {
    rows += "<tr>\n<td>\n<span class=\"fileName\">";
    rows += XMLEncode(localPath.GetString());
    rows += "</span>\n<br /><span class=\"error\">";
    rows += XMLEncode(message);
    rows += "</span>\n</td>\n</tr>\n";
}

// Gives its answer in three steps: legacy and compatible disks are refused, accounts that are not
// personal are accepted, and a personal one is looked up at the web services. When it refuses, it
// has already written the error row, so the caller must not add another.
bool KDClient::CheckBucketPermissions(const GlobalConfig& config, const BucketConfig& settings, CStr& rows,
                                      const CStr& localPath) {
    const BucketType type = settings.GetType();
    if (type == btCompatible || type == btLegacy) {
        GeneratePublishFileErrorResponse(rows, localPath,
                                         "Sharing files on Legacy or Compatible Online Disks is not supported");
        return false;
    }
    if (settings.GetAccountType() != atAmazonPersonal) return true;
    bool allowed = false;
    try {
        const CStr proxy = config.proxyServer.GetPackedString();
        FoundAwsAccountListPtr accounts =
            KDWebServices::GetAwsAccounts(config.loginTicket.Get().GetString(), proxy.GetString());
        // The account list may be null, in which case the loop does not run and sharing stays
        // refused.
        for (FoundAwsAccountInfo* account = accounts ? accounts->GetFirst() : nullptr; account;
             account = account->next[0])
            if (account->hasSecretKey && account->accessKey == settings.accessKey.Get()) allowed = true;
    } catch (KDException& e) {
        // A failed lookup is logged and leaves the permission at false, so the file is refused
        // with the same row as a missing account.
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Error retrieving AWS account information");
    }
    if (!allowed)
        GeneratePublishFileErrorResponse(
            rows, localPath,
            "File Sharing for a Personal S3 Account is not enabled unless Secure Web Access is also enabled.");
    return allowed;
}

// Works in two ways. A file outside the online disks is copied into the sharing folder unless an
// equal copy is there; a file inside a mounted disk is published from where it is. Both end with
// an object path and a bucket name, from which the link is requested.
bool KDClient::PublishOneFile(KDPublishHost& host, GlobalConfig& config, const CStr& localPath, const CStr& expiry,
                              CStr& rows, CStr& errorRows, bool& warning) {
    const char* fileName = ExtractLocalFileName(localPath.GetString());
    BucketConfig* inside = nullptr;
    // Both conditions are needed, because the second branch below reads its settings through this
    // pointer.
    const bool inPlace = config.IsUnderKelvorDisk(localPath.GetString(), &inside) && inside;
    struct stat info {};
    CStr objectPath;
    CStr bucketName;
    try {
        // lstat judges the link itself and not its target, so a link is refused here.
        // OpenRegularFile checks again, since the file may change before it is opened.
        if (lstat(localPath.GetString(), &info) != 0 || !S_ISREG(info.st_mode))
            throw FileRefused{"This file appears to be a link or other special file and cannot be shared"};
        if (!inPlace) {
            if (info.st_size > kMaxShareSize)
                throw FileRefused{"Files over 5 GB cannot be shared due to cloud storage provider limits"};
            // The sharing disk is the one chosen in the configuration. Its settings may be gone or
            // its disk not available; both are reported as not found.
            const int bucketId = config.publishConfig.bucketID.Get();
            BucketConfig* settings = config.GetBucketConfigByID(bucketId);
            KelvorDiskAPI* disk = settings ? host.GetBucketFormatDisk(bucketId) : nullptr;
            if (!disk) throw FileRefused{kNotFoundMessage};
            // A disk with its own encryption key needs its password to open the file, which the
            // completion page points out.
            warning = !settings->encryptionKey.Get().IsEmpty();
            if (!CheckBucketPermissions(config, *settings, errorRows, localPath)) return false;
            // The folder is created when the first file is shared through this disk.
            if (!disk->PathExists(kSharingFolder)) disk->CreateDirectory(kSharingFolder, 0);
            CStr hash;
            CalculateHashString(localPath, hash);
            // Gives for example "/~PublicFileSharing/HASH-report.pdf". The hash is made from the
            // local path argument, and the lookup below relies on a repeated request leading to
            // the same object name.
            objectPath.Format("%s/%s-%s", kSharingFolder, hash.GetString(), fileName);
            struct stat opened {};
            // Hash, size and upload all use this one descriptor, so they refer to the same file
            // even if the path is replaced in between.
            UniqueFd fd = OpenRegularFile(localPath.GetString(), opened);
            if (!fd) throw FileRefused{"Unable to open the file"};
            const CStr localHash = HashOfFile(fd.Get());
            if (localHash.IsEmpty()) throw FileRefused{"Unable to read the file"};
            std::unique_ptr<DirectoryEntry> existing(disk->GetDirectoryEntry(objectPath.GetString()));
            const char* storedHash = existing ? existing->GetHexMD5() : nullptr;
            // The upload is skipped when size and MD5 both match. The hex digits may differ in
            // case, and a stored object without a hash counts as different, so it is written
            // again.
            const bool same = existing && existing->size == opened.st_size && storedHash &&
                              strcasecmp(storedHash, localHash.GetString()) == 0;
            if (!same) {
                // The content hash goes along, so a later request finds the copy on any format.
                CStr attributes;
                attributes.SetKV("md5", localHash.GetString());
                PublishedFileCursor source{fd.Get(), 0};
                disk->WriteFile(objectPath.GetString(), opened.st_size, ReadPublishedFileData, &source, true, false,
                                &attributes, nullptr, nullptr, 0, nullptr);
            }
            bucketName = settings->bucketName.Get();
        } else {
            warning = !inside->encryptionKey.Get().IsEmpty();
            if (!CheckBucketPermissions(config, *inside, errorRows, localPath)) return false;
            // The disk itself is not used here; the call confirms that it is available.
            if (!host.GetBucketFormatDisk(inside->bucketID.Get())) throw FileRefused{kNotFoundMessage};
            const CStr mountPath = inside->networkDrive.Get(host.GetPlatform());
            if (kelvorDebugLevel > 4)
                ExternDebugPrint("[Publish] pathLocal = %s, mountPath = %s", localPath.GetString(),
                                 mountPath.GetString());
            // Must hold before the path is cut below: the cut goes by length alone and would give
            // a wrong object path for a file elsewhere.
            if (mountPath.IsEmpty() || !PathContains(mountPath.GetString(), localPath.GetString()))
                throw FileRefused{"Could not find the file on the network drive"};
            // Drops the mount point: with "/Volumes/Disk", 13 characters, "/Volumes/Disk/a/b.txt"
            // becomes "/a/b.txt". The remaining leading "/" separates it from the bucket name.
            objectPath = localPath.GetString() + mountPath.GetLength();
            if (kelvorDebugLevel > 4)
                ExternDebugPrint("[Publish] pathLocal = %s, mountPath = %s, pathNetwork = %s", localPath.GetString(),
                                 mountPath.GetString(), objectPath.GetString());
            bucketName = inside->bucketName.Get();
        }
    } catch (const FileRefused& refused) {
        // Turns a refusal from either branch into one error row, so the caller can go on with the
        // next file.
        GeneratePublishFileErrorResponse(errorRows, localPath, refused.message);
        return false;
    }
    CStr networkPath = bucketName;
    networkPath += objectPath;
    networkPath.Replace('\\', '/');
    std::unique_ptr<PublishedFileInfo> published =
        KDWebServices::PublishFile(config.loginTicket.Get().GetString(), expiry.GetString(), networkPath.GetString(),
                                   localPath.GetString(), fileName, &config.proxyServer);
    if (!published) return false;
    // The row shows this path, so it has to be set before the response is generated.
    published->fullPath = localPath;
    if (kelvorDebugLevel >= 1)
        ExternDebugPrint("[Publish] Public: %s, Copy: %s, Local: %s, Network: %s, New URL: %s", "yes",
                         inPlace ? "no" : "yes", localPath.GetString(), networkPath.GetString(),
                         published->links.empty() ? "" : published->links[0]->link.GetString());
    GeneratePublishFileResponse(rows, *published);
    return true;
}

// Runs twice for one share. The first request answers with the wait page, which sends the browser
// back with redirect=false; the second does the work and shows the links. False means that an
// error page was sent instead.
bool KDClient::HandlePublishFiles() {
    KDPublishHost* host = Server()->PublishHost();
    // FailNotConfigured does not return, so host is valid from here on.
    if (!host) FailNotConfigured("File publishing has no disk manager");
    std::unique_ptr<GlobalConfig> config = host->GetActiveConfiguration();
    // Points into the configuration held by the unique_ptr above, so it must not be used after
    // that is released.
    const ConfigProxyServer* proxy = &config->proxyServer;
    CStr errorPage, waitPage, completionPage;
    GetPublicFileSharingErrorPage(errorPage, proxy);
    GetPublicFileSharingWaitPage(waitPage, proxy);
    GetPublicFileSharingCompletionPage(completionPage, proxy);

    if (!config->publishConfig.publishActive.Get()) {
        host->PostShowConfiguration(*config);
        // The message depends on what the user has to do first: connect a disk, or just enable
        // sharing.
        SendSharingError(412, host->HasAnyConnectedBuckets() ? kNotEnabled : kNoDisk, errorPage);
        return false;
    }
    // "+" of Base64 arrives as a blank when the query was not percent-encoded.
    CStr encoded = GetQueryStringValue("paths=");
    encoded.Replace(' ', '+');
    // True when the run of Base64 characters covers the full length. A NUL inside the value stops
    // the run early and fails the test too.
    const bool base64 =
        !encoded.IsEmpty() &&
        strspn(encoded.GetString(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
            encoded.GetLength();
    std::vector<CStr> paths;
    if (base64) {
        const CStr decoded = Base64DecodeStr(encoded.GetString());
        const char* at = decoded.GetString();
        const char* end = at + strlen(at);
        while (at < end) {
            // The decoded text holds one path per line, ended by CR, LF or both. Empty lines are
            // skipped, so "/a", CR LF, CR LF, "/b" gives two paths.
            const size_t length = strcspn(at, "\r\n");
            if (length > 0) paths.emplace_back().CoreAddChars(at, static_cast<unsigned>(length));
            at += length;
            while (*at == '\r' || *at == '\n') ++at;
        }
    }
    // Reached for a missing value, one that is not Base64 and one that holds nothing but line
    // ends.
    if (paths.empty()) {
        SendSharingError(412, "No Files to Publish", errorPage);
        return false;
    }

    const CStr redirect = GetQueryStringValue("redirect=");
    // A missing value counts as "true", so a first request gets the wait page; another value, such
    // as the "false" sent by the refresh, goes on to publish.
    if (redirect.IsEmpty() || redirect == "true") {
        CStr list;
        for (const CStr& path : paths) {
            list += XMLEncode(path.GetString());
            list += "\n<br />\n";
        }
        CStr page = waitPage;
        page.Replace("%%%SHARE_RESPONSE%%%", list.GetString());
        page.Replace("%%%ERROR_RESPONSE%%%", "");
        // Back to this server's own port, the query percent-encoded.
        const CStr header =
            CStr::FormatStatic("Refresh: 0; url=http://127.0.0.1:%u/~publish?redirect=false&paths=%s\r\n",
                               static_cast<unsigned>(Server()->ListenPort()),
                               URLEncode(encoded.GetString(), false, true, kURLSafeStorage, kURLHexUpper).GetString());
        // The browser shows this page while the request from the Refresh header runs, so the user
        // sees the file list during the upload. Nothing has been published yet.
        SendResponse(200, "text/html", page.GetString(), page.GetLength(), header.GetString(),
                     static_cast<int>(header.GetLength()));
        return true;
    }

    // The lifetime is configured in days: 7 gives 604800 seconds. The cast comes before the
    // multiplication, so it is done in time_t.
    const time_t expires = Now() + static_cast<time_t>(config->publishConfig.timeToLive.Get()) * 86400;
    struct tm local {};
    localtime_r(&expires, &local);
    // Month, day and year in local time. tm_mon counts from 0 and tm_year from 1900, so 2, 5 and
    // 130 give "3/5/2030". The same text goes to the web service and onto the page.
    const CStr expiry = CStr::FormatStatic("%d/%d/%d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    CStr rows, errorRows;
    bool warning = false;
    // The result is ignored on purpose: a refused file does not keep the ones after it from being
    // shared.
    for (const CStr& path : paths) PublishOneFile(*host, *config, path, expiry, rows, errorRows, warning);

    CStr page = completionPage;
    page.Replace("%%%ENCRYPTION_WARNING%%%",
                 warning ? CStr::FormatStatic("<br />%s", kEncryptionWarning).GetString() : "");
    // Refused files are listed after the shared ones, whatever their order in the request.
    rows += errorRows;
    // The rows are already HTML, with paths, links and messages escaped when they were generated,
    // so they must not be escaped again here.
    page.Replace("%%%SHARE_RESPONSE%%%", rows.GetString());
    page.Replace("%%%EXPIREDATE%%%", expiry.GetString());
    page.Replace("%%%SHARE_LINK%%%", XMLEncode(ShareLink(config->subAccountFlag.Get()).GetString()).GetString());
    SendResponse(200, "text/html; charset=\"utf-8\"", page.GetString(), page.GetLength());
    return true;
}
