/*
 * Routes request paths to disks through a list kept sorted by prefix length, so the first match in
 * a walk is also the longest. Access-log lines live in a second list whose records are borrowed
 * from a pool and handed back when trimmed or cleared. Connections reach both lists while they
 * run, which is why destruction begins with Shutdown.
 */
#include "localaccess/KDServer.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "foundation/KRandom.h"
#include "localaccess/KDClient.h"
#include "network/KelvorOnlineCheck.h"

namespace {

constexpr int kLogBytesPerEntry = 150;

}  // namespace

KDServer::KDServer(int maxLogEntries)
    : logPool_(maxLogEntries > 0 ? maxLogEntries : 1, 25), maxLogEntries_(maxLogEntries) {
    // The extra zeroed byte ends the string after the token's digits.
    char token[RequestTokenLength + 1] = {};
    GetRandomHexString(token, RequestTokenLength);
    requestToken_ = token;
}

KDServer::~KDServer() {
    // Connections use the disk list and the log: they end before either goes.
    Shutdown();
    disks_.Clear(true);
    // Log records belong to the pool, which destroys them.
    log_.Clear(false);
}

DAVClient* KDServer::CreateClient() { return new KDClient(nullptr); }

// The entry is the server's and the disk is not, so removal deletes the entry alone.
void KDServer::AddKelvorDisk(KelvorDiskAPI* disk, const char* prefix, bool flag) {
    auto* entry = new DiskListEntry();
    entry->disk = disk;
    entry->prefix = prefix ? prefix : "";
    entry->flag = flag;
    KelvorScopedLock guard(disks_);
    disks_.PutRear(entry);
    // Longer prefixes go first: "/Photos/Old" (11) must be tried before "/Photos" (7), and ""
    // last, or the shorter one would take the other's requests.
    disks_.SmallSort([](DiskListEntry* a, DiskListEntry* b) {
        return static_cast<int>(b->prefix.GetLength()) - static_cast<int>(a->prefix.GetLength());
    });
}

// One disk may be listed under several prefixes, so the walk goes on after a match.
void KDServer::RemoveKelvorDisk(KelvorDiskAPI* disk) {
    for (DiskListEntry* entry : disks_.RemovalWalk()) {
        if (entry->disk != disk) continue;
        disks_.Remove(entry);
        delete entry;
    }
}

bool KDServer::CheckSkipPrefix(const char* path, CStr& prefix, KelvorDiskAPI*& disk, bool& flag) {
    prefix.Empty();
    disk = nullptr;
    flag = false;
    bool first = true;
    for (DiskListEntry* entry : disks_.Walk()) {
        // The first entry is the fallback answer for a path that no prefix matches; the false
        // result tells the caller so.
        if (first) {
            disk = entry->disk;
            flag = entry->flag;
            first = false;
        }
        const size_t length = entry->prefix.GetLength();
        if (strncmp(path, entry->prefix.GetString(), length) != 0) continue;
        // The match has to end at a component boundary: "/Photos" takes "/Photos/a.jpg" but not
        // "/Photos2/a.jpg". Reading path[length] stays within the string, as the first length
        // characters have just matched.
        if (path[length] != 0 && path[length] != '/') continue;
        prefix = entry->prefix;
        disk = entry->disk;
        flag = entry->flag;
        return true;
    }
    return false;
}

bool KDServer::CheckRangeRequestAllowed(DAVClient* client, const char* path) {
    const in_addr_t peer = client->GetPeerAddress().sin_addr.s_addr;
    int others = 0;
    for (DAVClient* other : ServedClients().Walk()) {
        if (other == client || other->GetPeerAddress().sin_addr.s_addr != peer) continue;
        if (strcmp(other->GetCurrentPath(), path) == 0) ++others;
    }
    return others < 2;
}

void KDServer::AddLogEntry(time_t time, const CStr& text) {
    // Trimming comes before the insert, which is why the ring may hold one line more than the
    // limit: with a limit of 100, 101 lines shrink to 100 and the new one makes 101 again.
    KelvorScopedLock guard(log_);
    while (log_.Count() > maxLogEntries_) logPool_.Release(log_.RemoveLast());
    LogEntry* entry = logPool_.Get();
    entry->time = time;
    entry->text = text;
    log_.PutFront(entry);
}

CStr KDServer::GetLogData(bool clear) {
    KelvorScopedLock guard(log_);
    CStr out(static_cast<unsigned>(log_.Count() * kLogBytesPerEntry + 1));
    for (LogEntry* entry : log_.Walk()) {
        struct tm local {};
        char when[64] = {};
        localtime_r(&entry->time, &local);
        asctime_r(&local, when);
        // asctime_r ends its text with a newline, which would split the "time|text" line.
        when[strcspn(when, "\n")] = 0;
        out.AppendFormat("%s|%s\n", when, entry->text.GetString());
    }
    if (clear)
        while (LogEntry* entry = log_.RemoveFirst()) logPool_.Release(entry);
    return out;
}

int KDServer::LogEntryCount() { return log_.Count(); }

bool KDServer::IsOnline() const {
    if (onlineCheck_) return onlineCheck_();
    return KelvorOnlineCheck::Instance().IsOnline(true);
}
