/*
 * Forwards mounting and unmounting to kd::fuse with unchanged arguments, behind the replaceable
 * DriveMountLayer interface.
 */
#include "manager/DriveMountLayer.h"

#include "localaccess/KelvorFuse.h"

namespace {

class FuseMountLayer final : public DriveMountLayer {
public:
    void Mount(const char* mountText, const char* tempFolder, KelvorDiskAPI* disk, void** handle,
               bool allowOther) override {
        kd::fuse::Mount(mountText, tempFolder, disk, handle, allowOther);
    }
    void Unmount(void* handle) override { kd::fuse::Unmount(handle); }
};

}  // namespace

std::shared_ptr<DriveMountLayer> DriveMountLayer::Fuse() {
    // Built on the first call, which the language makes thread-safe; the static pointer keeps it
    // alive until the process exits.
    static const std::shared_ptr<DriveMountLayer> layer = std::make_shared<FuseMountLayer>();
    return layer;
}
