#pragma once
// A mount layer for the manager suites: records each mount and unmount (and
// the test's own notes) in order; mounts of the text in `failing` throw 53,
// and `beforeMount` (when set) runs first in every mount.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "manager/DriveMountLayer.h"

// Records each mount and unmount; mounts of a text in failing throw 53.
class ScriptedMounts : public DriveMountLayer {
public:
    void Mount(const char* mountText, const char*, KelvorDiskAPI*, void** handle, bool) override {
        if (beforeMount) beforeMount();
        std::lock_guard<std::mutex> guard(lock_);
        if (failing == mountText) KD_THROW_MSG(xDriveMapFailed, "scripted mount failure");
        journal_.push_back(std::string("mount ") + mountText);
        *handle = this;
    }
    void Unmount(void* handle) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (handle != nullptr) journal_.push_back("unmount");
    }
    void Note(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        journal_.push_back(line);
    }
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> guard(lock_);
        return journal_;
    }
    std::string failing;
    std::function<void()> beforeMount;  // set while no mount runs

private:
    std::mutex lock_;
    std::vector<std::string> journal_;
};
