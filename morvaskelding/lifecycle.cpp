// The bridge's life after start-up: the SIGINT handler, the main thread's wait and the shutdown sequence.
#include "lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "state.h"
#include "vport.h"

// Async-signal-safe: the shutdown sequence itself runs on the main thread once the wait ends.
// Neither write can be helped if it fails; without wakeEvent the wait ends at its next 3-second step.
void cleanup_handler(int signo)
{
    if (signo != SIGINT)
        return;
    int savedErrno = errno;
    static const char text[] = "Received SIGINT\n";
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text, sizeof text - 1);
    running = 0;
    uint64_t one = 1;
    written = write(wakeEvent, &one, sizeof one);
    errno = savedErrno;
}

bool armSigint()
{
    wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeEvent < 0)
        perror("eventfd");
    struct sigaction sa{};
    sa.sa_handler = cleanup_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // the wait's poll still returns early; other calls carry on
    // Set before the handler is armed: a SIGINT right after must find it 1 to clear.
    running = 1;
    if (sigaction(SIGINT, &sa, nullptr) != 0) {
        running = 0;
        fputs("Can't catch SIGINT\n", stderr);
        return false;
    }
    return true;
}

void waitWhileRunning()
{
    pollfd wakeUp{wakeEvent, POLLIN, 0};
    while (running != 0)
        poll(&wakeUp, 1, 3000);
}

void CanSockClose()
{
    threadexitIx = 1;
    threadexit = 1;
    threadexitTx = 1;
    uint64_t one = 1;
    if (stopEvent >= 0 && write(stopEvent, &one, sizeof one) < 0)
        perror("write stopEvent");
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
