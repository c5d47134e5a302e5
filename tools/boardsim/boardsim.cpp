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

#include "dictionary.h"
#include "options.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Status { matches = 0, differs = 1, protocolError = 2, timedOut = 3, rejected = 4, systemError = 64 };

constexpr int announceMs = 250;      // the firmware's heater-task cycle, which repeats the announce
constexpr int resetMs = 200;         // from the standardReply to the erase and the reset
constexpr int blockTimeoutMs = 2000; // the bootloader's wait for a response
constexpr int restartMs = 6500;      // after a time-out or an error: flashes, pause, reset, start-up check
constexpr int checkMs = 1000;        // after the last block, before the image check

constexpr uint8_t canfdFdf = 0x04; // set by newer kernels on every CAN FD frame they deliver
constexpr int receiveBuffer = 8 << 20; // a whole long request arrives back to back

struct Board {
    Options options;
    int s = -1;
    std::vector<uint8_t> expected; // the image file
    std::vector<uint8_t> flashed;  // what the responses carried
    unsigned responses = 0;        // block responses that reached the board's address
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

// Takes in only the frames whose identifier matches id in mask, or broadcast (127 as the Duet
// destination), as a board's CAN controller filters in hardware: on a bus of several boards,
// the others' traffic never reaches it.
bool hardware_filter(uint32_t id, uint32_t mask)
{
    can_filter f[2] = {{id | CAN_EFF_FLAG, mask | CAN_EFF_FLAG}, {127u | CAN_EFF_FLAG, 0x7Fu | CAN_EFF_FLAG}};
    if (setsockopt(board.s, SOL_CAN_RAW, CAN_RAW_FILTER, f, sizeof f) == 0)
        return true;
    perror("CAN_RAW_FILTER");
    return false;
}

// A full transmit queue (ENOBUFS) only delays the frame: a board's CAN controller holds it
// until the bus takes it.
bool board2can(const void *record, size_t size)
{
    for (;;) {
        ssize_t written = write(board.s, record, size);
        if (written == static_cast<ssize_t>(size))
            return true;
        if (written < 0 && errno == ENOBUFS)
            poll(nullptr, 0, 1);
        else if (written >= 0 || errno != EINTR)
            break;
    }
    perror("write");
    return false;
}

// The board's hardware filter in Duet's firmware and bootloader: only extended frames from the
// host to its own address or to broadcast; of those, other boards' broadcasts (their announces)
// mean nothing to it.
bool duet_heard(const canfd_frame &frame)
{
    uint32_t id = frame.can_id & CAN_EFF_MASK, dst = wire::ident_dst(id);
    return (frame.can_id & CAN_EFF_FLAG) && (dst == board.options.node || dst == wire::broadcastNode) &&
           wire::ident_src(id) == wire::hostNode;
}

// The next frame this board hears (accept) within timeout_ms: its record size, 0 on time-out,
// -1 on a read error.
ssize_t can2board(canfd_frame *frame, int timeout_ms, bool (*accept)(const canfd_frame &) = duet_heard)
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
        if (accept(*frame))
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
           f.can_id == (wire::ident(type, wire::hostNode, board.options.node) | CAN_EFF_FLAG) && f.len == len &&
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

// The board type its bootloader names, from the block size.
// A SAME5x board by its firmware flash start, or by its block size when none is given.
bool same5x_board()
{
    return board.options.flashStart ? board.options.flashStart == 0x10000 : board.options.blockSize == 65536;
}

const char *board_type() { return same5x_board() ? "EXP1HCL" : "TOOL1LC"; }

// Stock firmware: announce every 250 ms until acknowledged, then wait for updateFirmware naming
// this board, answer it and, 200 ms later, reset into the bootloader.
int stock2bootloader()
{
    bool acknowledged = false;
    unsigned announces = 0;
    auto start = Clock::now();
    auto nextAnnounce = start;
    char text[40];
    snprintf(text, sizeof text, "%s|3.5.4", board_type());
    for (;;) {
        if (!acknowledged && Clock::now() >= nextAnnounce) {
            canfd_frame a = wire::announce_frame(board.options.node, board.options.newAnnounce, text,
                                                 static_cast<uint32_t>(ms_since(start)));
            if (!board2can(&a, CANFD_MTU))
                return systemError;
            announces++;
            nextAnnounce += std::chrono::milliseconds(announceMs);
        }
        if (ms_since(start) > board.options.timeoutMs)
            return fail(timedOut, "no update command within %d ms (%u announces, %s)", board.options.timeoutMs,
                        announces, acknowledged ? "acknowledged" : "never acknowledged");
        int wait = acknowledged ? 100
                                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextAnnounce - Clock::now()).count());
        canfd_frame f;
        ssize_t n = can2board(&f, std::max(wait, 1));
        if (n < 0)
            return systemError;
        if (n == 0)
            continue;
        uint32_t requestId = (f.data[0] | f.data[1] << 8) & 0xFFFu, module = (f.data[1] >> 4) & 3u;
        if (is_command(f, n, wire::typeAcknowledgeAnnounce, 0)) {
            acknowledged = true;
        } else if (acknowledged && is_command(f, n, wire::typeUpdateFirmware, 4) && (module == 0 || module == 3) &&
                   (f.data[1] >> 6) == 0 && f.data[2] == board.options.node &&
                   f.data[3] == static_cast<uint8_t>(~board.options.node)) {
            printf("boardsim: node %u acknowledged and commanded to update (request id %u) after %u announce(s)\n",
                   board.options.node, requestId, announces);
            canfd_frame reply = wire::standard_reply(board.options.node, requestId);
            if (!board2can(&reply, CANFD_MTU))
                return systemError;
            usleep(resetMs * 1000);
            return matches;
        } else {
            return fail(protocolError, "unexpected frame before the update command: %s", describe(f, n).c_str());
        }
    }
}

// The bridge's identifier: destination in bits 0-3, source 4-7, msglen 8-15, type 24-26.
constexpr uint32_t bridge_ident(uint32_t type, uint32_t src, uint32_t dst, uint32_t msglen)
{
    return type << 24 | msglen << 8 | src << 4 | dst;
}
constexpr uint32_t bridgeAnnounce = 2, bridgeUpdate = 5;
constexpr int klipperAnnounceMs = 1000; // until a bridge answers

// The update command to this board's Klipper: type 5 from node 0 to its node, its node and the
// node inverted in the first two bytes.
bool update_command(const canfd_frame &f)
{
    uint32_t node = static_cast<uint32_t>(board.options.klipper), id = f.can_id & CAN_EFF_MASK;
    return (f.can_id & CAN_EFF_FLAG) && (id >> 24 & 7) == bridgeUpdate && (id >> 4 & 0xF) == 0 &&
           (id & 0xF) == node && (id >> 8 & 0xFF) >= 2 && f.len >= 2 && f.data[0] == node &&
           f.data[1] == static_cast<uint8_t>(~node);
}

bool announce_as_klipper(int node)
{
    can_frame a{};
    a.can_id = bridge_ident(bridgeAnnounce, static_cast<uint32_t>(node), 0, 0) | CAN_EFF_FLAG;
    return board2can(&a, sizeof a);
}

// This project's Klipper: announce in the bridge's protocol until its update command, answer
// it (same two bytes), then, its image's start erased, reset into Duet's bootloader.
int klipper2bootloader()
{
    auto start = Clock::now();
    auto nextAnnounce = start;
    unsigned announces = 0;
    for (;;) {
        if (Clock::now() >= nextAnnounce) {
            if (!announce_as_klipper(board.options.klipper))
                return systemError;
            announces++;
            nextAnnounce += std::chrono::milliseconds(klipperAnnounceMs);
        }
        if (ms_since(start) > board.options.timeoutMs)
            return fail(timedOut, "no update command within %d ms (%u announces as Klipper's MCU %d)",
                        board.options.timeoutMs, announces, board.options.klipper);
        int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextAnnounce - Clock::now()).count());
        canfd_frame f;
        ssize_t n = can2board(&f, std::max(wait, 1), update_command);
        if (n < 0)
            return systemError;
        if (n == 0)
            continue;
        canfd_frame answer{};
        uint32_t node = static_cast<uint32_t>(board.options.klipper);
        answer.can_id = bridge_ident(bridgeUpdate, node, 0, 2) | CAN_EFF_FLAG;
        answer.len = 2;
        answer.data[0] = f.data[0];
        answer.data[1] = f.data[1];
        if (!board2can(&answer, CANFD_MTU))
            return systemError;
        printf("boardsim: Klipper's MCU %u took the update command after %u announce(s); starting the bootloader\n",
               node, announces);
        usleep(resetMs * 1000);
        return matches;
    }
}

bool send_request(uint32_t offset, uint32_t length, uint8_t version)
{
    size_t size;
    canfd_frame f = wire::block_request(board.options.node, offset, length, version, !board.options.classicRequests,
                                        board_type(), &size);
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
        if (!send_request(size, board.options.blockSize, 0))
            return systemError;
        return expect_silence("to a request at the image's end");
    case Inject::version1:
        if (!send_request(0, board.options.blockSize, 1))
            return systemError;
        return expect_silence("to a request of bootloader version 1");
    case Inject::zeroLength:
        if (!send_request(56, 0, 0))
            return systemError;
        return expect_silence("to a request for 0 bytes");
    }
    return systemError;
}

// A block response as Duet's main board sends it: to this board, right layout, zeros after
// the payload. Its offset and length are the board's to judge.
int check_response(const canfd_frame &f, ssize_t n)
{
    wire::Response r = wire::response_fields(f);
    size_t payload = 8 + r.dataLength;
    bool ok = n == static_cast<ssize_t>(CANFD_MTU) &&
              f.can_id == (wire::ident(wire::typeBlockResponse, wire::hostNode, board.options.node) | CAN_EFF_FLAG) &&
              (f.flags & ~canfdFdf) == 0 && f.__res0 == 0 && f.__res1 == 0 &&
              (f.len == payload || f.len == wire::fd_length_for(payload)) && r.dataLength <= 56 &&
              r.spare2 == 0 && zero_from(f.data, payload, CANFD_MAX_DLEN) &&
              (r.err != 0 || (r.fileLength == board.expected.size() && r.dataLength > 0));
    if (!ok)
        return fail(protocolError, "bad response: %s", describe(f, n).c_str());
    return matches;
}

uint32_t le32(const uint8_t *at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

uint32_t crc32(const uint8_t *bytes, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; b++)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The bootloader's test before it starts an image: vectors, and vector 7 at a matching CRC-32.
bool image_valid(const std::vector<uint8_t> &img)
{
    bool same5x = same5x_board();
    uint32_t flashStart = same5x ? 0x10000 : 0x4000, flashEnd = same5x ? 0x80000 : 0x40000;
    uint32_t ramEnd = same5x ? 0x20030000 : 0x20008000;
    if (img.size() < 32)
        return false;
    uint32_t sp = le32(&img[0]), reset = le32(&img[4]), v7 = le32(&img[28]);
    if (sp < 0x20000000 || sp > ramEnd || reset < flashStart || reset >= flashEnd || v7 < flashStart ||
        v7 > flashEnd - 4 || (v7 & 3) != 0 || v7 - flashStart + 4 > img.size())
        return false;
    return crc32(img.data(), v7 - flashStart) == le32(&img[v7 - flashStart]);
}

// One pass of the bootloader from offset 0: true when every block arrived, false after a
// time-out or an error code (the board then restarts). *status is set on a fault of the run.
bool bootloader_pass(int *status, bool *anyResponse)
{
    const uint32_t blockSize = board.options.blockSize;
    uint32_t fileLength = 0xFFFFFFFF; // known from the first response
    *status = matches;
    for (uint32_t start = 0; start < fileLength;) {
        uint32_t received = 0;
        if (!send_request(start, blockSize, 0))
            return *status = systemError, false;
        for (;;) {
            canfd_frame f;
            ssize_t n = can2board(&f, blockTimeoutMs);
            if (n < 0)
                return *status = systemError, false;
            if (n == 0 && received == 0) {
                printf("boardsim: Block receive timeout at offset %u; restarting\n", start);
                return false;
            }
            if (n == 0) {
                printf("boardsim: asking again for the rest of the block at %u from %u\n", start, start + received);
                if (!send_request(start + received, blockSize - received, 0))
                    return *status = systemError, false;
                continue;
            }
            if (wire::ident_type(f.can_id & CAN_EFF_MASK) != wire::typeBlockResponse)
                return *status = fail(protocolError, "unexpected frame in the bootloader: %s", describe(f, n).c_str()),
                       false;
            if (++board.responses == board.options.drop)
                continue; // lost on the bus: never reached the board
            if ((*status = check_response(f, n)) != matches)
                return false;
            *anyResponse = true;
            wire::Response r = wire::response_fields(f);
            if (r.err != 0) {
                printf("boardsim: error %u from the host at offset %u; restarting\n", r.err, r.fileOffset);
                return false;
            }
            fileLength = r.fileLength;
            if (r.fileOffset < start || r.fileOffset > start + received)
                continue; // outside what it has of the block: not taken
            uint32_t at = r.fileOffset - start, room = blockSize - at;
            uint32_t copied = std::min(room, r.dataLength);
            copied = std::min<uint32_t>(copied, fileLength - r.fileOffset);
            std::copy(r.data, r.data + copied, board.flashed.begin() + r.fileOffset);
            received = std::max(received, at + copied);
            if (received >= blockSize || received >= fileLength - start)
                break;
        }
        start += received;
    }
    return true;
}

// Bootloader: passes from offset 0 until an image passes the check, every response checked.
int flash()
{
    board.flashed.assign(board.expected.size(), 0);
    auto begin = Clock::now();
    bool rejectedOnce = false;
    for (unsigned pass = 1;; pass++) {
        int status;
        bool anyResponse = false;
        bool complete = bootloader_pass(&status, &anyResponse);
        if (status != matches)
            return status;
        if (!complete) {
            if (!anyResponse && rejectedOnce)
                return fail(rejected, "image rejected by the check; asked again from offset 0 and got no answer");
            if (ms_since(begin) > board.options.timeoutMs)
                return fail(timedOut, "no complete image within %d ms", board.options.timeoutMs);
            usleep(restartMs * 1000);
            continue;
        }
        double seconds = ms_since(begin) / 1000.0;
        printf("boardsim: pass %u: %zu bytes in blocks of %u, %u responses, %.3f s\n", pass, board.expected.size(),
               board.options.blockSize, board.responses, seconds);
        usleep(checkMs * 1000);
        if (!image_valid(board.flashed)) {
            printf("boardsim: image check failed (vector 7 / CRC-32); resetting and asking again from offset 0\n");
            rejectedOnce = true;
            continue;
        }
        break;
    }
    int mcu = board.options.mcuAnnounce >= 0 ? board.options.mcuAnnounce
                                             : dictionary_node(board.flashed, board.options.node);
    if (mcu >= 0) {
        if (!announce_as_klipper(mcu))
            return systemError;
        printf("boardsim: the new firmware announced itself as MCU %d\n", mcu);
    }
    if (int st = expect_silence("after the image started"); st != matches)
        return st;
    auto diff = std::mismatch(board.flashed.begin(), board.flashed.end(), board.expected.begin());
    if (diff.first != board.flashed.end()) {
        printf("boardsim: image differs from %s first at byte %td\n", board.options.image.c_str(),
               diff.first - board.flashed.begin());
        return differs;
    }
    printf("boardsim: image matches %s and started\n", board.options.image.c_str());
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
    // This project's Klipper takes the bridge's frames to its node (the destination in bits
    // 0-3), Duet's firmware and bootloader the frames to the board's address (bits 0-6).
    if (board.options.klipper > 0) {
        if (!hardware_filter(static_cast<uint32_t>(board.options.klipper), 0xF))
            return systemError;
        if (int st = klipper2bootloader(); st != matches)
            return st;
    }
    if (!hardware_filter(board.options.node, 0x7F))
        return systemError;
    if (board.options.klipper <= 0 && !board.options.bootloader) {
        if (int st = stock2bootloader(); st != matches)
            return st;
    }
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
