#pragma once
// A private folder under the system's temporary folder for a benchmark's
// files, removed with everything in it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <string>

class BenchTempFolder {
public:
    BenchTempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kdbench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        path_ = pattern;
    }
    ~BenchTempFolder() { std::filesystem::remove_all(path_); }
    BenchTempFolder(const BenchTempFolder&) = delete;
    BenchTempFolder& operator=(const BenchTempFolder&) = delete;

    std::string File(const char* name) const { return path_ + "/" + name; }
    // The folder with a trailing "/".
    std::string Folder() const { return path_ + "/"; }

private:
    std::string path_;  // absolute, no trailing '/'
};
