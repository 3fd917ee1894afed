#pragma once
// kd::fuse: the FUSE mount of an online disk as a local directory tree.
//
// Mount and Unmount run on one thread at a time (the disk manager's
// drive-mapping thread); the process-wide mask and callback are set before
// mounting, without a lock.
// Failures: Mount throws KDException: 53 "xDriveMapFailed" for the mount
// point or a refused mount option, 54 "xDriveMapFailedKext" when libfuse
// refuses the mount.

class KelvorDiskAPI;

namespace kd::fuse {

// Mounts disk (the caller's; it must outlive the mount) at the first token of
// mountSpec; further tokens are libfuse options from an allow-list ("-o" with
// ro, rw, noatime, atime, attr_timeout=, entry_timeout=, negative_timeout=).
// The mount puts its own normalising wrapper (KelvorDiskNorm, NFC) over disk:
// hand it the plain disk, as a wrapped one pays the wrapper's extra look-ups
// twice. tempFolder holds the local copies of open files. allowOther lets
// other users in (with the kernel checking the stored owner and mode).
// *handle receives the mount; untouched on failure.
void Mount(const char* mountSpec, const char* tempFolder, KelvorDiskAPI* disk, void** handle, bool allowOther);

// Uploads what open files still hold, unmounts and destroys the mount;
// null does nothing.
void Unmount(void* handle);

// The mask cleared from the default modes (0777 directories, 0666 others); 022 at start.
void SetUmask(int mask);
int GetUmask();

// Called with the mount point when a mount's loop ends; affects later mounts.
void SetUnmountEvent(void (*callback)(const char* mountPoint));

}  // namespace kd::fuse
