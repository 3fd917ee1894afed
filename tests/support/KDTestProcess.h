#pragma once
// A child process for the tests, started without a shell (posix_spawn).
// The child's stdin is a pipe held open by this object (closing it tells a
// stand-in run with --exit-on-stdin-eof to end); its stdout is a pipe read
// with ReadLine; its stderr goes to the test's own stderr.
// Destruction stops the child (SIGTERM, then SIGKILL after a grace period)
// and reaps it. Not thread-safe: one owner drives it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class KDTestProcess {
public:
    struct Result {
        int exitCode = -1;   // exit status, or 128 + signal
        std::string output;  // stdout and stderr together
        bool timedOut = false;
    };

    // Starts argv[0] (looked up on PATH when it has no '/') with the current
    // environment plus `env`. Throws std::runtime_error when it cannot start.
    KDTestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~KDTestProcess();
    KDTestProcess(const KDTestProcess&) = delete;
    KDTestProcess& operator=(const KDTestProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // One line of the child's stdout, without its newline. Throws
    // std::runtime_error on time-out or when stdout ends first.
    std::string ReadLine(std::chrono::milliseconds timeout);

    // Ends the child: closes its stdin, SIGTERM, SIGKILL after `grace`.
    // Returns its exit code (as Result::exitCode). Safe to call twice.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Runs a command to its end, collecting stdout and stderr; kills it after
    // `timeout`. Throws std::runtime_error only when it cannot start.
    static Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    KDTestProcess() = default;
    void Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool mergeStderr);
    // Waits up to `timeout` for the child to end; true when it did.
    bool WaitFor(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;        // the child, -1 once reaped
    int status_ = 0;        // its wait status once reaped
    int stdinFd_ = -1;      // write end of the child's stdin
    int stdoutFd_ = -1;     // read end of the child's stdout
    std::string buffered_;  // stdout read but not yet returned by ReadLine
};
