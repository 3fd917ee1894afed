/*
 * Runs a command line through the shell as a child process and waits until it ends.
 * ExecuteScriptUTF8 builds the argument list, SpawnAttributes gives the child a clean signal
 * state, and the caller receives the raw wait status, or -1 when the child could not be started or
 * waited for.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "foundation/KelvorPortScript.h"

extern char** environ;

namespace {

constexpr char kShell[] = "/bin/sh";

// Spawn attributes: the child starts with no blocked signals and the common
// signals at their defaults, whatever the service itself ignores.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&m_attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&m_attr, &none);
        posix_spawnattr_setsigdefault(&m_attr, &defaults);
        // posix_spawn ignores the mask and the default set above unless these flags select them.
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* Get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;  // the attributes
};

}  // namespace

int ExecuteScriptUTF8(const char* commandLine) { return ExecuteScriptUTF8(commandLine, {}); }

int ExecuteScriptUTF8(const char* commandLine, const std::vector<CStr>& arguments) {
    if (!commandLine) return -1;
    // The second "sh" becomes $0, so the caller's arguments start at $1. For "a" and "b" the list
    // is sh, -c, the command line, sh, a, b and the closing null.
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commandLine),
                               const_cast<char*>("sh")};
    // The list borrows the strings' own memory, so the arguments must stay alive until the spawn
    // returns.
    for (const CStr& argument : arguments) argv.push_back(const_cast<char*>(argument.GetString()));
    argv.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t child = 0;
    if (posix_spawn(&child, kShell, nullptr, attributes.Get(), argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR starts it again.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // The status is still encoded: a script that exits with 3 gives 768, and WEXITSTATUS turns
    // that back into 3.
    return status;
}
