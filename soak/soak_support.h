// Helpers of the soak and fault runs: clocks, the bus, child processes, message blocks.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace soak {

using Bytes = std::vector<uint8_t>;

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// These runs pull interfaces down and write /opt: only on the test bus, never on a real machine.
inline bool on_test_bus()
{
    if (getenv("TESTBUS"))
        return true;
    fprintf(stderr, "refusing to run outside the test bus: use testbus/testbus -- ...\n");
    return false;
}

// A raw CAN socket on ifname with CAN FD frames that receives only frames matching one filter
// entry (none at all when mask is ~0 and id cannot match), with a receive queue large enough
// that this side never is the one that drops.
inline int open_bus(const char *ifname, canid_t id, canid_t mask)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        perror("socket PF_CAN");
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    can_filter f{id, mask};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f);
    int big = 8 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (addr.can_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "bind to %s: %s\n", ifname, strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

// vcan hands each frame to its receivers through the backlog of the CPU its sender runs on. A
// sender that moves to another CPU while that backlog waits for ksoftirqd (a loaded machine, a
// flood) has its later frames delivered first: one sender's frames seen out of order, which a
// real controller never does. The senders of the runs' serial data therefore stay on one CPU
// each: the calling thread on the last CPU here, the bridge on the first (see start_bridge).
inline void pin_to_last_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))) - 1, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        perror("sched_setaffinity");
}

inline bool link_set(const char *ifname, bool up)
{
    std::string cmd = std::string("ip link set dev ") + ifname + (up ? " up" : " down");
    int st = system(cmd.c_str());
    if (st != 0)
        fprintf(stderr, "'%s' failed (%d)\n", cmd.c_str(), st);
    return st == 0;
}

// A program started with its standard output and error in files.
struct Child {
    pid_t pid = -1;
    std::string out, err; // file paths
};

inline Child spawn(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath)
{
    Child c{-1, outPath, errPath};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int e = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) {
        fprintf(stderr, "cannot start %s: %s\n", args[0], strerror(e));
        c.pid = -1;
    }
    return c;
}

// Exit status (128 + signal when killed), -1 while still running after timeout_s.
inline int wait_child(Child &c, double timeout_s)
{
    double end = now_s() + timeout_s;
    for (;;) {
        int st;
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (now_s() > end)
            return -1;
        usleep(1000);
    }
}

inline void kill_child(Child &c)
{
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
    }
}

inline std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

inline bool wait_path(const char *path, double timeout_s)
{
    double end = now_s() + timeout_s;
    struct stat st;
    while (lstat(path, &st) != 0) {
        if (now_s() > end)
            return false;
        usleep(2000);
    }
    return true;
}

// Writes all of len bytes to a non-blocking descriptor, waiting in poll for room.
inline bool write_all(int d, const uint8_t *p, size_t len, int timeout_ms = 5000)
{
    while (len) {
        ssize_t w = write(d, p, len);
        if (w > 0) {
            p += w;
            len -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd pf{d, POLLOUT, 0};
        if (poll(&pf, 1, timeout_ms) <= 0)
            return false;
    }
    return true;
}

// CRC-16/MCRF4XX of Klipper's message blocks.
inline uint16_t block_crc(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ p[i]);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return crc;
}

inline Bytes block_of(uint8_t sequence, const Bytes &content)
{
    size_t n = std::min<size_t>(content.size(), 64);
    uint8_t b[64 + 5];
    b[0] = static_cast<uint8_t>(n + 5);
    b[1] = sequence;
    std::copy_n(content.begin(), n, b + 2);
    uint16_t crc = block_crc(b, n + 2);
    b[n + 2] = static_cast<uint8_t>(crc >> 8);
    b[n + 3] = static_cast<uint8_t>(crc);
    b[n + 4] = 0x7E;
    return Bytes(b, b + n + 5);
}

} // namespace soak
