#pragma once
// UniqueFd: the one owner of a POSIX file descriptor; closes it when destroyed,
// through the file seam (FileSystemCalls). Move-only. Thread safety: one thread
// at a time.

#include <utility>

#include "foundation/FileSystemCalls.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives up ownership without closing.
    int Release() { return std::exchange(m_fd, -1); }
    // Closes the current descriptor and owns fd instead.
    void Reset(int fd = -1) {
        if (m_fd >= 0) FileSystemCalls::Current().Close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports the result (0, or -1 with errno): a file whose
    // writes must be complete checks its close. Owns nothing afterwards.
    int Close() { return FileSystemCalls::Current().Close(std::exchange(m_fd, -1)); }

private:
    int m_fd = -1;  // the owned descriptor, or -1
};
