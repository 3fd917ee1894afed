#pragma once
// GarbageCollector: the client-side collector of a vault's chunks, which the
// advanced disk uses when the plus server does not collect. It holds the new
// chunks of one session in memory, downloads each old chunk, appends the runs
// of live block records its sort map names to the new chunks (byte for byte:
// nothing is decrypted or re-hashed) and uploads the new chunks, all through
// the disk's chunk-object operations. Installed on every advanced disk the
// service builds (KelvorDiskAdv::SetGarbageCollector).
//
// Session: one at a time, always "ONE_AND_ONLY_SESSION_ID"; the disk keeps
// it (GarbageCollectionHelper). GCStart and GCComplete drop every new chunk
// still held, so a failed cleanup never hands old bytes to the next one;
// GCCreateChunk refuses an id already held.
//
// Sort map: one line per run, "old offset\trun length\tnew chunk id\n", in
// decimal. A line that is not three non-negative numbers, a run past the old
// chunk's end and a new chunk never created fail the repack (90 or 162).
//
// Transfers: 51 attempts with 1 s pauses; a connection failure while the
// network is down waits in 1 s steps for it. Every pause and wait goes
// through the clock and ends on the stop check (the cleanup's cancel), with
// 37. Non-retriable failures and the last one are passed on.
//
// Thread safety: used from the vault's worker thread during a cleanup; the
// stop check may be set from it only. Memory: one old chunk while it is
// repacked, plus the new chunks not yet uploaded.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/ActiveChunk.h"
#include "diskformats/GarbageCollectionHelper.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorLAS.h"

class KDException;
class KelvorOnlineCheck;

class GarbageCollector : public GarbageCollectionHelper {
public:
    static constexpr const char* kSessionID = "ONE_AND_ONLY_SESSION_ID";
    static constexpr int kTransferAttempts = 51;
    static constexpr int64_t kPauseMs = 1000;

    // One parsed sort-map line.
    struct SortMapRun {
        int64_t offset = 0;
        int64_t length = 0;
        int64_t newChunkID = 0;
    };
    // The runs of a sort map; 162 for a bad line (empty lines are skipped).
    static std::vector<SortMapRun> ParseSortMap(const CStr& sortMap);

    // onlineCheck null: the process's.
    explicit GarbageCollector(std::shared_ptr<KDClock> clock = KDClock::System(),
                              KelvorOnlineCheck* onlineCheck = nullptr);
    ~GarbageCollector() override;

    // What ends the waits of a session (null: nothing but their time).
    void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

    CStr GCStart(int logId) override;
    void GCCreateChunk(int64_t chunkId, int logId) override;
    // True or a failure; never false.
    bool GCDownloadAndRepackChunk(const char* session, int64_t chunkId, CStr& instructions, int logId) override;
    void GCUploadChunk(const char* session, int64_t chunkId, int logId) override;
    void GCComplete(const char* session, int logId) override;

    // The whole object of the old chunk into chunk's body (emptied first).
    void DownloadIntoAllocatedChunk(int64_t chunkId, ActiveChunk* chunk, int logId);
    // Appends the runs of chunk's body to the new chunks they name.
    void EmptyChunkIntoOtherChunks(ActiveChunk* chunk, const CStr& sortMap);

    // New chunks held (for tests and monitoring).
    size_t HeldChunkCount() const { return chunks_.size(); }
    // The body length of a held new chunk, -1 when not held.
    int64_t HeldChunkLength(int64_t chunkId) const;

private:
    using ChunkPool = KelvorLAS<ActiveChunk, ActiveChunk, KFastMutex>;

    void CheckSession(const char* session) const;
    void ReleaseAll();
    void Release(ActiveChunk* chunk);
    // Runs one transfer attempt at a time until it succeeds; the failure
    // that ends it is passed on.
    void Retry(const std::function<void()>& attempt);
    // Between failed attempts; false when stopped.
    bool PauseBeforeRetry(const KDException& e);
    bool Stopped() const { return stop_ && stop_(); }
    KelvorOnlineCheck& Online();

    std::shared_ptr<KDClock> clock_;
    KelvorOnlineCheck* onlineCheck_;          // null: the process's
    std::function<bool()> stop_;              // ends waits; may be empty
    ChunkPool pool_{5, 25};                   // chunk records, reused
    std::map<int64_t, ActiveChunk*> chunks_;  // new chunks of the session, from pool_
};
