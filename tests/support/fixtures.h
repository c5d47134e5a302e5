// Test fixtures: stand-ins for the CAN socket and the host's serial port, child processes, CAN sockets.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fixture {

// A SEQPACKET pair keeps record boundaries like a CAN raw socket: one write, one read.
struct Pair {
    int a = -1, b = -1;
};
inline Pair seqpacket_pair()
{
    Pair p;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
        p.a = sv[0];
        p.b = sv[1];
    }
    return p;
}

// A real pty pair in raw mode, as Klipper's host opens its serial port.
struct Pty {
    int master = -1, slave = -1;
};
inline Pty raw_pty()
{
    Pty p;
    if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0)
        return p;
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    return p;
}

inline void close_fd(int &d)
{
    if (d >= 0)
        close(d);
    d = -1;
}

// Reads until n bytes arrived or timeout_ms passed without any; returns what arrived.
inline std::vector<uint8_t> read_bytes(int d, size_t n, int timeout_ms = 2000)
{
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{d, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[4096];
        ssize_t r = read(d, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// True when nothing becomes readable on d within timeout_ms.
inline bool stays_quiet(int d, int timeout_ms = 200)
{
    pollfd p{d, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 0;
}

// One record (a datagram or a CAN frame) or -1 after timeout_ms.
inline ssize_t read_record(int d, void *buf, size_t len, int timeout_ms = 2000)
{
    pollfd p{d, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    return read(d, buf, len);
}

inline std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// A child process with its standard output and error on pipes.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};
inline Child spawn(const std::vector<std::string> &argv)
{
    Child c;
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
        return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    c.out = o[0];
    c.err = e[0];
    return c;
}

// Everything the child writes on d until it closes it or timeout_ms pass without output.
inline std::string drain(int d, int timeout_ms = 5000)
{
    std::string s;
    for (;;) {
        pollfd p{d, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        char buf[4096];
        ssize_t r = read(d, buf, sizeof buf);
        if (r <= 0)
            break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// Output that is available now or arrives within timeout_ms, without waiting for the end.
inline std::string take(int d, int timeout_ms = 200)
{
    std::string s;
    for (;;) {
        pollfd p{d, POLLIN, 0};
        if (poll(&p, 1, s.empty() ? timeout_ms : 20) <= 0)
            break;
        char buf[4096];
        ssize_t r = read(d, buf, sizeof buf);
        if (r <= 0)
            break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// Exit status (or 128 + signal) of the child, -1 when it is still running after timeout_ms.
inline int wait_exit(Child &c, int timeout_ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st;
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > end)
            return -1;
        usleep(2000);
    }
}

inline void kill_child(Child &c)
{
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
    }
    close_fd(c.out);
    close_fd(c.err);
}

// Runs argv to its end; its exit status and everything it printed.
struct Finished {
    int status = -1;
    std::string out, err;
};
inline Finished run(const std::vector<std::string> &argv, int timeout_ms = 10000)
{
    Child c = spawn(argv);
    Finished r;
    r.out = drain(c.out, timeout_ms);
    r.err = drain(c.err, 200);
    r.status = wait_exit(c, timeout_ms);
    kill_child(c);
    return r;
}

// True once path exists (as a link or anything else) within timeout_ms: the bridge prints its
// "linked to" line just before it makes the link.
inline bool await_path(const char *path, int timeout_ms = 5000)
{
    struct stat st;
    for (int waited = 0; lstat(path, &st) != 0; waited += 10) {
        if (waited >= timeout_ms)
            return false;
        usleep(10000);
    }
    return true;
}

// Standard error of a bridge without its counter lines (printed at exit and on SIGUSR1).
inline std::string withoutCounters(const std::string &err)
{
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (line.find(": to_mcu=") == std::string::npos)
            kept += line;
        at = end;
    }
    return kept;
}

inline std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v ? v : fallback;
}

// A raw CAN socket with CAN FD frames enabled, bound to ifname; -1 (with errno) on failure.
inline int open_can(const char *ifname)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0)
        return -1;
    int on = 1;
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (addr.can_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Number of CAN receivers registered on ifname: lets a test wait until a listener (candump,
// the program under test) has bound its socket.
inline int receivers(const char *ifname)
{
    std::ifstream f("/proc/net/can/rcvlist_all");
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        if (line.find(std::string(" ") + ifname + " ") != std::string::npos)
            n++;
    return n;
}

// Output of d until it ends with tail, or timeout_ms pass.
inline std::string readUntil(int d, const std::string &tail, int timeout_ms = 10000)
{
    std::string s;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{d, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char c;
        if (read(d, &c, 1) != 1)
            break;
        s += c;
    }
    return s;
}

} // namespace fixture
