// Known leaks of the libraries under test, for LeakSanitizer runs.
//
// minizip 1.1 allocates an entry's central header in zipOpenNewFileInZip4_64
// before writing the local header and does not free it when that write fails
// (a full disk); the handle then no longer knows of it. 88 bytes per failed
// entry, only on a failing disk.
extern "C" const char* __lsan_default_suppressions() { return "leak:zipOpenNewFileInZip4_64\n"; }
