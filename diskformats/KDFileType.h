#pragma once
// What an object of the simple layouts (legacy and compatible) stands for.
// The numbers are the older clients' and are never renumbered.

#include <cstdint>

enum KDFileType : int32_t {
    KDFileTypeDirectory = 0,            // a directory's own object
    KDFileTypeFile = 1,                 // a file's content object
    KDFileTypeFileAttributes = 2,       // the attribute object of a file
    KDFileTypeDirectoryAttributes = 3,  // the attribute object of a directory
};
