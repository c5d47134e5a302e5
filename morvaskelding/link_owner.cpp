// One bridge per link: the lock beside the link, held for the bridge's life, and who holds it.
#include "link_owner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "output.h"
#include "state.h"

// Why a lock file and a POSIX record lock (fcntl F_SETLK) on it:
// - the kernel drops the lock when its holder ends in any way (SIGKILL, a crash), so a link a
//   dead bridge left is replaced as before, and no PID file can outlive its process or name a
//   PID reused since;
// - F_GETLK names the holder's PID, readable by any user, whereas which process holds the
//   pty's master open is only to be learnt from /proc/PID/fd, closed to other users (the
//   service's user beside a bridge started by hand), and a pts number is reused at once.
// A record lock is dropped when its process closes any descriptor of the file: the bridge opens
// it once and keeps it open. The file stays in /tmp, empty: removing it would let a bridge that
// opened it just before lock a file no longer at that path.
namespace {

// In the sticky /tmp a file of another user cannot be opened with O_CREAT (fs.protected_regular)
// and perhaps not for writing (mode 0644): it is opened for reading then, and read-locked.
int openLockFile(const char *path)
{
    for (;;) {
        int d = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (d >= 0)
            return d;
        if (errno == EACCES || errno == EPERM)
            return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (errno != ENOENT)
            return -1;
        d = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (d >= 0 || errno != EEXIST)
            return d;
        // made by another bridge just now: open it as it is
    }
}

// The PID of another process holding a lock that conflicts with a write lock; -1 when none does.
pid_t otherHolder(int d)
{
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(d, F_GETLK, &l) != 0 || l.l_type == F_UNLCK)
        return -1;
    return l.l_pid;
}

} // namespace

link_claim claimLink(pid_t &holder)
{
    char path[sizeof ttyName + 8];
    snprintf(path, sizeof path, "%s.lock", ttyName);
    int d = openLockFile(path);
    if (d < 0) {
        say(STDERR_FILENO, "open %s: %s; a second bridge on %s is not kept away\n", path, strerror(errno), ttyName);
        return link_unchecked;
    }
    bool writable = (fcntl(d, F_GETFL) & O_ACCMODE) == O_RDWR;
    struct flock l{};
    l.l_type = writable ? F_WRLCK : F_RDLCK;
    l.l_whence = SEEK_SET;
    // A holder that ends between the two calls leaves nothing to name: try again.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (fcntl(d, F_SETLK, &l) == 0) {
            // A read lock is shared: another bridge that could only read the file may hold one too.
            pid_t other = writable ? -1 : otherHolder(d);
            if (other < 0) {
                linkLock = d;
                return link_claimed;
            }
            holder = other;
            close(d);
            return link_served;
        }
        if (errno != EAGAIN && errno != EACCES) {
            say(STDERR_FILENO, "lock %s: %s; a second bridge on %s is not kept away\n", path, strerror(errno), ttyName);
            close(d);
            return link_unchecked;
        }
        if (pid_t other = otherHolder(d); other >= 0) {
            holder = other;
            close(d);
            return link_served;
        }
    }
    holder = 0;
    close(d);
    return link_served;
}

bool serviceOfCgroup(const char *cgroup, char *out, size_t size)
{
    // One line per hierarchy, "ID:CONTROLLERS:PATH"; systemd's is the unified one ("0::") or,
    // on a hybrid system, "name=systemd". The unit is the path's last component.
    for (const char *line = cgroup; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            end = line + strlen(line);
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
        const char *path =
            colon ? static_cast<const char *>(memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1))) : nullptr;
        if (path != nullptr) {
            std::string_view controllers(colon + 1, static_cast<size_t>(path - colon - 1));
            std::string_view p(path + 1, static_cast<size_t>(end - path - 1));
            std::string_view last = p.substr(p.rfind('/') + 1);
            if ((controllers.empty() || controllers == "name=systemd") && last.ends_with(".service") &&
                last.size() > 8 && last.size() < size) {
                memcpy(out, last.data(), last.size());
                out[last.size()] = '\0';
                return true;
            }
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

const char *servedLine(const char *link, pid_t holder, const char *service, int status, char *out, size_t size)
{
    char who[96], stop[128];
    if (holder <= 0) {
        snprintf(who, sizeof who, "another bridge (its PID is not visible here)");
        snprintf(stop, sizeof stop, "stop that bridge first");
    } else if (service != nullptr) {
        snprintf(who, sizeof who, "another bridge, PID %d of %s", static_cast<int>(holder), service);
        snprintf(stop, sizeof stop, "stop that first: systemctl stop %s", service);
    } else {
        snprintf(who, sizeof who, "another bridge, PID %d", static_cast<int>(holder));
        snprintf(stop, sizeof stop, "stop that first: kill %d", static_cast<int>(holder));
    }
    snprintf(out, size, "%s: served by %s; this bridge leaves it alone and ends with status %d. To run this one "
                        "instead, %s", link, who, status, stop);
    return out;
}

void tellServed(pid_t holder, int status)
{
    char cgroup[1024] = "", service[128], line[512];
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/cgroup", static_cast<int>(holder));
    if (holder > 0) {
        int d = open(path, O_RDONLY | O_CLOEXEC);
        if (d >= 0) {
            ssize_t n = read(d, cgroup, sizeof cgroup - 1);
            cgroup[n > 0 ? n : 0] = '\0';
            close(d);
        }
    }
    bool inService = serviceOfCgroup(cgroup, service, sizeof service);
    say(STDERR_FILENO, "%s\n", servedLine(ttyName, holder, inService ? service : nullptr, status, line, sizeof line));
}
