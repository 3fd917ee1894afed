#pragma once

#include <string>

// A private directory under the system's temporary folder, removed with
// everything in it when the object goes. Throws std::runtime_error when it
// cannot be made.
class KDTestTempDir {
public:
    KDTestTempDir();
    ~KDTestTempDir();
    KDTestTempDir(const KDTestTempDir&) = delete;
    KDTestTempDir& operator=(const KDTestTempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;  // absolute, no trailing '/'
};
