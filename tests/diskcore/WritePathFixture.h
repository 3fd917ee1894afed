#pragma once
// The disk base fixture with what tests of changes need: writing text
// files, the store dated by the fixture's clock, and a recorder of the
// change notices the disk posts.

#include <mutex>
#include <string>
#include <vector>

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileChangeEvent.h"
#include "foundation/IObserver.h"
#include "tests/diskcore/DiskBaseFixture.h"

// Every notice a disk posted, in order.
class NoticeRecorder : public IObserver<FileChangeEvent, int> {
public:
    struct Notice {
        std::string path;
        int entity = 0;
        int operation = 0;
        std::string sourcePath;
        bool operator==(const Notice&) const = default;
    };
    void OnEvent(int, FileChangeEvent* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        notices_.push_back({event->path.GetString(), event->entity, event->operation, event->sourcePath.GetString()});
        delete event;
    }
    std::vector<Notice> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(notices_, {});
    }

private:
    std::mutex lock_;
    std::vector<Notice> notices_;
};

inline std::ostream& operator<<(std::ostream& out, const NoticeRecorder::Notice& n) {
    return out << "{" << n.path << " " << n.entity << " " << n.operation << " " << n.sourcePath << "}";
}

// A text handed to WriteFile.
struct TextSource {
    std::string text;
    size_t at = 0;
};

inline bool ReadText(char* buffer, int* length, int maximum, void* user) {
    auto* source = static_cast<TextSource*>(user);
    const size_t n = std::min(size_t(maximum), source->text.size() - source->at);
    memcpy(buffer, source->text.data() + source->at, n);
    source->at += n;
    *length = int(n);
    return n > 0;
}

class WritePathFixture : public DiskBaseFixture {
protected:
    WritePathFixture() { store.SetClock(clock); }
    // Changes leave dirty listings, which shutdown writes back and then
    // waits a while for: let that wait cost no time.
    ~WritePathFixture() override {
        if (!disk) return;
        disk->RemoveObserver(&notices);
        clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
        disk.reset();
    }

    TestFormatDisk& Watched() {
        TestFormatDisk& d = Disk();
        d.AddObserver(&notices, 0);
        return d;
    }

    void Put(const char* path, const std::string& text, int logId = 0, BackupJobConfig* job = nullptr,
             bool noCache = false) {
        TextSource source{text};
        Disk().WriteFile(path, int64_t(text.size()), ReadText, &source, noCache, false, nullptr, nullptr, nullptr,
                         logId, job);
    }

    // The store's object names, sorted.
    std::vector<std::string> Objects(const std::string& prefix = "") {
        std::vector<std::string> names;
        auto list = store.GetObjectList(prefix.c_str(), nullptr, 0, nullptr);
        for (KelvorListWalker walk(*list); KFoundFile* file = walk.Current(); walk.Advance())
            names.push_back(file->fileName);
        return names;
    }

    // Rows of one type in the cache database.
    size_t Rows(CacheEntryType type) {
        auto list = OwnCacheEntryList(Disk().GetCacheDB(), Disk().GetCacheDB()->GetCacheEntriesByType(type));
        return list ? size_t(list->Count()) : 0;
    }

    NoticeRecorder notices;
};
