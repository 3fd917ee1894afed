/*
 * Makes a uniquely named directory by letting mkdtemp replace the X's of the pattern in place; the
 * destructor discards removal errors instead of throwing.
 */
#include "tests/support/KDTestTempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

KDTestTempDir::KDTestTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kdtest-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

KDTestTempDir::~KDTestTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
