#include "blockbackup/RestoreCommits.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "blockbackup/RestoreFolder.h"
#include "foundation/KCrashPoint.h"

struct RestoreCommits::Ticket {
    bool done = false;  // guarded by lock_
    Outcome outcome;    // guarded by lock_; final once done
};

RestoreCommits::RestoreCommits(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}

RestoreCommits::~RestoreCommits() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        thread.swap(thread_);
        changed_.notify_all();
    }
    if (thread.joinable()) thread.join();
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
    std::vector<Item> done = Round({});
    lock.lock();
    FinishLocked(left);
    FinishLocked(done);
}

int RestoreCommits::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable() ? 1 : 0;
}

std::shared_ptr<RestoreCommits::Ticket> RestoreCommits::Add(std::shared_ptr<const RestoreFolder> folder, CStr temporary,
                                                            CStr name, std::function<void()> after) {
    auto ticket = std::make_shared<Ticket>();
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
        started_ = true;
        try {
            thread_ = std::thread([this] { Worker(); });
        } catch (const std::system_error&) {
            // Wait runs the rounds on its caller's thread.
        }
    }
    queue_.push_back(Item{std::move(folder), std::move(temporary), std::move(name), std::move(after), ticket, {}});
    if (queue_.size() >= kFewest) changed_.notify_all();
    return ticket;
}

RestoreCommits::Outcome RestoreCommits::Wait(const std::shared_ptr<Ticket>& ticket) {
    std::unique_lock<std::mutex> lock(lock_);
    while (!ticket->done) {
        if (thread_.joinable() || stopping_) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock);
            --waiting_;
            continue;
        }
        std::vector<Item> batch = TakeBatchLocked();
        lock.unlock();
        std::vector<Item> done = Round(std::move(batch));
        lock.lock();
        FinishLocked(done);
    }
    return ticket->outcome;
}

std::vector<RestoreCommits::Item> RestoreCommits::TakeBatchLocked() {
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
            return stopping_ || queue_.size() >= kFewest || (waiting_ > 0 && (!queue_.empty() || !renamed_.empty()));
        });
        if (stopping_) return;  // the destructor ends what is left
        std::vector<Item> batch = TakeBatchLocked();
        lock.unlock();
        std::vector<Item> done = Round(std::move(batch));
        lock.lock();
        FinishLocked(done);
        changed_.notify_all();
    }
}

std::vector<RestoreCommits::Item> RestoreCommits::Round(std::vector<Item> batch) {
    std::vector<Item> done = std::move(renamed_);
    renamed_.clear();
    // 1. One sync per file system: the last round's renames and this
    // round's data durable.
    std::vector<std::pair<dev_t, int>> synced;  // device, errno of its sync (0: synced)
    const auto syncOf = [&synced](const RestoreFolder& folder) {
        const dev_t device = folder.Device();
        auto found = std::find_if(synced.begin(), synced.end(), [&](const auto& s) { return s.first == device; });
        if (found == synced.end())
            found = synced.insert(synced.end(), {device, folder.SyncFileSystem() == 0 ? 0 : errno});
        return found->second;
    };
    for (Item& item : done) {
        if (const int error = syncOf(*item.folder)) item.outcome = Outcome{AtomicFile::kSyncDirectory, error, false};
    }
    const bool cancelled = cancelled_();
    for (Item& item : batch) {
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
        if (item.after) item.after();
        renamed_.push_back(std::move(item));
    }
    return done;
}
