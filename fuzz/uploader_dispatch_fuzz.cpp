// Fuzzes the uploader's dispatch with arbitrary frames against a small image. Every frame it
// sends is checked as it goes out: only the acknowledgement and the update command for an
// announce, and for a block request only the image's own bytes, in order, from the offset
// asked for, and only to node 121. The process ends (exit) are caught and must come only where
// they belong.
//
// Input: a set-up byte (image size, a claimed size beyond the real image, the erase state),
// then frames: a read-size byte, a byte saying which send of this frame fails, and the record.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <fcntl.h>
#include <linux/can.h>
#include <sys/mman.h>
#include <unistd.h>
#include <iterator>
#include <vector>

#include "canio.h"
#include "fuzz_input.h"
#include "state.h"
#include "update.h"

namespace {

constexpr uint32_t imageSizes[] = {0, 1, 55, 56, 57, 113, 1000};
constexpr uint8_t noFailure = 0xFF;

struct Expectation {
    enum Kind { nothing, announce_reply, duet_started, block_responses } kind;
    int sends;           // sends made so far for this frame
    uint8_t failingSend; // index of the send that is made to fail
    bool failed;         // a send failed
    bool ackFailed;      // the announce's acknowledgement failed
    uint32_t next;       // block requests: offset of the next block expected
    uint32_t left;       // block requests: bytes of the request not yet served
    bool imageEnded;     // the block carrying the image's last byte has been sent
    bool settles;        // a version-0 request for offset 0: the bootloader's settling pause comes first
    bool rejects;        // a version-0 request for offset 0 after the whole image went out
};

Expectation expect;
std::vector<uint8_t> image;
int imageFd = -1;
uint32_t claimedLength;
bool wholeImageSent; // the model's imageSent: a block carrying the image's last byte went out

jmp_buf processEnd;
bool inDispatch = false;
int exitStatus;
int sleeps;

void check_announce_reply(const void *record, size_t size)
{
    require(size == sizeof(can_frame), "announce replies are classic frame records");
    can_frame f;
    memcpy(&f, record, sizeof f);
    can_frame want{};
    if (expect.sends == 0) {
        want.can_id = 0x97960079; // acknowledgeAnnounce to the board
    } else {
        require(expect.sends == 1 && !expect.ackFailed, "the update command only follows a sent acknowledgement");
        want.can_id = 0x97890079; // updateFirmware for board 121
        want.len = 4;
        want.data[0] = 0x01;
        want.data[2] = 0x79;
        want.data[3] = 0x86;
    }
    require(memcmp(&f, &want, sizeof f) == 0, "announce replies are exactly acknowledgeAnnounce, then updateFirmware");
}

void check_block_response(const void *record, size_t size)
{
    require(!expect.imageEnded, "nothing is sent after the image's last byte");
    require(!expect.failed, "nothing is sent after a failed block");
    require(size == sizeof(canfd_frame), "block responses are CAN FD frame records");
    canfd_frame f;
    memcpy(&f, record, sizeof f);
    uint32_t have = static_cast<uint32_t>(image.size());
    require(expect.next < have, "a block is only sent from bytes the image holds");
    uint32_t want = std::min({56u, expect.left, have - expect.next});
    canfd_frame w{};
    w.can_id = 0x93890079;
    w.len = static_cast<uint8_t>(8 + want);
    uint32_t word0 = (expect.next & 0xFFFFFF) | want << 24;
    uint32_t word1 = claimedLength & 0xFFFFFF;
    memcpy(w.data, &word0, 4);
    memcpy(w.data + 4, &word1, 4);
    memcpy(w.data + 8, image.data() + expect.next, want);
    require(memcmp(&f, &w, sizeof f) == 0, "each block is the next stretch of the image, as large as allowed");
    expect.next += want;
    expect.left -= want;
    if (expect.next == claimedLength)
        expect.imageEnded = true;
}

} // namespace

// Stands in for the socket write: checks the frame and fails it when the input says so.
send_result record2can(int, const void *record, size_t size, int)
{
    require(expect.kind != Expectation::nothing, "frames go out only for an announce or a block request");
    if (expect.kind == Expectation::announce_reply || expect.kind == Expectation::duet_started)
        check_announce_reply(record, size);
    else
        check_block_response(record, size);
    require(expect.kind != Expectation::duet_started || expect.sends == 0, "Duet's firmware gets one acknowledgement");
    bool fails = expect.sends++ == expect.failingSend;
    if (fails) {
        errno = ENETDOWN; // as when the interface goes down
        expect.failed = true;
        if (expect.kind == Expectation::announce_reply && expect.sends == 1)
            expect.ackFailed = true;
        if (expect.kind == Expectation::block_responses) // the block was not sent after all
            expect.imageEnded = false;
    }
    return fails ? sendFailed : sendOk;
}

extern "C" {
// The linker sends the uploader's exit and usleep here (--wrap): an exit returns to the fuzz
// loop, and the bootloader's settling pause costs no time.
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status)
{
    if (!inDispatch)
        __real_exit(status);
    exitStatus = status;
    longjmp(processEnd, 1);
}
int __wrap_usleep(useconds_t)
{
    sleeps++;
    return 0;
}
}

namespace {

void make_image(uint32_t size)
{
    image.resize(size);
    for (uint32_t i = 0; i < size; i++)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
    if (imageFd >= 0)
        close(imageFd);
    imageFd = memfd_create("image", MFD_CLOEXEC);
    if (imageFd < 0 || write(imageFd, image.data(), size) != static_cast<ssize_t>(size)) {
        perror("image");
        abort();
    }
}

// What the handling of this frame may send, from the bytes that were received.
void expect_for(const canfd_frame &f, size_t received, bool erased)
{
    expect = Expectation{};
    expect.failingSend = noFailure;
    uint32_t type = (f.can_id & CAN_EFF_MASK) >> 16;
    uint32_t source = (f.can_id >> 8) & 0x7F;
    if (source != 121)
        return; // another board's frames are never answered
    // After the whole image, the board's announce is Duet's firmware started: acknowledged only.
    if ((type == 4512 || type == 4525) && wholeImageSent)
        expect.kind = Expectation::duet_started;
    else if ((type == 4512 || type == 4525) && !erased)
        expect.kind = Expectation::announce_reply;
    if (type != 5000)
        return;
    uint8_t payload[8] = {};
    size_t held = received > 8 ? std::min<size_t>({received - 8, f.len, 8}) : 0;
    memcpy(payload, f.data, held);
    uint32_t offset = 0, length = 0;
    memcpy(&offset, payload, 3); // little-endian 24-bit fields
    memcpy(&length, payload + 4, 3);
    expect.rejects = payload[3] == 0 && offset == 0 && wholeImageSent;
    expect.settles = payload[3] == 0 && offset == 0 && !wholeImageSent;
    if (payload[3] != 0 || offset >= claimedLength || expect.rejects)
        return;
    expect.kind = Expectation::block_responses;
    expect.next = offset;
    expect.left = length;
}

void check_after(bool ended, bool erasedBefore)
{
    require(sleeps == (expect.settles ? 1 : 0), "one settling pause, and only for a request at offset 0");
    if (expect.kind == Expectation::announce_reply) {
        require(!ended, "an announce never ends the process");
        require(originalFirmwareErase == (expect.sends == 2 && !expect.failed), "the erase is recorded once both commands went out");
        return;
    }
    if (expect.kind == Expectation::duet_started) {
        require(!ended && decidedStatus == 0, "Duet's firmware after the image is the verdict, decided in the loop");
        require(originalFirmwareErase == erasedBefore, "the erase state changes only on an announce answered");
        return;
    }
    if (expect.rejects) {
        require(ended && exitStatus == 3 && expect.sends == 0, "a request from 0 after the whole image ends with 3");
        return;
    }
    if (expect.kind != Expectation::block_responses) {
        require(!ended, "only a block request can end the process");
        require(originalFirmwareErase == erasedBefore, "the erase state changes only on an announce");
        return;
    }
    if (ended && exitStatus == 2)
        require(expect.failed, "status 2 only after a failed block");
    else if (ended)
        require(exitStatus == 1 && expect.next >= image.size() && !expect.failed,
                "status 1 only when the image gave out");
    else
        require((expect.left == 0 || expect.next == claimedLength) && !expect.failed,
                "a request that returns was served in full or up to the image's last byte");
    wholeImageSent = wholeImageSent || expect.imageEnded;
}

// Hands one frame to the uploader; true when the process would have ended during it.
bool dispatch_ends(const canfd_frame &f, size_t received)
{
    inDispatch = true;
    if (setjmp(processEnd) != 0) {
        inDispatch = false;
        return true;
    }
    ProcessReceivedMessage(&f, received, -1);
    inDispatch = false;
    return false;
}

} // namespace

// The uploader's progress lines would drown libFuzzer's own report.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        perror("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in{data, size};
    uint8_t setup = take_byte(in);
    uint32_t real = imageSizes[setup % std::size(imageSizes)];
    if (image.size() != real || imageFd < 0)
        make_image(real);
    // A claimed size beyond the real image: the image shrank after start-up.
    claimedLength = real + ((setup & 0x40) ? (setup >> 3 & 7) + 1 : 0);
    fileLength = claimedLength;
    originalFirmwareErase = (setup & 0x80) != 0;
    imageSent = wholeImageSent = false;
    passes = 0;
    decidedStatus = -1;
    while (!input_empty(in)) {
        size_t received = take_byte(in) % 73;
        uint8_t failing = take_byte(in);
        canfd_frame f{};
        take_bytes(in, reinterpret_cast<uint8_t *>(&f), received);
        bool erased = originalFirmwareErase;
        expect_for(f, received, erased);
        expect.failingSend = failing >= 0x80 ? noFailure : failing & 0x1F;
        file = dup(imageFd);
        sleeps = 0;
        bool ended = dispatch_ends(f, received);
        close(file);
        check_after(ended, erased);
        if (ended)
            break; // the process would be gone
    }
    return 0;
}
