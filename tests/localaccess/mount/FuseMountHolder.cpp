// Mounts an empty memory disk at argv[1], prints "mounted" and waits to be
// killed: a SIGKILL leaves the mount without its process.
#include <unistd.h>

#include <cstdio>

#include "foundation/KDException.h"
#include "localaccess/KelvorFuse.h"
#include "tests/support/disk/MemoryDisk.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MOUNTPOINT CACHEDIR\n", argv[0]);
        return 2;
    }
    MemoryDisk disk;
    disk.AddFile("/held", "held");
    void* handle = nullptr;
    try {
        kd::fuse::Mount(argv[1], argv[2], &disk, &handle, false);
    } catch (const KDException& e) {
        fprintf(stderr, "mount failed: %d %s\n", e.code, e.message.GetString());
        return 1;
    }
    printf("mounted\n");
    fflush(stdout);
    for (;;) pause();
}
