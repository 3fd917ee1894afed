/*
 * Starts a child with its stdin and stdout on pipes, reads its output against a deadline, then
 * ends and reaps it. Spawn sets pid_ and the two descriptors; ReadLine takes stdout through
 * buffered_, and WaitFor sets pid_ to -1 once the child is gone. Stop builds on WaitFor and turns
 * the stored status into an exit code. Run goes through the same steps on a temporary object, with
 * stderr merged into stdout.
 */
#include "tests/support/KDTestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/KDTestEventually.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The -1 makes a second call do nothing, so Stop can run again from the destructor without closing
// a number that now belongs to something else.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A pipe whose ends are closed on exec in the parent.
void MakePipe(int fds[2]) {
    // Without O_CLOEXEC another child could inherit the write end of this child's stdin, and
    // closing it here would no longer give end of file. The copies made by dup2 in Spawn do not
    // carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Inherited entries whose name is in extra are left out first, so an overridden name appears once,
// with the value from extra.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (extra.find(name) == extra.end()) out.push_back(entry);
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

// The pointers refer to the strings' own storage, so the vector passed in must stay alive and
// unchanged while they are used. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

KDTestProcess::KDTestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Spawn(argv, env, false);
}

KDTestProcess::~KDTestProcess() { Stop(); }

void KDTestProcess::Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          bool mergeStderr) {
    if (argv.empty()) throw std::runtime_error("KDTestProcess: empty command");
    int in[2], out[2];
    MakePipe(in);
    MakePipe(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);

    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(envStrings);
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held out[1] itself, reading stdout would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        pid_ = -1;
        // posix_spawnp returns the error number, so the text comes from rc and not from errno.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
}

std::string KDTestProcess::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before polling because one read may bring several lines: after
        // "a\nb\n" this call returns "a" and the next returns "b" without touching the pipe.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error("child process: no line on stdout in time");
        pollfd p{stdoutFd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the deadline check above, which throws.
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(stdoutFd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Text left without a final newline is not returned as a line; it goes into the
        // exception's message.
        if (got <= 0) throw std::runtime_error("child process ended its stdout: " + buffered_);
        buffered_.append(buf, static_cast<size_t>(got));
    }
}

bool KDTestProcess::WaitFor(std::chrono::milliseconds timeout) {
    return Eventually(
        [this] {
            if (pid_ < 0) return true;
            const pid_t r = waitpid(pid_, &status_, WNOHANG);
            // ECHILD means there is no such child left to wait for, so it counts as ended too;
            // status_ then keeps its earlier value.
            if (r == pid_ || (r < 0 && errno == ECHILD)) pid_ = -1;
            return pid_ < 0;
        },
        timeout);
}

int KDTestProcess::Stop(std::chrono::milliseconds grace) {
    CloseFd(stdinFd_);
    // Once the child is reaped pid_ is -1 and no signal is sent, since the kernel may have given
    // its number to another process.
    if (pid_ > 0 && !WaitFor(std::chrono::milliseconds(0))) {
        kill(pid_, SIGTERM);
        if (!WaitFor(grace)) {
            kill(pid_, SIGKILL);
            WaitFor(std::chrono::seconds(10));
        }
    }
    CloseFd(stdoutFd_);
    return ExitCode(status_);
}

KDTestProcess::Result KDTestProcess::Run(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         std::chrono::milliseconds timeout) {
    KDTestProcess p;
    p.Spawn(argv, env, true);
    // The command sees end of file on stdin at once, so one that reads its input does not wait for
    // it.
    CloseFd(p.stdinFd_);
    Result result;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd pfd{p.stdoutFd_, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(p.stdoutFd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer closed: the command (and its children) let go
        result.output.append(buf, static_cast<size_t>(got));
    }
    if (!result.timedOut) {
        // End of output does not mean that the process has exited, so the exit gets what remains
        // of the same deadline, but not less than zero.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        result.timedOut = !p.WaitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    result.exitCode = p.Stop(std::chrono::milliseconds(0));
    return result;
}
