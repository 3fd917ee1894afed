/*
 * Commits restored files in rounds, moving each item from queue_ through a batch into renamed_
 * and, a round later, to its ticket. Round works on its items without the lock; FinishLocked then
 * publishes the outcomes under it, and changed_ wakes the callers in Wait. The same condition
 * variable also wakes the worker, so each sleeper tests its own condition again after waking.
 * Without a running thread, Wait drives the same steps itself.
 */
#include "blockbackup/RestoreCommits.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "blockbackup/RestoreFolder.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDebugLog.h"

// Shared by the queued item and the caller, so an outcome can still be published after the caller
// has dropped its ticket.
struct RestoreCommits::Ticket {
    bool done = false;  // guarded by lock_
    Outcome outcome;    // guarded by lock_; final once done
};

RestoreCommits::RestoreCommits(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}

RestoreCommits::~RestoreCommits() {
    KThread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // Moved out so that Join can run without the lock: the worker must take it again to see
        // stopping_, and so must the callback for a failed thread. Joining under the lock would
        // deadlock.
        thread = std::move(thread_);
        changed_.notify_all();
    }
    thread.Join();
    // Nothing more is renamed: what still waits is removed, what was
    // renamed is synced.
    std::unique_lock<std::mutex> lock(lock_);
    std::vector<Item> left(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    lock.unlock();
    for (Item& item : left) {
        item.folder->Remove(item.temporary);
        item.outcome.cancelled = true;
    }
    std::vector<Item> none;
    // An empty batch still moves renamed_ into the done list and syncs its folders, which gives
    // the last renames their outcomes.
    std::vector<Item> done = Round(none);
    lock.lock();
    FinishLocked(left);
    FinishLocked(done);
}

int RestoreCommits::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.Joinable() && !threadEnded_ ? 1 : 0;
}

std::shared_ptr<RestoreCommits::Ticket> RestoreCommits::Add(std::shared_ptr<const RestoreFolder> folder, CStr temporary,
                                                            CStr name, std::function<void()> after) {
    auto ticket = std::make_shared<Ticket>();
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
        // Set before the attempt, so a failed start is not tried again by each later Add.
        started_ = true;
        try {
            thread_ = KThread(
                "RestoreCommits", [this] { Worker(); },
                [this](const KDException&) {
                    std::lock_guard<std::mutex> ended(lock_);
                    threadEnded_ = true;
                    changed_.notify_all();
                });
        } catch (const KDException&) {
            // Wait runs the rounds on its caller's thread.
        }
    }
    queue_.push_back(Item{std::move(folder), std::move(temporary), std::move(name), std::move(after), ticket, {}});
    // With 1023 files queued the worker sleeps on until somebody waits; the 1024th wakes it.
    if (queue_.size() >= kFewest) changed_.notify_all();
    return ticket;
}

RestoreCommits::Outcome RestoreCommits::Wait(const std::shared_ptr<Ticket>& ticket) {
    std::unique_lock<std::mutex> lock(lock_);
    while (!ticket->done) {
        if ((thread_.Joinable() && !threadEnded_) || stopping_) {
            // Raised before the notify, because the worker's predicate reads it. The worker can
            // test it only once the wait below has released the lock.
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock);
            --waiting_;
            continue;
        }
        // A lone file takes two passes here: the first renames it and leaves it in renamed_, the
        // second runs with an empty batch, syncs the rename and marks the ticket done.
        std::vector<Item> batch = TakeBatchLocked();
        lock.unlock();
        std::vector<Item> done = Round(batch);
        lock.lock();
        FinishLocked(done);
    }
    return ticket->outcome;
}

std::vector<RestoreCommits::Item> RestoreCommits::TakeBatchLocked() {
    // With 5000 files waiting this takes 4096 and leaves 904, which stay below kFewest until more
    // are added or someone waits. Taking from the front keeps the order of the Add calls.
    const auto count = static_cast<std::ptrdiff_t>(std::min(queue_.size(), kBatch));
    std::vector<Item> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + count));
    queue_.erase(queue_.begin(), queue_.begin() + count);
    return batch;
}

void RestoreCommits::FinishLocked(std::vector<Item>& done) {
    for (Item& item : done) {
        item.ticket->outcome = item.outcome;
        item.ticket->done = true;
    }
}

void RestoreCommits::Worker() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // A round costs a sync: it waits for many files, or for someone
        // waiting for one.
        changed_.wait(lock, [this] {
            // A waiter alone is not enough: with nothing queued and nothing renamed, a round would
            // have no work and the worker would spin.
            return stopping_ || queue_.size() >= kFewest || (waiting_ > 0 && (!queue_.empty() || !renamed_.empty()));
        });
        if (stopping_) return;  // the destructor ends what is left
        std::vector<Item> batch = TakeBatchLocked();
        lock.unlock();
        std::vector<Item> done = Round(batch);
        lock.lock();
        FinishLocked(done);
        changed_.notify_all();
    }
}

// Returns the previous round's renames, now synced or failed, together with the batch items that
// failed or were cancelled. Batch items renamed successfully are absent from the result, since
// their tickets must stay open for another round.
std::vector<RestoreCommits::Item> RestoreCommits::Round(std::vector<Item>& batch) {
    // Room first: once items move, nothing below throws, so no ticket is
    // left without its outcome.
    std::vector<Item> done;
    done.reserve(renamed_.size() + batch.size());
    std::vector<Item> renamed;
    renamed.reserve(batch.size());
    std::vector<std::pair<dev_t, int>> synced;  // device, errno of its sync (0: synced)
    synced.reserve(renamed_.size() + batch.size());
    std::move(renamed_.begin(), renamed_.end(), std::back_inserter(done));
    renamed_.clear();
    // 1. One sync per file system: the last round's renames and this
    // round's data durable.
    const auto syncOf = [&synced](const RestoreFolder& folder) {
        const dev_t device = folder.Device();
        auto found = std::find_if(synced.begin(), synced.end(), [&](const auto& s) { return s.first == device; });
        // The result is kept per device, failures too: if the sync for an earlier rename fails,
        // batch items on that device get the same errno without a second attempt.
        if (found == synced.end())
            found = synced.insert(synced.end(), {device, folder.SyncFileSystem() == 0 ? 0 : errno});
        return found->second;
    };
    for (Item& item : done) {
        if (const int error = syncOf(*item.folder)) item.outcome = Outcome{AtomicFile::kSyncDirectory, error, false};
    }
    // Asked once per round, so a cancel arriving during the loop takes effect only in the next
    // round. Earlier renames were synced above and keep their real outcome.
    const bool cancelled = cancelled_();
    for (Item& item : batch) {
        // A cancelled item needs no sync, as its data is about to be removed.
        const int error = cancelled ? 0 : syncOf(*item.folder);
        if (cancelled || error != 0) {
            // Its target stays as it was.
            item.folder->Remove(item.temporary);
            item.outcome = Outcome{error != 0 ? AtomicFile::kSync : AtomicFile::kNone, error, cancelled};
            done.push_back(std::move(item));
            continue;
        }
        // 2. Over the target, in order; durable with the next round's sync.
        CrashPoint("blockrestore.before-rename");
        if (item.folder->Rename(item.temporary, item.name) != 0) {
            item.outcome = Outcome{AtomicFile::kRename, errno, false};
            done.push_back(std::move(item));
            continue;
        }
        CrashPoint("blockrestore.renamed");
        if (item.after) {
            try {
                item.after();
            } catch (...) {
                if (kelvorDebugLevel.load() > 1)
                    ExternDebugPrintCurrentException(etError, "restoring a file's times",
                                                     "Restore: the times of a restored file were not set");
            }
        }
        renamed.push_back(std::move(item));
    }
    // renamed_ was emptied above, so after the swap it holds exactly this round's renames.
    renamed_.swap(renamed);
    return done;
}
