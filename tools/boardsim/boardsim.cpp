// boardsim: a Duet 3 tool board on a CAN interface, from its stock firmware's announce to a
// flashed image, checking every frame the uploader sends.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "options.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Status { matches = 0, differs = 1, protocolError = 2, timedOut = 3, systemError = 64 };

constexpr uint8_t canfdFdf = 0x04; // set by newer kernels on every CAN FD frame they deliver
constexpr int receiveBuffer = 8 << 20; // a whole long request arrives back to back

struct Board {
    Options options;
    int s = -1;
    std::vector<uint8_t> expected; // the image file
    std::vector<uint8_t> flashed;  // what the responses carried
};
Board board;

int fail(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("boardsim: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return status;
}

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool load_image()
{
    FILE *f = fopen(board.options.image.c_str(), "rb");
    if (!f) {
        perror(board.options.image.c_str());
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        board.expected.insert(board.expected.end(), chunk, chunk + n);
    fclose(f);
    return true;
}

int open_bus(const char *ifname)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        perror("socket");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
        perror("CAN_RAW_FD_FRAMES");
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        perror("SO_RCVBUF");
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (addr.can_ifindex == 0) {
        perror(ifname);
        close(s);
        return -1;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("bind");
        close(s);
        return -1;
    }
    return s;
}

bool board2can(const void *record, size_t size)
{
    if (write(board.s, record, size) == static_cast<ssize_t>(size))
        return true;
    perror("write");
    return false;
}

// The next frame from the host (node 0) within timeout_ms: its record size, 0 on time-out,
// -1 on a read error. Frames of other nodes are not the uploader's and are passed over.
ssize_t can2board(canfd_frame *frame, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return 0;
        pollfd p{board.s, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno != EINTR) {
            perror("poll");
            return -1;
        }
        if (ready <= 0)
            continue;
        *frame = canfd_frame{};
        ssize_t n = read(board.s, frame, sizeof *frame);
        if (n < 0) {
            perror("read");
            return -1;
        }
        if ((frame->can_id & CAN_EFF_FLAG) && wire::ident_src(frame->can_id & CAN_EFF_MASK) == wire::hostNode)
            return n;
    }
}

bool zero_from(const uint8_t *bytes, size_t from, size_t to)
{
    return std::all_of(bytes + from, bytes + to, [](uint8_t b) { return b == 0; });
}

// A classic command frame from the host: exact identifier, length and bytes, zeros elsewhere.
bool is_command(const canfd_frame &f, ssize_t size, uint32_t type, size_t len)
{
    return size == static_cast<ssize_t>(CAN_MTU) &&
           f.can_id == (wire::ident(type, wire::hostNode, wire::boardNode) | CAN_EFF_FLAG) && f.len == len &&
           zero_from(reinterpret_cast<const uint8_t *>(&f), 5, 8) && zero_from(f.data, len, CAN_MAX_DLEN);
}

std::string describe(const canfd_frame &f, ssize_t size)
{
    char text[256];
    int n = snprintf(text, sizeof text, "record of %zd bytes, id %08X, len %u, flags %02X, data", size,
                     f.can_id, f.len, f.flags);
    for (size_t i = 0; i < std::min<size_t>(f.len, 64) && n < 250; i++)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " %02X", f.data[i]);
    return text;
}

// Stock firmware: announce once a second until acknowledged and commanded to update.
int stock2bootloader()
{
    bool acknowledged = false;
    unsigned announces = 0;
    auto start = Clock::now();
    auto nextAnnounce = start;
    for (;;) {
        if (Clock::now() >= nextAnnounce) {
            can_frame a = wire::announce_frame();
            if (!board2can(&a, sizeof a))
                return systemError;
            announces++;
            nextAnnounce += std::chrono::seconds(1);
        }
        if (ms_since(start) > board.options.timeoutMs)
            return fail(timedOut, "no update command within %d ms (%u announces, %s)", board.options.timeoutMs,
                        announces, acknowledged ? "acknowledged" : "never acknowledged");
        int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextAnnounce - Clock::now()).count());
        canfd_frame f;
        ssize_t n = can2board(&f, std::max(wait, 1));
        if (n < 0)
            return systemError;
        if (n == 0)
            continue;
        if (!acknowledged && is_command(f, n, wire::typeAcknowledgeAnnounce, 0)) {
            acknowledged = true;
        } else if (acknowledged && is_command(f, n, wire::typeUpdateFirmware, 4) &&
                   (f.data[1] >> 4) == 0 && f.data[2] == wire::boardNode &&
                   f.data[3] == static_cast<uint8_t>(~wire::boardNode)) {
            printf("boardsim: acknowledged and commanded to update (request id %u) after %u announce(s)\n",
                   (f.data[0] | f.data[1] << 8) & 0xFFFu, announces);
            return matches;
        } else {
            return fail(protocolError, "unexpected frame before the update command: %s", describe(f, n).c_str());
        }
    }
}

bool send_request(uint32_t offset, uint32_t length, uint8_t version)
{
    size_t size;
    canfd_frame f = wire::block_request(offset, length, version, !board.options.classicRequests, &size);
    return board2can(&f, size);
}

int expect_silence(const char *after)
{
    canfd_frame f;
    ssize_t n = can2board(&f, board.options.quietMs);
    if (n < 0)
        return systemError;
    if (n > 0)
        return fail(protocolError, "answer %s: %s", after, describe(f, n).c_str());
    return matches;
}

int inject(Inject kind)
{
    uint32_t size = static_cast<uint32_t>(board.expected.size());
    switch (kind) {
    case Inject::endOffset:
        if (!send_request(size, board.options.requestLength, 0))
            return systemError;
        return expect_silence("to a request at the image's end");
    case Inject::version1:
        if (!send_request(0, board.options.requestLength, 1))
            return systemError;
        return expect_silence("to a request of bootloader version 1");
    case Inject::zeroLength:
        if (!send_request(56, 0, 0))
            return systemError;
        return expect_silence("to a request for 0 bytes");
    }
    return systemError;
}

// Checks one block response against what the request at `at` must bring next.
int check_response(const canfd_frame &f, ssize_t n, uint32_t at, uint32_t dataLength)
{
    wire::Response r = wire::response_fields(f);
    size_t payload = 8 + dataLength;
    bool ok = n == static_cast<ssize_t>(CANFD_MTU) &&
              f.can_id == (wire::ident(wire::typeBlockResponse, wire::hostNode, wire::boardNode) | CAN_EFF_FLAG) &&
              (f.flags & ~canfdFdf) == 0 && f.__res0 == 0 && f.__res1 == 0 &&
              (f.len == payload || f.len == wire::fd_length_for(payload)) && r.fileOffset == at &&
              r.dataLength == dataLength && r.err == 0 && r.fileLength == board.expected.size() && r.spare2 == 0 &&
              zero_from(f.data, payload, CANFD_MAX_DLEN);
    if (!ok)
        return fail(protocolError, "bad response, expected %u bytes at offset %u of %zu: %s", dataLength, at,
                    board.expected.size(), describe(f, n).c_str());
    std::copy(r.data, r.data + dataLength, board.flashed.begin() + at);
    return matches;
}

// Bootloader: the image from offset 0 in requests of the configured length, every block checked.
int flash()
{
    const uint32_t size = static_cast<uint32_t>(board.expected.size());
    const uint32_t length = board.options.requestLength;
    board.flashed.assign(size, 0);
    unsigned requests = 0, blocks = 0;
    auto start = Clock::now();
    double firstBlockMs = 0, lastBlockMs = 0;
    for (uint32_t offset = 0; offset < size;) {
        if (!send_request(offset, length, 0))
            return systemError;
        requests++;
        uint32_t want = std::min(length, size - offset);
        for (uint32_t got = 0; got < want;) {
            canfd_frame f;
            ssize_t n = can2board(&f, board.options.timeoutMs);
            if (n < 0)
                return systemError;
            if (n == 0)
                return fail(timedOut, "no block at offset %u within %d ms (request for %u at %u)", offset + got,
                            board.options.timeoutMs, length, offset);
            uint32_t dataLength = std::min<uint32_t>(56, want - got);
            if (int st = check_response(f, n, offset + got, dataLength); st != matches)
                return st;
            if (blocks++ == 0)
                firstBlockMs = ms_since(start);
            lastBlockMs = ms_since(start);
            got += dataLength;
        }
        offset += want;
    }
    double rate = blocks > 1 ? (blocks - 1) / ((lastBlockMs - firstBlockMs) / 1000.0) : 0;
    printf("boardsim: %u bytes in %u requests of %u, %u blocks, %.3f s; first block %.0f ms after the first "
           "request; %.0f blocks/s after it\n",
           size, requests, length, blocks, lastBlockMs / 1000.0, firstBlockMs, rate);
    if (int st = expect_silence("after the image's last block"); st != matches)
        return st;
    auto diff = std::mismatch(board.flashed.begin(), board.flashed.end(), board.expected.begin());
    if (diff.first != board.flashed.end()) {
        printf("boardsim: image differs from %s first at byte %td\n", board.options.image.c_str(),
               diff.first - board.flashed.begin());
        return differs;
    }
    printf("boardsim: image matches %s\n", board.options.image.c_str());
    return matches;
}

int run()
{
    if (!load_image())
        return systemError;
    if (board.expected.empty() || board.expected.size() >= (1u << 24))
        return fail(systemError, "%s: a board takes images of 1 to 16777215 bytes, not %zu",
                    board.options.image.c_str(), board.expected.size());
    board.s = open_bus(board.options.interface.c_str());
    if (board.s < 0)
        return systemError;
    if (!board.options.bootloader)
        if (int st = stock2bootloader(); st != matches)
            return st;
    for (Inject kind : board.options.injects)
        if (int st = inject(kind); st != matches)
            return st;
    return flash();
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status;
    if (!parse_options(argc, argv, &board.options, &status))
        return status;
    return run();
}
