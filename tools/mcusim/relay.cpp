// Relay mode: a Klipper MCU behind a serial port (a pty) becomes node N on the bus.
#include "relay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "block.h"
#include "wire.h"

namespace {

constexpr long long announceEveryMs = 1000;
// The MCU publishes its port again shortly after a restart; until then the open is retried.
constexpr int reopenEveryMs = 20;
// A CAN socket that reports no buffer space wakes no poll: the frame is retried after this.
constexpr int busRetryMs = 1;

struct Relay {
    int sock = -1;
    int node = 0;
    const char *port = nullptr;
    FILE *log = nullptr;
    int tty = -1;
    int openErrno = 0; // why the last open failed, so each new reason is logged once
    bool acknowledged = false;
    uint8_t in[4096]; // bytes from the MCU, not yet framed
    size_t inLen = 0;
    std::vector<uint8_t> out; // blocks for the MCU, not yet written from outAt on
    size_t outAt = 0;
    std::deque<canfd_frame> frames; // frames the socket had no room for yet, oldest first
};

long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void note(const Relay &r, const char *what, const char *why = nullptr)
{
    if (r.log)
        fprintf(r.log, why ? "%s %s: %s\n" : "%s %s\n", what, r.port, why);
}

bool openPort(Relay &r)
{
    int t = open(r.port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (t < 0) { // not there yet: the MCU is (re)starting
        if (errno != r.openErrno)
            note(r, "cannot open", strerror(errno));
        r.openErrno = errno;
        return false;
    }
    r.openErrno = 0;
    // Raw, and a read without data must not return 0 (the MCU's pty starts with VMIN 0).
    termios ti{};
    if (tcgetattr(t, &ti) != 0)
        perror("mcusim: tcgetattr");
    cfmakeraw(&ti);
    if (tcsetattr(t, TCSANOW, &ti) != 0)
        perror("mcusim: tcsetattr");
    r.tty = t;
    note(r, "open");
    return true;
}

// The MCU went away (a restart): what was in flight either way belongs to the old session.
void closePort(Relay &r, const char *why)
{
    close(r.tty);
    r.tty = -1;
    r.inLen = 0;
    r.out.clear();
    r.outAt = 0;
    note(r, "closed", why);
}

// Writes the waiting frames in order; false on a failure other than a full socket.
bool frames2bus(Relay &r)
{
    while (!r.frames.empty()) {
        if (write(r.sock, &r.frames.front(), CANFD_MTU) == CANFD_MTU) {
            r.frames.pop_front();
            continue;
        }
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)
            return true;
        perror("mcusim: write");
        return false;
    }
    return true;
}

// One block of the MCU's, content length and sequence byte in the identifier.
bool block2bus(Relay &r, const uint8_t *b, size_t len)
{
    canfd_frame f{};
    uint32_t n = static_cast<uint32_t>(len - block::minLen);
    f.can_id = wire::ident(wire::serialData, b[1], n, static_cast<uint32_t>(r.node), 0);
    f.len = static_cast<uint8_t>(n);
    memcpy(f.data, b + 2, n);
    r.frames.push_back(f);
    return frames2bus(r);
}

// Reads what the MCU wrote and sends every whole block; bytes that begin no block are skipped
// through the next sync byte, as Klipper's own readers do. hungUp: poll saw the MCU's side closed.
bool mcu2bus(Relay &r, bool hungUp)
{
    ssize_t got = read(r.tty, r.in + r.inLen, sizeof r.in - r.inLen);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (got == 0 && !hungUp)
        return true; // no data after all: a tty whose VMIN someone set to 0 reads so
    if (got <= 0) { // EIO, or the end of a hung-up tty: the MCU closed its side
        closePort(r, got < 0 ? strerror(errno) : "end of file");
        return true;
    }
    r.inLen += static_cast<size_t>(got);
    size_t at = 0;
    while (at < r.inLen) {
        int len = block::whole(r.in + at, r.inLen - at);
        if (len == 0)
            break;
        if (len > 0) {
            if (!block2bus(r, r.in + at, static_cast<size_t>(len)))
                return false;
            at += static_cast<size_t>(len);
            continue;
        }
        auto *sync = static_cast<const uint8_t *>(memchr(r.in + at, block::syncByte, r.inLen - at));
        at = sync ? static_cast<size_t>(sync - r.in) + 1 : r.inLen;
    }
    r.inLen -= at;
    memmove(r.in, r.in + at, r.inLen);
    return true;
}

void out2mcu(Relay &r)
{
    while (r.outAt < r.out.size()) {
        ssize_t w = write(r.tty, r.out.data() + r.outAt, r.out.size() - r.outAt);
        if (w > 0) {
            r.outAt += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            return; // the MCU reads on; poll says when there is room
        closePort(r, w < 0 ? strerror(errno) : "nothing written");
        return;
    }
    r.out.clear();
    r.outAt = 0;
}

// The bridge's frames for this node: the acknowledgement, and serial data for the MCU.
void frame2mcu(Relay &r, const canfd_frame &f, ssize_t got)
{
    uint32_t id = f.can_id;
    if (!(id & CAN_EFF_FLAG) || wire::source(id) != 0 || wire::destination(id) != static_cast<uint32_t>(r.node))
        return;
    if (wire::type(id) == wire::acknowledgeAnnounce) {
        if (!r.acknowledged && r.log)
            fputs("acknowledged\n", r.log);
        r.acknowledged = true;
        return;
    }
    if (wire::type(id) != wire::serialData || r.tty < 0)
        return;
    uint32_t n = wire::msglen(id);
    unsigned carried = got == CANFD_MTU ? f.len : got == CAN_MTU ? std::min<unsigned>(f.len, CAN_MAX_DLEN) : 0;
    if (n > carried || n + block::minLen > block::maxLen) {
        if (r.log)
            fprintf(r.log, "bad %08X %u\n", id, f.len);
        return;
    }
    size_t at = r.out.size();
    r.out.resize(at + n + block::minLen);
    uint8_t *b = r.out.data() + at;
    b[0] = static_cast<uint8_t>(n + block::minLen);
    b[1] = static_cast<uint8_t>(wire::sequence(id));
    memcpy(b + 2, f.data, n);
    uint16_t crc = block::crc16(b, n + 2);
    b[n + 2] = static_cast<uint8_t>(crc >> 8);
    b[n + 3] = static_cast<uint8_t>(crc & 0xFF);
    b[n + 4] = block::syncByte;
}

// Takes every frame queued on the socket, then hands the blocks to the MCU in one write.
bool bus2mcu(Relay &r)
{
    for (;;) {
        canfd_frame f;
        ssize_t got = recv(r.sock, &f, sizeof f, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            perror("mcusim: read");
            return false;
        }
        frame2mcu(r, f, got);
    }
    if (r.tty >= 0)
        out2mcu(r);
    return true;
}

bool announce2bus(Relay &r)
{
    can_frame f{};
    f.can_id = wire::ident(wire::announce, 0, 0, static_cast<uint32_t>(r.node), 0);
    if (r.log)
        fputs("announce\n", r.log);
    if (write(r.sock, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
        perror("mcusim: write announce");
        return false;
    }
    return true;
}

} // namespace

int relay2bus(int sock, int node, const char *port, FILE *log)
{
    Relay r;
    r.sock = sock;
    r.node = node;
    r.port = port;
    r.log = log;
    long long nextAnnounce = nowMs();
    for (;;) {
        long long now = nowMs();
        if (!r.acknowledged && now >= nextAnnounce) {
            if (!announce2bus(r))
                return 1;
            nextAnnounce = now + announceEveryMs;
        }
        if (r.tty < 0)
            openPort(r);
        int waitMs = -1;
        if (!r.acknowledged)
            waitMs = static_cast<int>(std::max(0LL, nextAnnounce - now));
        if (r.tty < 0 && (waitMs < 0 || waitMs > reopenEveryMs))
            waitMs = reopenEveryMs;
        if (!r.frames.empty() && (waitMs < 0 || waitMs > busRetryMs))
            waitMs = busRetryMs;
        short ttyEvents = static_cast<short>(POLLIN | (r.outAt < r.out.size() ? POLLOUT : 0));
        pollfd p[2] = {{sock, static_cast<short>(POLLIN | (r.frames.empty() ? 0 : POLLOUT)), 0}, {r.tty, ttyEvents, 0}};
        if (poll(p, 2, waitMs) < 0 && errno != EINTR) {
            perror("mcusim: poll");
            return 1;
        }
        if (!r.frames.empty() && !frames2bus(r))
            return 1;
        if (r.tty >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !mcu2bus(r, p[1].revents & (POLLHUP | POLLERR)))
            return 1;
        if (r.tty >= 0 && (p[1].revents & POLLOUT))
            out2mcu(r);
        if ((p[0].revents & POLLIN) && !bus2mcu(r))
            return 1;
    }
}
