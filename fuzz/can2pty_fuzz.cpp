// Fuzzes the bridge's frame receiver with arbitrary records and read sizes: the host may only
// ever see a block built from bytes that were received, and the bus only the announce reply.
//
// Input: the MCU address byte, a byte whose low bit says whether a client has the port open,
// then records: a read-size byte (0 to 72 bytes received) and the 72 bytes of the record.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "can2pty.h"
#include "fuzz_input.h"
#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifdef FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

int ptyPeer = -1; // what the host reads
int busPeer = -1; // what the rest of the bus receives
int hostLastEmpty = -1; // sequence byte of the last empty block the host read, -1 before the first
int hostCompanion = -1; // sequence byte of the bridge's empty block the MCU has not yet repeated, or -1

// Stand-ins for the pty master and the CAN socket, made once: a pipe keeps the byte stream,
// a SEQPACKET pair keeps each frame whole.
void open_stand_ins()
{
    int p[2];
    int s[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) {
        perror("stand-ins for pty and socket");
        abort();
    }
    ptyPeer = p[0];
    fd = p[1];
    sock = s[0];
    busPeer = s[1];
    fcntl(busPeer, F_SETFL, O_NONBLOCK);
}

Bytes drain_pty()
{
    Bytes out;
    uint8_t b[4096];
    ssize_t n;
    while ((n = read(ptyPeer, b, sizeof b)) > 0)
        out.insert(out.end(), b, b + n);
    return out;
}

std::vector<Bytes> drain_bus()
{
    std::vector<Bytes> frames;
    uint8_t b[256];
    ssize_t n;
    while ((n = recv(busPeer, b, sizeof b, MSG_DONTWAIT)) >= 0)
        frames.emplace_back(b, b + n);
    return frames;
}

// A block around n (at most 64) content bytes.
Bytes block_of(uint8_t sequence, const uint8_t *content, size_t n)
{
    require(n <= 64, "a frame carries at most 64 content bytes");
    uint8_t b[64 + 5];
    b[0] = static_cast<uint8_t>(n + 5);
    b[1] = sequence;
    std::copy_n(content, n, b + 2);
    uint16_t crc = reference_crc(b, n + 2);
    b[n + 2] = static_cast<uint8_t>(crc >> 8);
    b[n + 3] = static_cast<uint8_t>(crc);
    b[n + 4] = 0x7E;
    return Bytes(b, b + n + 5);
}

// What the host reads for a block from the MCU. The MCU's first empty block that repeats a
// companion empty block the bridge added is its acknowledgement arriving late: consumed. Any
// other block is relayed, and a block with content gets an empty block with its sequence byte
// unless the host's last empty block had that byte (a repeat reads as a NAK). lastEmpty and
// companion follow what the host has read.
Bytes relayed(uint8_t sequence, const uint8_t *content, size_t n, int &lastEmpty, int &companion)
{
    if (n == 0 && sequence == companion) {
        companion = -1;
        return {};
    }
    Bytes out = block_of(sequence, content, n);
    bool added = n > 0 && sequence != lastEmpty;
    if (added) {
        Bytes empty = block_of(sequence, nullptr, 0);
        out.insert(out.end(), empty.begin(), empty.end());
    }
    if (added || n == 0) {
        lastEmpty = sequence;
        companion = added ? sequence : -1;
    }
    return out;
}

void check_one(const canfd_frame &sent, int nbytes)
{
    Bytes host = drain_pty();
    std::vector<Bytes> bus = drain_bus();
    uint32_t id = sent.can_id;
    uint32_t source = id >> 4 & 0xF, type = id >> 24 & 0x7, msglen = id >> 8 & 0xFF, sequence = id >> 16 & 0xFF;
    // Only extended data frames are the MCU's; standard-format, remote and error frames never are.
    bool extendedData = (id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == CAN_EFF_FLAG;
    bool fromMcu = nbytes >= 8 && extendedData && source == mcuAddress;
    if (fromMcu && type == 0 && active != 0) {
        require(bus.empty(), "serial data is never answered on the bus");
        int carried = std::min(nbytes - 8, static_cast<int>(sent.len));
        carried = std::max(0, std::min(carried, 64));
        if (static_cast<int>(msglen) <= carried) {
            require(host == relayed(static_cast<uint8_t>(sequence), sent.data, msglen, hostLastEmpty, hostCompanion),
                    "received serial data reaches the host as its block, with an empty block unless that repeats one");
        } else {
            // More content announced than received: dropped, or cut to the bytes received.
            int lastEmpty = hostLastEmpty, companion = hostCompanion;
            bool cut = host == relayed(static_cast<uint8_t>(sequence), sent.data, static_cast<size_t>(carried), lastEmpty,
                                       companion);
            require(host.empty() || cut, "content that was not received never reaches the host");
            if (!host.empty()) {
                hostLastEmpty = lastEmpty;
                hostCompanion = companion;
            }
        }
        return;
    }
    require(host.empty(), "only the MCU's serial data, while the port is open, reaches the host");
    if (fromMcu && type == 2) {
        require(bus.size() == 1, "an announce from the MCU gets exactly one reply");
        require(bus[0].size() == sizeof(can_frame), "the reply is a classic frame record");
        can_frame reply;
        memcpy(&reply, bus[0].data(), sizeof reply);
        require(reply.can_id == (0x83000000u | (mcuAddress & 0xFu)), "the reply is acknowledgeAnnounce to the MCU");
        require(reply.len == 0, "the reply carries no data");
        return;
    }
    require(bus.empty(), "every other frame is ignored");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fd < 0)
        open_stand_ins();
    FuzzInput in{data, size};
    mcuAddress = take_byte(in);
    active = take_byte(in) & 1;
    lastEmptySeq = hostLastEmpty = -1; // each input is a run of its own
    pendingCompanionSeq = hostCompanion = -1;
    // The record as a read leaves it: the bytes past the read are whatever stood there before.
    canfd_frame *record = new canfd_frame;
    while (!input_empty(in)) {
        int nbytes = take_byte(in) % 73;
        canfd_frame sent;
        take_bytes(in, reinterpret_cast<uint8_t *>(&sent), sizeof sent);
        memcpy(record, &sent, sizeof sent);
#ifdef FUZZ_ASAN
        // Bytes the read did not bring must not be looked at.
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t *>(record) + nbytes, sizeof *record - static_cast<size_t>(nbytes));
#endif
        can2pty(record, nbytes);
#ifdef FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
#endif
        check_one(sent, nbytes);
    }
    delete record;
    return 0;
}
