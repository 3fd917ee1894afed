/*
 * Rebuilds chunks in memory from the live runs of old ones and uploads the results. A session goes
 * GCStart, GCCreateChunk for the destinations, GCDownloadAndRepackChunk for the old chunks,
 * GCUploadChunk, then GCComplete. Destinations stay in chunks_ from creation until upload or
 * cleanup, while an old chunk is a pool record held only during its own repack. Both transfers run
 * through Retry, which handles the pauses and the stop check. Failures travel as exceptions, and a
 * failed repack or upload still returns its record to the pool.
 */
#include "blockbackup/GarbageCollector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// A non-negative decimal number filling the whole field.
bool ParseField(const std::string& field, int64_t& value) {
    // The largest int64_t, 9223372036854775807, has 19 digits, so longer fields are refused
    // outright, even with leading zeros. A 19-digit value above it is caught by errno.
    if (field.empty() || field.size() > 19) return false;
    // strtoll would accept leading blanks and a sign, and would stop at the first stray character;
    // this loop rules out all three.
    for (const char c : field)
        if (c < '0' || c > '9') return false;
    errno = 0;
    value = std::strtoll(field.c_str(), nullptr, 10);
    return errno == 0;
}

struct UploadSource {
    const ActiveChunk* chunk = nullptr;
    int64_t position = 0;
};

// Reports length 0 once the body is used up: 10 bytes with maximum 4 go out as 4, 4, 2, 0. The
// position only moves forward, so a source serves one attempt.
bool ProvideChunkData(char* buffer, int* length, int maximum, void* user) {
    auto* source = static_cast<UploadSource*>(user);
    const int64_t left = source->chunk->CurrentSize() - source->position;
    const int64_t n = left < maximum ? left : maximum;
    if (n > 0) std::memcpy(buffer, source->chunk->body.GetString() + source->position, static_cast<size_t>(n));
    *length = static_cast<int>(n > 0 ? n : 0);
    source->position += *length;
    return true;
}

void ReceiveChunkData(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<ActiveChunk*>(context.userData)->body.CoreAddChars(data, static_cast<unsigned>(length));
}

}  // namespace

std::vector<GarbageCollector::SortMapRun> GarbageCollector::ParseSortMap(const CStr& sortMap) {
    std::vector<SortMapRun> runs;
    const std::string text(sortMap.GetString(), sortMap.GetLength());
    size_t lineStart = 0;
    int lineNumber = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        ++lineNumber;
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t fieldStart = 0;
        // Empty fields are kept, so a line with a third tab at its end has a fourth, empty field
        // and fails the count below.
        for (;;) {
            const size_t tab = line.find('\t', fieldStart);
            fields.push_back(line.substr(fieldStart, tab == std::string::npos ? std::string::npos : tab - fieldStart));
            if (tab == std::string::npos) break;
            fieldStart = tab + 1;
        }
        SortMapRun run;
        // A line skipped would leave live blocks out of their new chunk.
        if (fields.size() != 3 || !ParseField(fields[0], run.offset) || !ParseField(fields[1], run.length) ||
            !ParseField(fields[2], run.newChunkID) || run.length == 0)
            KD_THROW(xInvalidBlockData, "Bad sort map line %d: %s", lineNumber, line.c_str());
        runs.push_back(run);
    }
    return runs;
}

GarbageCollector::GarbageCollector(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : clock_(std::move(clock)), onlineCheck_(onlineCheck) {}

GarbageCollector::~GarbageCollector() { ReleaseAll(); }

KelvorOnlineCheck& GarbageCollector::Online() { return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance(); }

int64_t GarbageCollector::HeldChunkLength(int64_t chunkId) const {
    const auto found = chunks_.find(chunkId);
    return found == chunks_.end() ? -1 : found->second->CurrentSize();
}

void GarbageCollector::Release(ActiveChunk* chunk) {
    if (chunk == nullptr) return;
    chunk->Clear();
    chunk->body.Empty();
    pool_.Release(chunk);
}

void GarbageCollector::ReleaseAll() {
    for (auto& held : chunks_) Release(held.second);
    chunks_.clear();
}

// Takes lock_ itself, so callers must not hold it. An empty session_ fails too, which refuses
// calls made while no session is recorded.
void GarbageCollector::CheckSession(const char* session) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (session == nullptr || session_.IsEmpty() || session_.Compare(session) != 0)
        KD_THROW_MSG(xAssertFailed, "session_check == gcSessionID");
}

// Only returns the id: session_ is not set here, and the calls that check it fail until it is. The
// lock covers the checks alone.
CStr GarbageCollector::GCStart(int) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
        if (vault_.IsEmpty()) KD_THROW_MSG(xAssertFailed, "backupGUID != NULL");
        if (session_.NotEmpty()) KD_THROW_MSG(xAssertFailed, "gcSessionID.IsEmpty()");
    }
    ReleaseAll();
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("%s: Started", kSessionID);
    return CStr(kSessionID);
}

void GarbageCollector::GCCreateChunk(int64_t chunkId, int) {
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("%s: CreateChunk -- ID = %ld", kSessionID, chunkId);
    // Checked before a record leaves the pool: emplace would keep the existing entry, and the new
    // record would never be released.
    if (chunks_.count(chunkId) != 0) KD_THROW(xAssertFailed, "New chunk %ld exists already", chunkId);
    ActiveChunk* chunk = pool_.Get();
    chunk->Clear();
    chunk->body.Empty();
    chunk->Init(chunkId);
    chunks_.emplace(chunkId, chunk);
}

// The old chunk never enters chunks_, so this method alone must return it to the pool, on success
// and on failure.
bool GarbageCollector::GCDownloadAndRepackChunk(const char* session, int64_t chunkId, CStr& instructions, int logId) {
    CheckSession(session);
    ActiveChunk* old = pool_.Get();
    try {
        DownloadIntoAllocatedChunk(chunkId, old, logId);
        EmptyChunkIntoOtherChunks(old, instructions);
    } catch (...) {
        if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Exception Detected during Chunk Download and Repacking");
        Release(old);
        throw;
    }
    Release(old);
    return true;
}

void GarbageCollector::DownloadIntoAllocatedChunk(int64_t chunkId, ActiveChunk* chunk, int logId) {
    if (chunk == nullptr) KD_THROW_MSG(xAssertFailed, "pChunk != NULL");
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Downloading Chunk -- ID = %ld", chunkId);
    // Each attempt starts from an empty body; otherwise bytes of a broken transfer would stay in
    // front of the next one's and shift the offsets the sort map relies on.
    Retry([&] {
        chunk->body.Empty();
        disk_->ReadChunkFile(vault_.GetString(), chunkId, ReceiveChunkData, chunk, logId);
    });
    chunk->Init(chunkId);
}

void GarbageCollector::EmptyChunkIntoOtherChunks(ActiveChunk* chunk, const CStr& sortMap) {
    if (chunk == nullptr) KD_THROW_MSG(xAssertFailed, "pChunk != NULL");
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Repacking Chunk -- ID = %ld", chunk->chunkID);
    const std::vector<SortMapRun> runs = ParseSortMap(sortMap);
    // Checked whole first, so a bad line leaves no new chunk half filled.
    for (const SortMapRun& run : runs) {
        if (chunks_.count(run.newChunkID) == 0) KD_THROW_MSG(xAssertFailed, "destinationChunk != NULL");
        if (run.offset + run.length > chunk->CurrentSize())
            KD_THROW(xInvalidBlockData, "Sort map run %ld+%ld lies past the end of chunk %ld (%ld bytes)", run.offset,
                     run.length, chunk->chunkID, chunk->CurrentSize());
    }
    // Runs are appended in line order, which fixes the layout of the new chunk: runs of 100 and 50
    // bytes into an empty chunk start at 0 and 100.
    for (const SortMapRun& run : runs) {
        ActiveChunk* destination = chunks_.at(run.newChunkID);
        if (kelvorDebugLevel.load() > 3)
            ExternDebugPrint("Copying %d bytes from chunk %ld to chunk %ld beginning at offset %d",
                             static_cast<int>(run.length), chunk->chunkID, run.newChunkID,
                             static_cast<int>(run.offset));
        destination->body.CoreAddChars(chunk->body.GetString() + run.offset, static_cast<unsigned>(run.length));
    }
}

// Once the chunk is found, success and failure both remove it from chunks_, so a second upload of
// the same id fails the lookup; repetition happens only inside Retry.
void GarbageCollector::GCUploadChunk(const char* session, int64_t chunkId, int logId) {
    CheckSession(session);
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("%s: Uploading Chunk -- ID = %ld", kSessionID, chunkId);
    const auto found = chunks_.find(chunkId);
    if (found == chunks_.end()) KD_THROW_MSG(xAssertFailed, "chunkToUpload != NULL");
    ActiveChunk* chunk = found->second;
    try {
        Retry([&] {
            // A fresh source for each attempt, so a retry sends the body from byte 0 again.
            UploadSource source{chunk, 0};
            disk_->WriteChunkFile(vault_.GetString(), chunkId, chunk->CurrentSize(), ProvideChunkData, &source, logId);
        });
    } catch (...) {
        if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Exception Detected during Chunk Upload");
        chunks_.erase(found);
        Release(chunk);
        throw;
    }
    chunks_.erase(found);
    Release(chunk);
}

void GarbageCollector::GCComplete(const char* session, int) {
    // The chunks go whatever the session: a later session must never find them.
    ReleaseAll();
    CheckSession(session);
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("%s: Complete", kSessionID);
}

// The 51st failure is rethrown, so there are at most 50 pauses. The stop check runs before the
// first attempt as well, and exceptions other than KDException pass straight through.
void GarbageCollector::Retry(const std::function<void()>& attempt) {
    for (int tries = 1;; ++tries) {
        if (Stopped()) KD_THROW_MSG(xOperationAborted, "");
        try {
            attempt();
            return;
        } catch (const KDException& e) {
            if (tries >= kTransferAttempts || e.IsNonRetriableException() || e.code == xOperationAborted) throw;
            if (!PauseBeforeRetry(e)) KD_THROW_MSG(xOperationAborted, "");
        }
    }
}

bool GarbageCollector::PauseBeforeRetry(const KDException& e) {
    const std::function<bool()> stop = [this] { return Stopped(); };
    // Waiting for the network has no time limit but uses up only one attempt, however long it
    // lasts. Once online, the next attempt follows without a further pause.
    if (e.IsConnectionException() && !Online().IsOnlineNow()) {
        while (!Online().IsOnline(true))
            if (!clock_->SleepMs(kPauseMs, stop)) return false;
        return !Stopped();
    }
    return clock_->SleepMs(kPauseMs, stop);
}
