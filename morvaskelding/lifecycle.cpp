// The bridge's life after start-up: the signal handlers, the main thread's wait and the shutdown sequence.
#include "lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "counters.h"
#include "notify.h"
#include "output.h"
#include "state.h"
#include "vport.h"

// Async-signal-safe: the message and the shutdown sequence come from the main thread once its
// wait ends, since output may block. Without wakeEvent the wait ends at its next step.
void cleanup_handler(int signo)
{
    if (signo != SIGINT && signo != SIGTERM && signo != SIGHUP)
        return;
    int savedErrno = errno;
    if (running != 0)
        endSignal = signo; // the first one ends the bridge and is named
    running = 0;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeEvent, &one, sizeof one);
    errno = savedErrno;
}

void counters_handler(int)
{
    int savedErrno = errno;
    countersAsked = 1;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeEvent, &one, sizeof one);
    errno = savedErrno;
}

bool armSignals()
{
    // A reader of standard output that went away (a pipe into head, a log reader restarted)
    // makes a write fail with EPIPE, and that line is dropped; the bridge goes on.
    signal(SIGPIPE, SIG_IGN);
    wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeEvent < 0)
        perror("eventfd");
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the wait's poll still returns early; other calls carry on
    sa.sa_handler = counters_handler;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        perror("sigaction SIGUSR1");
    sa.sa_handler = cleanup_handler;
    // Set before the handler is armed: a SIGINT right after must find it 1 to clear.
    running = 1;
    if (sigaction(SIGINT, &sa, nullptr) != 0) {
        running = 0;
        fputs("Can't catch SIGINT\n", stderr);
        return false;
    }
    // SIGTERM (kill, timeout, a container or service stopped) and SIGHUP (the terminal closed)
    // end the bridge as SIGINT does: its link is withdrawn either way. A SIGHUP ignored from the
    // start (nohup) stays ignored.
    for (int signo : {SIGTERM, SIGHUP}) {
        struct sigaction before{};
        if (signo == SIGHUP && sigaction(SIGHUP, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signo, &sa, nullptr) != 0)
            perror(signo == SIGTERM ? "sigaction SIGTERM" : "sigaction SIGHUP");
    }
    return true;
}

void printCounters()
{
    char line[512];
    countersLine(counters, ttyName, line, sizeof line);
    say(STDERR_FILENO, "%s", line);
}

namespace {

// How soon READY=1 is sent again while the service manager's queue is full.
constexpr int notifyRetryMs = 200;

} // namespace

void waitWhileRunning(bool notifyPending)
{
    pollfd wakeUp{wakeEvent, POLLIN, 0};
    while (running != 0) {
        if (poll(&wakeUp, 1, notifyPending ? notifyRetryMs : 3000) > 0) {
            uint64_t wakes;
            [[maybe_unused]] ssize_t drained = read(wakeEvent, &wakes, sizeof wakes);
        }
        if (countersAsked) {
            countersAsked = 0;
            printCounters();
        }
        if (notifyPending && running != 0)
            notifyPending = notifyReady() == 1;
    }
    say(STDOUT_FILENO, "Received %s\n", endSignal == SIGTERM ? "SIGTERM" : endSignal == SIGHUP ? "SIGHUP" : "SIGINT");
}

void CanSockClose()
{
    threadexitIx = 1;
    threadexit = 1;
    threadexitTx = 1;
    uint64_t one = 1;
    if (stopEvent >= 0 && write(stopEvent, &one, sizeof one) < 0)
        sayError("write stopEvent", errno);
    CanVportClose();
    if (RxStarted)
        pthread_join(RxTh, nullptr);
    if (TxStarted)
        pthread_join(TxTh, nullptr);
    if (IxStarted)
        pthread_join(IxTh, nullptr);
    // Closed only once no thread reads or writes it: a close under a pending read neither wakes
    // the read nor keeps the number from going to the next descriptor opened.
    if (sock >= 0)
        close(sock);
}
