#pragma once
// A scripted bucket for the file and directory caches: current tags per path,
// directory contents, failures to throw and calls held as on a slow network,
// with every call counted.
// Thread safety: every call may come from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diskcore/DirectoryList.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/KDException.h"

class FakeDirectoryProvider : public IDirectoryProvider {
public:
    struct Item {
        std::string name;
        bool isDirectory = false;
        int64_t size = 0;
    };

    // The object at path now has tag etag (a directory: also these entries).
    void SetObject(const std::string& path, const std::string& etag) {
        std::lock_guard<std::mutex> lock(m_);
        tags_[path] = etag;
    }
    // The object's modification time, handed out by CheckPathModified.
    void SetModified(const std::string& path, int64_t time) {
        std::lock_guard<std::mutex> lock(m_);
        modified_[path] = time;
    }
    void SetDirectory(const std::string& path, const std::string& etag, std::vector<Item> items = {}) {
        std::lock_guard<std::mutex> lock(m_);
        tags_[path] = etag;
        directories_[path] = std::move(items);
    }
    void Remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        tags_.erase(path);
        directories_.erase(path);
    }
    // Listings of the directory are handed over as needing a write-back.
    void SetListingDirty(bool dirty) { listingDirty_ = dirty; }
    // Thrown by the next calls of each kind until cleared.
    void FailChecks(std::optional<KDExceptionCode> code) { Store(checkFailure_, code); }
    void FailFlushes(std::function<std::optional<KDExceptionCode>(const std::string& path)> rule) {
        std::lock_guard<std::mutex> lock(m_);
        flushRule_ = std::move(rule);
    }

    // The next CheckPathModified (Check) or FlushDirtyDirectory (Flush) of path
    // waits inside the call, as on a slow network, until ReleaseHeld.
    enum class Call { Check, Flush };
    void HoldNext(Call call, const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        hold_ = Hold{call, path, false, false};
    }
    // Waits until the held call has begun (at most 30 s of real time); false on time-out.
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_);
        return held_.wait_for(lock, std::chrono::seconds(30), [this] { return hold_ && hold_->waiting; });
    }
    void ReleaseHeld() {
        std::lock_guard<std::mutex> lock(m_);
        if (hold_) hold_->released = true;
        held_.notify_all();
    }

    // Called at the start of every listing, on the caller's thread (a format
    // drops the cached listing from there).
    void OnListing(std::function<void(const char* path)> hook) {
        std::lock_guard<std::mutex> lock(m_);
        onListing_ = std::move(hook);
    }

    std::vector<std::string> Flushed() {
        std::lock_guard<std::mutex> lock(m_);
        return flushed_;
    }

    std::atomic<int> checks{0};
    std::atomic<int> listings{0};
    std::atomic<int> flushAttempts{0};

    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override {
        ++listings;
        std::function<void(const char*)> hook;
        {
            std::lock_guard<std::mutex> lock(m_);
            hook = onListing_;
        }
        if (hook) hook(path);
        std::lock_guard<std::mutex> lock(m_);
        auto found = directories_.find(path);
        if (found == directories_.end()) return nullptr;
        auto* list = new DirectoryList;
        for (const Item& item : found->second) {
            const std::string full = std::string(path) + "/" + item.name;
            list->AddEntry(full.c_str(), item.isDirectory, item.size, 1000, 4096, false);
        }
        etag = tags_[path].c_str();
        dirty = listingDirty_;
        return list;
    }

    bool CheckPathModified(const char* path, bool, CStr& etag, int64_t* lastModified) override {
        ++checks;
        WaitIfHeld(Call::Check, path);
        std::optional<KDExceptionCode> failure;
        {
            std::lock_guard<std::mutex> lock(m_);
            failure = checkFailure_;
        }
        if (failure) Throw(*failure);
        std::lock_guard<std::mutex> lock(m_);
        auto found = tags_.find(path);
        if (found == tags_.end()) return true;
        if (auto time = modified_.find(path); lastModified != nullptr && time != modified_.end())
            *lastModified = time->second;
        if (etag == found->second.c_str()) return false;
        etag = found->second.c_str();
        return true;
    }

    void FlushDirtyDirectory(const char* path, CStr& etag) override {
        ++flushAttempts;
        WaitIfHeld(Call::Flush, path);
        std::function<std::optional<KDExceptionCode>(const std::string&)> rule;
        {
            std::lock_guard<std::mutex> lock(m_);
            rule = flushRule_;
        }
        if (rule) {
            if (auto code = rule(path)) Throw(*code);
        }
        std::lock_guard<std::mutex> lock(m_);
        const std::string tag = "flushed-" + std::to_string(++flushCount_);
        tags_[path] = tag;
        etag = tag.c_str();
        flushed_.push_back(path);
    }

private:
    struct Hold {
        Call call;
        std::string path;
        bool waiting;   // the call has begun and waits
        bool released;  // ReleaseHeld ran
    };

    void WaitIfHeld(Call call, const char* path) {
        std::unique_lock<std::mutex> lock(m_);
        if (!hold_ || hold_->call != call || hold_->path != path || hold_->waiting) return;
        hold_->waiting = true;
        held_.notify_all();
        held_.wait(lock, [this] { return hold_->released; });
        hold_.reset();
    }

    static void Throw(KDExceptionCode code) {
        throw KDException(code, __FILE__, __LINE__, "", KDExceptionCodeName(code),
                          static_cast<const KDException*>(nullptr), "scripted failure");
    }
    void Store(std::optional<KDExceptionCode>& slot, std::optional<KDExceptionCode> value) {
        std::lock_guard<std::mutex> lock(m_);
        slot = value;
    }

    std::mutex m_;                                                                 // guards the fields below
    std::map<std::string, std::string> tags_;                                      // current tag per existing path
    std::map<std::string, std::vector<Item>> directories_;                         // contents per existing directory
    std::map<std::string, int64_t> modified_;                                      // object times, where set
    std::optional<KDExceptionCode> checkFailure_;                                  // thrown by CheckPathModified
    std::function<std::optional<KDExceptionCode>(const std::string&)> flushRule_;  // failure per flushed path
    std::function<void(const char*)> onListing_;                                   // called before each listing
    std::vector<std::string> flushed_;                                             // paths written, in order
    int flushCount_ = 0;                                                           // numbers the new tags
    std::atomic<bool> listingDirty_{false};                                        // the dirty answer of listings
    std::optional<Hold> hold_;                                                     // the call to hold, if any
    std::condition_variable held_;  // signalled when the held call begins or is released
};
