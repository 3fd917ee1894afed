/*
 * Runs jobs on worker threads while their finish steps run on the submitting thread in submission
 * order. Submit puts a task on two queues: queue_, from which a worker takes it under lock_, and
 * order_, which only the caller's thread touches and so needs no lock. A worker marks the task
 * done, and FinishOldest takes it off order_ and runs its finish step.
 */
#include "blockbackup/RestoreWriters.h"

#include <utility>

RestoreWriters::RestoreWriters(int threads) : threadsWanted_(threads) {}

RestoreWriters::~RestoreWriters() {
    std::vector<KThread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // Taken out under the lock but joined outside it, since a worker needs lock_ to record its
        // result and leave.
        threads.swap(threads_);
        changed_.notify_all();
    }
    for (KThread& thread : threads) thread.Join();
}

int RestoreWriters::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(threads_.size());
}

void RestoreWriters::Submit(Job job, Finish finish) {
    while (order_.size() >= kOutstanding) FinishOldest(true);
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    task->finish = std::move(finish);
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Tried again at each Submit while no thread exists. If starting one throws midway, those
        // already started stay and serve the queue.
        if (threads_.empty() && threadsWanted_ > 0) {
            try {
                for (int i = 0; i < threadsWanted_; ++i) threads_.emplace_back("RestoreWriters", [this] { Worker(); });
            } catch (const KDException&) {
                // Fewer threads only write more slowly; with none the
                // caller writes each entry itself.
            }
        }
        if (!threads_.empty()) {
            queue_.push_back(task);
            queued = true;
            // One wake-up is enough: the caller is here, so only idle workers can be waiting on
            // changed_.
            changed_.notify_one();
        }
    }
    order_.push_back(task);
    if (queued) return;
    try {
        task->job();
    } catch (...) {
        task->failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        task->done = true;
    }
    FinishReady();
}

void RestoreWriters::FinishReady() {
    while (!order_.empty() && FinishOldest(false)) {
    }
}

void RestoreWriters::FinishOne() {
    if (!order_.empty()) FinishOldest(true);
}

void RestoreWriters::Drain() {
    while (!order_.empty()) FinishOldest(true);
}

void RestoreWriters::DrainQuietly() noexcept {
    while (!order_.empty()) {
        try {
            FinishOldest(true);
        } catch (...) {
            // The run already ends with another failure.
        }
    }
}

bool RestoreWriters::FinishOldest(bool wait) {
    std::shared_ptr<Task> task = order_.front();
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (!task->done && !wait) return false;
        changed_.wait(lock, [&] { return task->done; });
    }
    // Off the queue before the finish step runs, so a step that throws is not run a second time by
    // the next call.
    order_.pop_front();
    // Frees what the job captured before the finish step runs.
    task->job = nullptr;
    task->finish(task->failure);
    return true;
}

void RestoreWriters::Worker() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left to run
        std::shared_ptr<Task> task = queue_.front();
        queue_.pop_front();
        ++running_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            task->job();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --running_;
        task->failure = failure;
        task->done = true;
        // Workers and the caller wait on the same condition, so waking just one could rouse an
        // idle worker and leave the caller asleep.
        changed_.notify_all();
    }
}
