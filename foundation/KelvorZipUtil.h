#pragma once
// A zip archive holding one file (backup reports upload their log this way).
//
// Thread safety: stateless, any thread.
// Failures: xFileOpenFailed (15) when the archive cannot be created ("Error
// creating compressed %s: %s") or the source cannot be opened ("Error opening
// %s"); xFileWriteFailed (16) when compressing fails ("Error compressing %s:
// %d" with minizip's code); xFileReadFailed (77) when reading the source
// fails ("Error reading %s"). After any failure no archive is left at zipPath.

// Creates zipPath (replacing a file of that name) with one entry entryName
// holding the content of sourcePath, deflated at level 9, with the archive
// comment "No Comment". Returns the result of closing the archive (0 when all
// went well). displayName names the file in error messages.
int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath, const char* displayName);
