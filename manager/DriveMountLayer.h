#pragma once
// DriveMountLayer: how the drive mapping mounts and unmounts an online disk.
// The real one is kd::fuse (localaccess/KelvorFuse.h); tests hand in a
// scripted one whose mounts succeed, fail or hang.
//
// Thread safety: called on the drive-mapping worker only (and by a bucket
// manager's shut-down for a mount whose unmap job never ran).
// Failures: KDException, as kd::fuse::Mount and kd::fuse::Unmount.

#include <memory>

class KelvorDiskAPI;

class DriveMountLayer {
public:
    virtual ~DriveMountLayer() = default;
    // Mounts disk at the first token of mountText; *handle receives the mount
    // and stays untouched on failure.
    virtual void Mount(const char* mountText, const char* tempFolder, KelvorDiskAPI* disk, void** handle,
                       bool allowOther) = 0;
    // Unmounts and destroys the mount; null does nothing.
    virtual void Unmount(void* handle) = 0;

    // The FUSE layer; shared by every user.
    static std::shared_ptr<DriveMountLayer> Fuse();
};
