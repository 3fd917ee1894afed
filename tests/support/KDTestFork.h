#pragma once
// A forked copy of the test process running one body, for tests that need a
// second process (file locks are per process). The child's exit code is the
// body's result; a child still running after the limit is killed by SIGALRM.
// Header only; the standard library and POSIX underneath.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

class KDTestFork {
public:
    explicit KDTestFork(const std::function<int()>& body, unsigned limitSeconds = 30) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            alarm(limitSeconds);
            int code = 250;
            try {
                code = body();
            } catch (...) {
            }
            _exit(code);
        }
    }
    ~KDTestFork() { Wait(); }
    KDTestFork(const KDTestFork&) = delete;
    KDTestFork& operator=(const KDTestFork&) = delete;

    // The exit code, or 200 + the signal that ended the child; waits once.
    int Wait() {
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, 0) == pid_)
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            pid_ = 0;
        }
        return code_;
    }

private:
    pid_t pid_ = 0;  // the child until it has been waited for
    int code_ = -1;  // its exit code once known
};
