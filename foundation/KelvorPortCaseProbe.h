#pragma once
// Platform layer: whether a directory tells names apart by letter case.
//
// The probe creates one hidden probe file with a lower/upper-case mix in its
// name and looks up the same name with the case of its letters swapped: on a
// case-insensitive file system both names reach the same file. The probe file
// is removed again; a directory that takes no new file counts as not
// case-sensitive. Answers are cached per directory text (byte-wise) for the life
// of the process.
// Thread safety: any thread may probe; the cache has its own lock (two threads
// probing one new directory may both run the probe).

// True when the directory is case-sensitive.
bool IsDirectoryCaseSensitive(const char* directory);
