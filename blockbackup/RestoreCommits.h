#pragma once
// RestoreCommits: restored files written under a temporary name beside their
// target, made durable and moved into place in batches by a thread of its
// own, so that a crash leaves each target with its old content or its new
// content, whole, while many files share the cost of each sync.
//
// Rounds: each takes the files that wait (once kFewest wait, or at once when
// someone waits for one; at most kBatch) and, in this order:
//   1. syncs each file system the round's folders lie on (syncfs), once:
//      the data of every file of the round is durable, and so are the
//      renames of the round before;
//   2. renames each temporary over its target within its folder, in the
//      order they were added, then runs its after-step (the file's times).
// A file is done once the next round's sync has made its rename durable (a
// round with nothing new runs when someone waits for such a file). So every
// file is written, synced, renamed and synced again, and one sync per round
// serves two rounds.
// A failed sync removes the temporaries whose data it was to make durable
// and leaves their targets as they were; for files renamed the round before
// it is reported as a failed folder sync (the target already holds the new
// content). A failed rename keeps the temporary (the restored data stays
// under that name). Each outcome names the failed step and its errno.
//
// Cancel: the cancelled predicate is asked in each round before its renames;
// once it answers true nothing more is renamed, the temporaries waiting are
// removed and their tickets end cancelled. The destructor joins the thread,
// removes whatever still waits and syncs what the last round renamed.
//
// Thread safety: Add and Wait may come from any thread (the restore's writers
// add, its worker waits); a batch runs without the lock. One lock guards the
// queue and every ticket. With no thread to be had, or once it failed, Wait
// commits what waits itself. An after-step that throws is reported to the
// debug log; its file stays in place.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/AtomicFile.h"
#include "foundation/CStr.h"
#include "foundation/KThread.h"

class RestoreFolder;

class RestoreCommits {
public:
    static constexpr size_t kFewest = 1024;
    static constexpr size_t kBatch = 4096;

    struct Outcome {
        AtomicFile::Step failedStep = AtomicFile::kNone;  // kNone: in place and durable
        int error = 0;                                    // errno of the failed step
        bool cancelled = false;                           // removed unrenamed: the run was cancelled
    };
    struct Ticket;  // one added file's place in the queue and, once done, its outcome

    explicit RestoreCommits(std::function<bool()> cancelled);
    ~RestoreCommits();
    RestoreCommits(const RestoreCommits&) = delete;
    RestoreCommits& operator=(const RestoreCommits&) = delete;

    // The written temporary in folder, to be renamed over name; after runs
    // on the commit thread once it is in place (may be empty).
    std::shared_ptr<Ticket> Add(std::shared_ptr<const RestoreFolder> folder, CStr temporary, CStr name,
                                std::function<void()> after);
    // Waits until the ticket's file is committed, removed or failed.
    Outcome Wait(const std::shared_ptr<Ticket>& ticket);
    // Commit threads alive (0 or 1).
    int ThreadCount() const;

private:
    struct Item {
        std::shared_ptr<const RestoreFolder> folder;
        CStr temporary;
        CStr name;
        std::function<void()> after;
        std::shared_ptr<Ticket> ticket;
        Outcome outcome;  // filled by the batch
    };

    void Worker();
    // Takes up to kBatch waiting items. REQUIRES lock_.
    std::vector<Item> TakeBatchLocked();
    // One round over batch and renamed_ (the rounds' thread, or the waiter
    // without one); returns the items done.
    std::vector<Item> Round(std::vector<Item>& batch);
    // Publishes the outcomes of items done. REQUIRES lock_.
    static void FinishLocked(std::vector<Item>& done);

    const std::function<bool()> cancelled_;
    mutable std::mutex lock_;          // everything below but renamed_, and every ticket
    std::condition_variable changed_;  // an item added, a batch done, or stopping
    std::deque<Item> queue_;           // added, not yet taken into a batch
    int waiting_ = 0;                  // callers in Wait
    bool stopping_ = false;            // destructor: what waits is removed
    bool started_ = false;             // a start of thread_ was tried
    bool threadEnded_ = false;         // thread_ failed: waiters run the rounds
    std::vector<Item> renamed_;        // renamed by the last round, not yet synced (the rounds' own)
    KThread thread_;                   // joined by the destructor
};
