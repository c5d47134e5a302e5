// The virtual serial port: a pseudo-terminal published under ttyName, and the watch of its opens and closes.
#include "vport.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"
#include "port_events.h"
#include "state.h"

namespace {

// The step's own line with the call's result, then what failed, on which path, and why.
int stepFailed(const char *step, int result, const char *path)
{
    int err = errno;
    fprintf(stderr, "Error: %s %d\n", step, result);
    fprintf(stderr, "%s %s: %s\n", step, path, strerror(err));
    return -1;
}

// "name (uid N)", or "uid N" for a user without a name.
void describeUser(uid_t uid, char *out, size_t size)
{
    const passwd *pw = getpwuid(uid);
    if (pw)
        snprintf(out, size, "%s (uid %u)", pw->pw_name, static_cast<unsigned>(uid));
    else
        snprintf(out, size, "uid %u", static_cast<unsigned>(uid));
}

// What stands at ttyName from an earlier run must go. In a sticky /tmp only its owner may
// remove it, so a link left by a bridge that ran as another user stays: say whose it is.
void removeStale()
{
    if (unlink(ttyName) == 0 || errno == ENOENT)
        return;
    int err = errno;
    struct stat st;
    if (lstat(ttyName, &st) == 0 && st.st_uid != geteuid()) {
        char owner[64], self[64];
        describeUser(st.st_uid, owner, sizeof owner);
        describeUser(geteuid(), self, sizeof self);
        fprintf(stderr, "unlink %s: %s; it belongs to %s, the bridge runs as %s\n", ttyName, strerror(err), owner, self);
    } else {
        fprintf(stderr, "unlink %s: %s\n", ttyName, strerror(err));
    }
}

// The link's name within its directory.
const char *linkName()
{
    return strrchr(ttyName, '/') + 1;
}

void signalOpen()
{
    uint64_t one = 1;
    if (write(activeEvent, &one, sizeof one) < 0)
        sayError("write activeEvent", errno);
}

} // namespace

int CanVport()
{
    memset(&ti, 0, sizeof ti);
    res = openpty(&fd, &sfd, nullptr, &ti, nullptr);
    if (res != 0)
        return stepFailed("openpty", res, "/dev/ptmx");
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fprintf(stderr, "Error: fcntl getfl %d\n", flags);
        return -1;
    }
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(sfd, F_SETFD, FD_CLOEXEC);
    char *slave = ptyPath;
    snprintf(slave, sizeof ptyPath, "%s", ttyname(sfd));
    say(STDOUT_FILENO, "New ptyname %s linked to %s\n", slave, ttyName);
    res = chmod(slave, 0660);
    if (res != 0)
        return stepFailed("chmod", res, slave);
    // The bridge keeps no descriptor of the slave, so the master reports a hang-up exactly
    // while no client has the port open; the pty and its attributes live on with the master.
    // Closed before the watch exists, so the close is no event.
    close(sfd);
    sfd = -1;
    // Without an inotify instance (the CAN set-up failed and said so) no worker would act on a watch.
    if (Inotify >= 0) {
        // On the device itself, and before the link exists: no client can open the port unseen.
        watch = inotify_add_watch(Inotify, slave, IN_OPEN | IN_CLOSE);
        if (watch < 0)
            return stepFailed("inotify_add_watch", watch, slave);
    }
    removeStale();
    // Before the link is made, so that no removal after it goes unseen; after the stale link's
    // removal, which is no event to act on. The link's own creation finds it named as made.
    char dir[sizeof ttyName];
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(linkName() - ttyName), ttyName);
    int watchErr = 0;
    if (Inotify >= 0) {
        linkWatch = inotify_add_watch(Inotify, dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        watchErr = linkWatch < 0 ? errno : 0;
    }
    res = symlink(slave, ttyName);
    if (res != 0) {
        char both[2 * PATH_MAX];
        snprintf(both, sizeof both, "%s %s", slave, ttyName);
        return stepFailed("symlink", res, both);
    }
    if (watchErr != 0) // said only for a port that is published
        say(STDERR_FILENO, "inotify_add_watch %s: %s; a link removed meanwhile is not put back\n", dir, strerror(watchErr));
    return 0;
}

namespace {

// A link that no longer names this bridge's pty (removed, or re-pointed by hand or by a script)
// is made again: Klipper would otherwise find no port until the bridge restarted. No other bridge
// can be the cause: it would not have started beside this one.
void keepLink()
{
    char target[PATH_MAX];
    ssize_t n = readlink(ttyName, target, sizeof target - 1);
    if (n >= 0 && static_cast<size_t>(n) == strlen(ptyPath) && memcmp(target, ptyPath, static_cast<size_t>(n)) == 0)
        return; // this bridge's own, as made or put back
    if (n >= 0) {
        target[n] = '\0';
        if (unlink(ttyName) != 0 && errno != ENOENT) {
            say(STDERR_FILENO, "%s: re-pointed to %s by another process, and cannot be put back: unlink: %s\n", ttyName,
                target, strerror(errno));
            return;
        }
    }
    if (symlink(ptyPath, ttyName) != 0 && errno != EEXIST) {
        say(STDERR_FILENO, "%s: %s by another process, and cannot be put back: symlink: %s\n", ttyName,
            n >= 0 ? "re-pointed" : "removed", strerror(errno));
        return;
    }
    if (n >= 0)
        say(STDERR_FILENO, "%s: re-pointed to %s by another process; put back to %s\n", ttyName, target, ptyPath);
    else
        say(STDERR_FILENO, "%s: removed by another process; put back to %s\n", ttyName, ptyPath);
}

} // namespace

// Another bridge publishing the same path (can0mcu1fd beside can0mcu01fd, or one started by
// hand beside the service) has replaced the link: it is that bridge's to remove.
void CanVportClose()
{
    // First: the bridge's own removal of the link is no removal to put back.
    if (linkWatch >= 0)
        inotify_rm_watch(Inotify, linkWatch);
    inotify_rm_watch(Inotify, watch);
    char target[PATH_MAX];
    ssize_t n = readlink(ttyName, target, sizeof target - 1);
    if (n < 0)
        return;
    target[n] = '\0';
    if (ptyPath[0] == '\0' || strcmp(target, ptyPath) != 0) {
        say(STDERR_FILENO, "%s: names %s, not this bridge's %s; left in place\n", ttyName, target,
                ptyPath[0] ? ptyPath : "pseudo-terminal");
        return;
    }
    if (unlink(ttyName) == 0)
        say(STDOUT_FILENO, "Unlink from %s\n", ttyName);
}

// Reports every open and close in order; whether a client still holds the port is for the
// transmit thread to learn from the master, since a close here may be a second client's.
void *CanIxThread(void *)
{
    // Sleeps until an event or the stop request; stopEvent stays readable once written.
    pollfd waits[2] = {{Inotify, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    while (threadexitIx == 0) {
        poll(waits, 2, -1);
        ssize_t n = read(Inotify, ev_buf, sizeof ev_buf);
        if (n <= 0)
            continue;
        size_t pos = 0;
        while (uint32_t mask = nextPortEvent(ev_buf, static_cast<size_t>(n), pos, watch)) {
            // The open is signalled before it is reported: relaying never waits for the output.
            if (mask & IN_OPEN) {
                signalOpen();
                say(STDOUT_FILENO, "Port Open\n");
            } else if (mask & IN_CLOSE) {
                say(STDOUT_FILENO, "Port Close \n");
            }
        }
        if (threadexitIx == 0 && linkEventIn(ev_buf, static_cast<size_t>(n), linkWatch, linkName()))
            keepLink();
    }
    return nullptr;
}
