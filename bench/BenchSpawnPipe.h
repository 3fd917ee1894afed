#pragma once
// Runs a command of the benchmarks (no shell) with its standard output into
// a pipe that is read to the end; each piece read goes to onData. True when
// the command started and exited with status 0. Header only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

inline bool RunIntoPipe(std::vector<std::string> args, const std::function<void(const char*, size_t)>& onData) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::vector<char> buffer(1 << 20);
    ssize_t got;
    while (spawned == 0 && (got = read(pipeFds[0], buffer.data(), buffer.size())) > 0)
        onData(buffer.data(), static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
