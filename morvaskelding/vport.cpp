// The virtual serial port: a pseudo-terminal published under ttyName, and the watch of its opens and closes.
#include "vport.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port_events.h"
#include "state.h"

namespace {

void setActive(int value)
{
    active = value;
    uint64_t one = 1;
    if (write(activeEvent, &one, sizeof one) < 0)
        perror("write activeEvent");
}

} // namespace

int CanVport()
{
    memset(&ti, 0, sizeof ti);
    res = openpty(&fd, &sfd, nullptr, &ti, nullptr);
    if (res != 0) {
        fprintf(stderr, "Error: openpty %d\n", res);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fprintf(stderr, "Error: fcntl getfl %d\n", flags);
        return -1;
    }
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(sfd, F_SETFD, FD_CLOEXEC);
    const char *slave = ttyname(sfd);
    printf("New ptyname %s linked to %s\n", slave, ttyName);
    unlink(ttyName); // a link left behind by an earlier run
    res = symlink(slave, ttyName);
    if (res != 0) {
        fprintf(stderr, "Error: symlink %d\n", res);
        return -1;
    }
    res = chmod(slave, 0660);
    if (res != 0) {
        fprintf(stderr, "Error: chmod %d\n", res);
        return -1;
    }
    watch = inotify_add_watch(Inotify, ttyName, IN_OPEN | IN_CLOSE);
    return 0;
}

void CanVportClose()
{
    inotify_rm_watch(Inotify, watch);
    if (unlink(ttyName) == 0)
        printf("Unlink from %s\n", ttyName);
}

void *CanIxThread(void *)
{
    // Sleeps until an event or the stop request; stopEvent stays readable once written.
    pollfd waits[2] = {{Inotify, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    while (threadexitIx == 0) {
        poll(waits, 2, -1);
        ssize_t n = read(Inotify, ev_buf, sizeof ev_buf);
        if (n <= 0)
            continue;
        // Every event counts, in order: a client that closes and reopens between two reads
        // must leave the port active, one that opens and closes must leave it inactive.
        size_t pos = 0;
        while (uint32_t mask = nextPortEvent(ev_buf, static_cast<size_t>(n), pos, watch)) {
            if (mask & IN_OPEN) {
                printf("Port Open\n");
                setActive(1);
            } else if (mask & IN_CLOSE) {
                printf("Port Close \n");
                setActive(0);
            }
        }
    }
    return nullptr;
}
