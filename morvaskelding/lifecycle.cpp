// The bridge's life after start-up: the signal handlers, the main thread's wait and the shutdown sequence.
#include "lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "counters.h"
#include "notify.h"
#include "output.h"
#include "state.h"
#include "vport.h"

// Runs only inside the main thread's wait (every other thread and moment has the signal
// blocked), which then returns; the message and the shutdown sequence come from there.
void cleanup_handler(int signo)
{
    if (signo != SIGINT && signo != SIGTERM && signo != SIGHUP)
        return;
    if (running != 0)
        endSignal = signo; // the first one ends the bridge and is named
    running = 0;
}

void counters_handler(int)
{
    countersAsked = 1;
}

bool armSignals()
{
    // A reader of standard output that went away (a pipe into head, a log reader restarted)
    // makes a write fail with EPIPE, and that line is dropped; the bridge goes on.
    signal(SIGPIPE, SIG_IGN);
    // The handled signals are blocked from here on, in the workers too (they inherit the mask),
    // and taken only inside the main thread's wait: one cannot fall between the wait's look at
    // running and its sleep, nor interrupt anything else.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&handled, signo);
    pthread_sigmask(SIG_BLOCK, &handled, &waitMask);
    // The wait lets them through whatever mask the parent handed on: a bridge started with SIGTERM
    // blocked would otherwise outlive every stop but SIGKILL, and leave its link.
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigdelset(&waitMask, signo);
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the wait's ppoll still returns early
    sa.sa_handler = counters_handler;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        perror("sigaction SIGUSR1");
    sa.sa_handler = cleanup_handler;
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
    countersLine(counters, sendTold.load(std::memory_order_relaxed), ttyName, line, sizeof line);
    say(STDERR_FILENO, "%s", line);
}

namespace {

// How soon READY=1 is sent again while the service manager's queue is full.
constexpr int notifyRetryMs = 200;

} // namespace

void waitWhileRunning(bool notifyPending)
{
    const timespec retry{0, notifyRetryMs * 1000000L};
    while (running != 0) {
        // Sleeps until a handled signal (or the next READY=1 try): nothing wakes an idle bridge.
        ppoll(nullptr, 0, notifyPending ? &retry : nullptr, &waitMask);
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
    // The watch thread ends before the link goes: one that had just read a link event could
    // otherwise take the bridge's own removal for someone else's and put the link back.
    if (IxStarted)
        pthread_join(IxTh, nullptr);
    CanVportClose();
    if (RxStarted)
        pthread_join(RxTh, nullptr);
    if (TxStarted)
        pthread_join(TxTh, nullptr);
    // Closed only once no thread reads or writes it: a close under a pending read neither wakes
    // the read nor keeps the number from going to the next descriptor opened.
    if (sock >= 0)
        close(sock);
}
