// A relay process's own cost per frame at a fixed frame rate: paced traffic through it, its counters read around.
#include "paced.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "blocks.h"
#include "clock.h"
#include "traffic.h"

namespace {

constexpr int content = 8; // a classic frame's most, so slcanpty carries the same frames
constexpr int64_t stragglerNs = 2000000000;

// Bytes at the receiving end for each unit sent: one block and its empty companion, one SLCAN
// line ("T", 8 hex digits of identifier, the length, 16 hex digits of data, "\r"), or the bytes
// themselves. From the host, each unit reaches the MCU as one frame, the trivial relay's as one
// frame of the whole block.
int bytesPerUnit(paced_peer peer, bool fromHost)
{
    if (fromHost)
        return peer == peer_raw ? content + 5 : 0;
    return peer == peer_bridge ? content + 5 + 5 : peer == peer_slcan ? 1 + 8 + 1 + 2 * content + 1 : content;
}

// The bridge's serial-data identifier for block number index: host (node 0) to the MCU, or back.
uint32_t serialId(uint32_t index, bool fromHost)
{
    uint32_t addresses = fromHost ? mcuNode : static_cast<uint32_t>(mcuNode) << 4;
    return (0x10u | (index & 0xFu)) << 16 | static_cast<uint32_t>(content) << 8 | addresses;
}

// Writes unit number index into the relay's pty or onto the MCU's socket; false when it did not go whole.
bool sendUnit(const PacedLink &l, bool fromHost, uint32_t index)
{
    uint8_t block[64];
    int len = numberedBlock(block, index, content);
    if (!fromHost) {
        can_frame f{};
        f.can_id = CAN_EFF_FLAG | serialId(index, false);
        f.len = content;
        memcpy(f.data, block + 2, content);
        return writeAll(l.mcu, &f, sizeof f);
    }
    if (l.peer != peer_slcan)
        return writeAll(l.host, block, static_cast<size_t>(len));
    char line[64];
    int n = snprintf(line, sizeof line, "T%08X%d", serialId(index, true), content);
    for (int i = 0; i < content; i++)
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", block[2 + i]);
    line[n++] = '\r';
    return writeAll(l.host, line, static_cast<size_t>(n));
}

double readNumber(const std::string &path, const char *key)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    double v = 0;
    size_t keyLen = strlen(key);
    while (fgets(line, sizeof line, f))
        if (keyLen == 0 || strncmp(line, key, keyLen) == 0) {
            v = strtod(line + keyLen, nullptr);
            break;
        }
    fclose(f);
    return v;
}

} // namespace

ProcCounters procCounters(pid_t pid)
{
    ProcCounters c;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) {
        perror(tasks.c_str());
        return c;
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = tasks + "/" + e->d_name;
        c.cpuS += readNumber(task + "/schedstat", "") * 1e-9;
        c.sleeps += static_cast<long>(readNumber(task + "/status", "voluntary_ctxt_switches:"));
    }
    closedir(d);
    return c;
}

void pacedRun(const PacedLink &l, bool fromHost, int rate, double seconds, PacedRun &total)
{
    for (int d : {l.host, l.mcu})
        fcntl(d, F_SETFL, fcntl(d, F_GETFL) | O_NONBLOCK);
    PacedRun r;
    int unit = bytesPerUnit(l.peer, fromHost);
    long bytes = 0, frames = 0, refused = 0;
    // At the MCU every frame counts, unless the relay packs bytes into frames as they come.
    auto arrived = [&] { return fromHost && l.peer != peer_raw ? frames : bytes / unit; };
    int64_t period = 1000000000 / rate, start = nowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
    int64_t next = start, last = start;
    ProcCounters before = procCounters(l.pid);
    for (;;) {
        int64_t now = nowNs();
        if (next < end && now >= next) { // behind schedule: the units due go out back to back
            if (!sendUnit(l, fromHost, static_cast<uint32_t>(r.sent)))
                refused++; // counted as sent: the relay lost it
            r.sent++;
            next += period;
            continue;
        }
        r.received = arrived();
        if (next >= end && (r.received >= r.sent || now - last > stragglerNs))
            break;
        int64_t waitNs = next < end ? next - now : stragglerNs;
        timespec t{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        pollfd p[2] = {{l.host, POLLIN, 0}, {l.mcu, POLLIN, 0}};
        if (ppoll(p, 2, &t, nullptr) <= 0)
            continue;
        uint8_t buf[4096];
        ssize_t got;
        // What the host's side receives when the units come from the host (slcanpty's replies) is only drained.
        while ((got = read(l.host, buf, sizeof buf)) > 0)
            if (!fromHost) {
                bytes += got;
                last = nowNs();
            }
        canfd_frame f;
        while ((got = read(l.mcu, &f, sizeof f)) > 0)
            if (fromHost) {
                frames++;
                bytes += f.len;
                last = nowNs();
            }
    }
    ProcCounters after = procCounters(l.pid);
    total.sent += r.sent;
    total.received += r.received;
    total.seconds += static_cast<double>(last - start) * 1e-9;
    total.used.cpuS += after.cpuS - before.cpuS;
    total.used.sleeps += after.sleeps - before.sleeps;
    if (refused)
        fprintf(stderr, "pacedRun: %ld units found no room in the relay's %s for 2 s\n", refused, fromHost ? "pty" : "socket");
}

int64_t loneUnit(const PacedLink &l, bool fromHost, uint32_t index)
{
    for (int d : {l.host, l.mcu})
        fcntl(d, F_SETFL, fcntl(d, F_GETFL) | O_NONBLOCK);
    int unit = bytesPerUnit(l.peer, fromHost);
    uint8_t buf[4096];
    canfd_frame f;
    while (read(l.host, buf, sizeof buf) > 0 || read(l.mcu, &f, sizeof f) > 0)
        ; // what came late before (slcanpty's replies) is not this unit's
    int64_t start = nowNs();
    if (!sendUnit(l, fromHost, index))
        return -1;
    long bytes = 0;
    for (;;) {
        int64_t left = start + stragglerNs - nowNs();
        if (left <= 0)
            return -1;
        timespec t{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p[2] = {{l.host, POLLIN, 0}, {l.mcu, POLLIN, 0}};
        if (ppoll(p, 2, &t, nullptr) <= 0)
            continue;
        ssize_t got;
        // From the host, slcanpty's "\r" replies are only drained.
        while ((got = read(l.host, buf, sizeof buf)) > 0)
            if (!fromHost && (bytes += got) >= unit)
                return nowNs() - start;
        while ((got = read(l.mcu, &f, sizeof f)) > 0)
            if (fromHost && (l.peer != peer_raw || (bytes += f.len) >= unit))
                return nowNs() - start;
    }
}
