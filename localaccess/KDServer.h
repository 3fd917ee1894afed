#pragma once
// KDServer: the WebDAV view of online disks on the HTTP engine. Each online
// disk is published under a URL prefix ("/Photos"); a request path is routed
// to the disk of the longest matching prefix. The server also limits range
// requests per peer, keeps a small ring of access-log lines and holds the
// random token that the built-in pages send back with state-changing requests.
//
// The view has no authentication. It may only ever listen on loopback, and
// every connection refuses requests with an "Origin" header or a "Host" other
// than the loopback address at this server's port (see KDClient), so that
// browsers and DNS rebinding cannot drive it. The service never constructs one.
//
// Ownership: disks are not owned; a disk must be removed (RemoveKelvorDisk)
// before it is destroyed, and every disk must outlive the server's Shutdown.
// Thread safety: the disk list and the log lock themselves; any thread may
// add or remove disks while connections route requests.
// Failures: nothing here throws but Listen (the engine's).

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "httpd/DAVServer.h"

class KelvorDiskAPI;
class KDPublishHost;

class KDServer : public DAVServer {
public:
    static constexpr int RequestTokenLength = 16;

    // Whether the system is online; the default asks the online check for its
    // cached answer.
    using OnlineCheck = std::function<bool()>;

    explicit KDServer(int maxLogEntries);
    ~KDServer() override;

    DAVClient* CreateClient() override;

    // Adds a disk under prefix ("/" + name, no trailing "/"; "" matches every
    // path). flag: paths holding ".DS_Store" are stored and served like others.
    // Each connection puts its own normalising wrapper over the disk (see
    // KDClient): hand it the plain disk, not a wrapped one.
    void AddKelvorDisk(KelvorDiskAPI* disk, const char* prefix, bool flag);
    // Removes every entry of that disk.
    void RemoveKelvorDisk(KelvorDiskAPI* disk);
    // Routes path: true with prefix, disk and flag of the longest matching
    // prefix; false with an empty prefix and the first entry's disk and flag
    // (null disk when there is none).
    bool CheckSkipPrefix(const char* path, CStr& prefix, KelvorDiskAPI*& disk, bool& flag);
    // At most one other connection of the client's peer address may be on path.
    bool CheckRangeRequestAllowed(DAVClient* client, const char* path);

    // The access-log ring: at most max + 1 lines, newest first.
    void AddLogEntry(time_t time, const CStr& text);
    CStr GetLogData(bool clear);
    int LogEntryCount();

    const CStr& RequestToken() const { return requestToken_; }

    // Seams of the test harness; set before listening.
    void SetOnlineCheck(OnlineCheck check) { onlineCheck_ = std::move(check); }
    bool IsOnline() const;
    // The disk manager's part in publishing; null: publishing is not configured.
    void SetPublishHost(KDPublishHost* host) { publishHost_.store(host); }
    KDPublishHost* PublishHost() const { return publishHost_.load(); }
    // The port requests must name in their Host header (the first listener's).
    uint16_t ListenPort() const { return BoundPort(0); }

private:
    struct LogEntry : KelvorListLinks<LogEntry> {
        time_t time = 0;  // when, seconds since 1970
        CStr text;        // the line's text
    };
    struct DiskListEntry : KelvorListLinks<DiskListEntry> {
        KelvorDiskAPI* disk = nullptr;  // not owned
        CStr prefix;                    // "/" + name, or empty
        bool flag = false;              // serve ".DS_Store" paths
    };

    KelvorList<LogEntry, KFastMutex> log_;               // newest first
    KelvorLAS<LogEntry, LogEntry, KFastMutex> logPool_;  // records of the ring
    KelvorList<DiskListEntry, KFastMutex> disks_;        // longest prefix first
    int maxLogEntries_;                                  // from the constructor
    CStr requestToken_;                                  // 16 lower-case hex digits, fixed
    OnlineCheck onlineCheck_;                            // null: the online check's cached answer
    std::atomic<KDPublishHost*> publishHost_{nullptr};   // not owned, may be null
};
