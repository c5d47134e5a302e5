// The tool board's side of a firmware update, for timing the uploader: announce, then block requests.
#include "board.h"

#include <algorithm>
#include <cstring>
#include <linux/can.h>
#include <poll.h>
#include <random>
#include <unistd.h>

#include "clock.h"

namespace {

// Identifier words of the board (node 121) talking to the uploader (node 0) and back:
// message type in bits 16-31, source in 8-15, destination in 0-7, extended frame.
constexpr uint32_t announceId = CAN_EFF_FLAG | 4512u << 16 | 121u << 8;
constexpr uint32_t requestId = CAN_EFF_FLAG | 5000u << 16 | 121u << 8;
constexpr uint32_t acknowledgeId = CAN_EFF_FLAG | 6038u << 16 | 121u;
constexpr uint32_t responseId = CAN_EFF_FLAG | 5001u << 16 | 121u;
constexpr int waitMs = 2000;

bool nextFrame(int socket, canfd_frame &f, int timeoutMs)
{
    pollfd p{socket, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && read(socket, &f, sizeof f) > 0;
}

bool acknowledged(int socket)
{
    for (int tries = 0; tries < 100; tries++) {
        can_frame a{};
        a.can_id = announceId;
        (void)write(socket, &a, sizeof a);
        canfd_frame f;
        for (int64_t end = nowNs() + 100000000; nowNs() < end;)
            if (nextFrame(socket, f, 100) && f.can_id == acknowledgeId)
                return true;
    }
    return false;
}

bool request(int socket, uint32_t offset, uint32_t length)
{
    can_frame r{};
    r.can_id = requestId;
    r.len = 8;
    uint32_t words[2] = {offset & 0xFFFFFF, length & 0xFFFFFF}; // bootloader and board version 0
    memcpy(r.data, words, sizeof words);
    return write(socket, &r, sizeof r) == sizeof r;
}

} // namespace

std::vector<uint8_t> testImage(size_t size)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> image(size);
    for (auto &b : image)
        b = static_cast<uint8_t>(rng());
    return image;
}

UploadRun boardUpload(int socket, const std::vector<uint8_t> &image, uint32_t requestLength)
{
    UploadRun run;
    run.acknowledged = acknowledged(socket);
    if (!run.acknowledged)
        return run;
    uint32_t size = static_cast<uint32_t>(image.size()), offset = 0;
    int64_t start = nowNs(), first = 0, last = 0;
    while (offset < size) {
        uint32_t want = std::min(requestLength, size - offset), got = 0;
        if (!request(socket, offset, want))
            return run;
        canfd_frame f;
        while (got < want) {
            if (!nextFrame(socket, f, offset == 0 ? 5 * waitMs : waitMs))
                return run;
            if (f.can_id != responseId)
                continue; // the update command after the acknowledgement
            uint32_t words[2];
            memcpy(words, f.data, sizeof words);
            uint32_t at = words[0] & 0xFFFFFF, n = words[0] >> 24 & 0x3F;
            if (at != offset + got || n == 0 || at + n > size || f.len != n + 8 ||
                memcmp(f.data + 8, image.data() + at, n) != 0) {
                run.bad++;
                return run;
            }
            last = nowNs();
            if (run.blocks++ == 0)
                first = last;
            got += n;
        }
        offset += got;
    }
    run.complete = true;
    // The new firmware shows itself as Klipper's MCU 1 in the bridge's protocol (type 2, announce):
    // the uploader's verdict without its silent wait.
    can_frame mcu{};
    mcu.can_id = (2u << 24 | 1u << 4) | CAN_EFF_FLAG;
    run.announcedNs = nowNs();
    if (write(socket, &mcu, sizeof mcu) != static_cast<ssize_t>(sizeof mcu))
        run.complete = false;
    run.firstBlockMs = static_cast<double>(first - start) / 1e6;
    if (last > first)
        run.blocksPerSec = static_cast<double>(run.blocks - 1) * 1e9 / static_cast<double>(last - first);
    return run;
}
