#pragma once
// Names of the objects of the advanced format in a disk's folder (the folder
// prefix is the storage request's business):
//
//   root pointer       "0.dir"
//   directory pointer  parent/marker/dir/name[/attributes]
//   file pointer       parent/marker/file/name/size/blocksize[/attributes]
//   content object     FILES/marker/block
//
// parent is the containing directory's marker ("ROOT" at the root), name the
// last path component (plain, or AdvNameCipher's form), size signed 64-bit
// decimal, blocksize 32-bit decimal (this system writes 0: the content is the
// one content object of block 0), attributes the AdvAttributes form, present
// only when the attribute text is not empty. A directory's children are the
// pointers whose names begin with its marker and '/'. Longer names than
// kMaxAdvObjectName bytes are never written, so every listed pointer parses.
//
// Thread safety: stateless, any thread.
// Failures: 13 xInvalidFilename ("Object name too long: %s", "Invalid object
// name: %s", "Invalid attribute string: %s"), 122 xInvalidMarker.

#include <cstddef>
#include <cstdint>

#include "foundation/CStr.h"

class AdvNameCipher;

// Longest object name the format reads or writes, in bytes.
constexpr size_t kMaxAdvObjectName = 1023;
// The root directory's pointer object.
constexpr char kRootPointerName[] = "0.dir";
// First field of content object names.
constexpr char kContentFolder[] = "FILES";

// A parse's work buffer: a name and its NUL.
using AdvNameWorkBuffer = char[kMaxAdvObjectName + 1];

// The fields of a listed object name. The texts point into the work buffer
// of the parse and live as long as it does; none is null.
struct AdvObjectName {
    const char* parentMarker = "";  // "FILES" for a content object
    const char* marker = "";
    char* name = nullptr;  // as stored (encrypted names still encrypted); may be decrypted in place
    bool isDirectory = false;
    int64_t size = 0;
    int32_t number = 0;           // block size of a file pointer, block number of a content object
    const char* attributes = "";  // encoded attribute text, empty when absent
    size_t attributesLength = 0;  // its length
};

// Splits objectName into fields (copied into work). Returns 1 for a content
// object, 0 for a pointer. 13 "Object name too long: %s" beyond
// kMaxAdvObjectName bytes; 13 "Invalid object name: %s" when the parent
// marker or the marker is missing, a content object lacks its block number,
// a pointer its kind, a file pointer its size or block size, or a number is
// no decimal of its type. An empty name is accepted (the check repairs it).
// Any kind other than "dir" reads as a file. Allocates only to throw.
int ParseAdvObjectName(const char* objectName, AdvNameWorkBuffer& work, AdvObjectName& out);

// The pointer object name of an entry. name is plain (cipher null) or is
// encrypted under cipher with marker's vector; attributes is the entry's
// attribute text (empty: no attribute field). Refuses, before anything is
// written, whatever a listing could not read back the same: 13 "Invalid
// object name: %s" for an empty or '/'-holding marker, a parent marker
// "FILES" and a name holding '/'; 13 "Invalid attribute string: %s"
// for an attribute text with an odd number of NULs; 13 "Object name too
// long: %s" for a result beyond kMaxAdvObjectName bytes.
CStr GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory, int64_t size,
                   int32_t blockSize, const CStr& attributes, const AdvNameCipher* cipher);

// "FILES/<marker>/<n>"; 122 "Null marker in GetObjectNameForFile" for a null marker.
CStr GetObjectNameForFile(const char* marker, int n);
