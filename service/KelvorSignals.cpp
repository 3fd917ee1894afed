// Signal handling: a stop signal is only recorded and the loop's semaphore
// posted; everything else happens on the main thread.
#include <cerrno>
#include <csignal>

#include "service/KelvorStartup.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void StopOnSignal(int signal) {
    const int saved = errno;
    stopSignal = signal;
    KelvorSignalSemaphore().Post();
    errno = saved;
}

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

KDLoopSemaphore& KelvorSignalSemaphore() {
    // Never destroyed: a late signal may still post it during exit.
    static KDLoopSemaphore* semaphore = new KDLoopSemaphore();
    return *semaphore;
}

void KelvorInstallSignalHandlers() {
    KelvorSignalSemaphore();
    Install(SIGPIPE, SIG_IGN);
    Install(SIGURG, SIG_IGN);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) Install(signal, StopOnSignal);
}

int KelvorStopSignal() { return stopSignal; }
