// hostsim: plays Klipper's host on a serial port whose MCU echoes serial data: connects, writes
// a few message blocks and checks that each comes back, one with content followed by an empty block.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "block.h"

namespace {

// Runs a scripted conversation over a serial port and checks the replies byte for byte. main opens
// the port raw, sends the preamble, then writes one block at a time and lets port2answers collect
// its replies before the next is written. Bytes read but not yet used stay in a buffer that main
// owns and hands to each call, so nothing is lost between blocks. The first failure ends the run
// with status 1.
const char usage[] =
    "usage: hostsim PORT [ROUNDS]\n"
    "Plays Klipper's host on PORT (e.g. /tmp/ttyCAN0MCU1) towards an MCU that echoes serial data\n"
    "(mcusim --echo): opens PORT raw, writes Klipper's connect preamble, then a few message blocks,\n"
    "and expects each block back, one with content followed by an empty block with the same\n"
    "sequence byte (the bridge's acknowledgement; an empty block comes back alone).\n"
    "ROUNDS (default 0): then that many more blocks of 1 to 59 content bytes, sequence bytes\n"
    "cycling, each written once the previous one came back, with a summary line for them all.\n"
    "Every line starts with a time stamp '(seconds.microseconds)' as candump -L prints it, so\n"
    "the two can be merged by time. Exit status: 0 all answered, 1 a wrong or missing answer\n"
    "or a failed call, 2 usage.\n";

// Written by Klipper's host at every connect (a serial bootloader's "leave" command).
const std::vector<uint8_t> connectPreamble{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04};

constexpr int answerTimeoutMs = 5000; // generous: the demo's bus may be an emulated machine

// One block to write and its description for the log; the expected replies are derived from
// sequence and content.
struct Exchange {
    uint8_t sequence;
    std::vector<uint8_t> content;
    const char *what;
};

// Fills the largest content a block can hold with consecutive values that end in the sync byte: 59
// bytes from 0x44 (126 - 59 + 1 = 68) to 0x7E. The reader has to go by the length byte, since a
// search for 0x7E would end the block too early.
std::vector<uint8_t> longestContent()
{
    std::vector<uint8_t> c(block::maxLen - block::minLen);
    for (size_t i = 0; i < c.size(); i++)
        c[i] = static_cast<uint8_t>(block::syncByte - c.size() + 1 + i);
    return c;
}

// Klipper numbers its first block 1; message id 1 is "identify", its arguments VLQ-coded.
const std::vector<Exchange> exchanges{
    {0x11, {0x01, 0x00, 0x28}, "identify offset=0 count=40"},
    {0x12, longestContent(), "the longest, 59 content bytes; 7E inside needs no escape"},
    {0x13, {}, "an empty block"},
};

std::string stamp()
{
    timespec t;
    // Wall-clock time, because the stamps are compared with those of another program; the deadline
    // in port2answers uses the steady clock instead.
    clock_gettime(CLOCK_REALTIME, &t);
    char s[40];
    // The padding to six digits keeps the fraction right: 5000 microseconds print as .005000.
    snprintf(s, sizeof s, "(%lld.%06ld)", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
    return s;
}

// Hex bytes; a long run shows its ends and its size.
std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char t[8];
    for (size_t i = 0; i < n; i++) {
        // Jumps from the fifth byte to the last four: with 64 bytes, i goes from 4 to 60. From 13
        // bytes on the target is at least 9, so the condition cannot hold twice.
        if (n > 12 && i == 4) {
            s += " ..";
            i = n - 4;
        }
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    if (n > 12)
        s += " (" + std::to_string(n) + " bytes)";
    return s;
}
std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// A write that takes only part of the bytes counts as a failure; the rest is not sent later.
bool writeAll(int port, const std::vector<uint8_t> &bytes)
{
    if (write(port, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        perror("hostsim: write");
        return false;
    }
    return true;
}

// Returns the open descriptor, which the caller closes, or -1 after printing the reason.
int openRaw(const char *path)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal of this process.
    int port = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) {
        fprintf(stderr, "hostsim: open %s: %s\n", path, strerror(errno));
        return -1;
    }
    termios t{};
    if (tcgetattr(port, &t) == 0) {
        // Without raw mode the terminal layer would echo input, hold it back until a line ends and
        // translate or act on some byte values, which breaks binary blocks.
        cfmakeraw(&t);
        if (tcsetattr(port, TCSANOW, &t) == 0)
            return port;
    }
    fprintf(stderr, "hostsim: raw mode on %s: %s\n", path, strerror(errno));
    close(port);
    return -1;
}

// Reads from the port until the echoed block and, after one with content, its empty block
// arrived, printing each block. The sequence bytes differ from block to block, so the bridge
// never leaves the empty block out as a repeat.
bool port2answers(int port, const Exchange &x, std::vector<uint8_t> &pending, bool show)
{
    // The order is part of the check: the echo must come first, the empty block second. For an
    // empty block both would be identical, and just one is expected.
    std::vector<std::vector<uint8_t>> expected{block::build(x.sequence, x.content)};
    if (!x.content.empty())
        expected.push_back(block::build(x.sequence, {}));
    size_t got = 0;
    // One deadline covers both replies; it is not extended when the first arrives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
    while (got < expected.size()) {
        int n = 0;
        // One read may deliver several blocks, so complete ones are taken out before more is read.
        // The count is tested first, which leaves bytes after the last expected block in pending
        // for the next call.
        while (got < expected.size() && (n = block::whole(pending.data(), pending.size())) > 0) {
            std::vector<uint8_t> b(pending.begin(), pending.begin() + n);
            pending.erase(pending.begin(), pending.begin() + n);
            if (show)
                printf("%s host <- %-38s block seq %02X, %s\n", stamp().c_str(), hex(b).c_str(), b[1],
                       b.size() == block::minLen ? "empty"
                                                 : ("content " + hex(b.data() + 2, b.size() - block::minLen)).c_str());
            if (b != expected[got]) {
                fprintf(stderr, "hostsim: expected %s, got %s\n", hex(expected[got]).c_str(), hex(b).c_str());
                return false;
            }
            got++;
        }
        if (got == expected.size())
            break;
        // More bytes cannot repair a bad start, and there is no search for the next block, so the
        // exchange fails here. With n at 0 the block is merely incomplete and reading goes on.
        if (n < 0) {
            fprintf(stderr, "hostsim: bytes that begin no block: %s\n", hex(pending).c_str());
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{port, POLLIN, 0};
        // Once the time is used up poll is skipped, since a negative time-out would make it wait
        // without limit; r = 0 then leads to the time-out message.
        int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        // After a signal the remaining time is worked out again from the fixed deadline, so
        // interruptions do not lengthen the wait.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            perror("hostsim: poll");
            return false;
        }
        if (r == 0) {
            fprintf(stderr, "hostsim: block seq %02X: %zu of %zu answers within %d ms\n", x.sequence, got,
                    expected.size(), answerTimeoutMs);
            return false;
        }
        uint8_t buf[256];
        ssize_t len = read(port, buf, sizeof buf);
        // A result of 0 is the end of the file; going on would find the port readable again and
        // again without data.
        if (len <= 0) {
            fprintf(stderr, "hostsim: read: %s\n", len < 0 ? strerror(errno) : "end of file");
            return false;
        }
        pending.insert(pending.end(), buf, buf + len);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    char *end = nullptr;
    long rounds = argc == 3 ? strtol(argv[2], &end, 10) : 0;
    // end stays null when ROUNDS is not given. end == argv[2] means no digits were found; a number
    // too large for long comes back as the largest long and fails the upper limit.
    bool badRounds = end && (*end || end == argv[2] || rounds < 0 || rounds > 1000000);
    if (argc < 2 || argc > 3 || argv[1][0] == '-' || badRounds) {
        fputs(usage, stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they happen
    const char *path = argv[1];
    int port = openRaw(path);
    if (port < 0)
        return 1;
    printf("%s host    opened %s, raw\n", stamp().c_str(), path);
    printf("%s host -> %-38s connect preamble, not a block\n", stamp().c_str(), hex(connectPreamble).c_str());
    if (!writeAll(port, connectPreamble))
        return 1;
    // Must live as long as the port: it may hold the beginning of the next reply when port2answers
    // returns.
    std::vector<uint8_t> pending;
    for (const Exchange &x : exchanges) {
        std::vector<uint8_t> b = block::build(x.sequence, x.content);
        printf("%s host -> %-38s block seq %02X: %s\n", stamp().c_str(), hex(b).c_str(), x.sequence, x.what);
        if (!writeAll(port, b) || !port2answers(port, x, pending, true))
            return 1;
    }
    // Sequence bytes 10..1F as Klipper cycles them; the last exchange's 13 is not repeated first.
    for (long i = 0; i < rounds; i++) {
        // The offset 4 continues after 0x13: round 0 uses 0x14, round 11 uses 0x1F and round 12
        // wraps to 0x10. The length runs from 1 to 59 and starts over at round 59.
        Exchange x{static_cast<uint8_t>(0x10 | ((i + 4) & 0x0F)), std::vector<uint8_t>(1 + i % 59), "round"};
        // The content depends on the round, so a late echo of the block 16 rounds earlier, which
        // has the same sequence byte, does not pass. Round 1 sends 07 08.
        for (size_t k = 0; k < x.content.size(); k++)
            x.content[k] = static_cast<uint8_t>(i * 7 + k);
        if (!writeAll(port, block::build(x.sequence, x.content)) || !port2answers(port, x, pending, false)) {
            fprintf(stderr, "hostsim: round %ld of %ld failed\n", i + 1, rounds);
            return 1;
        }
    }
    if (rounds)
        printf("%s host    %ld more blocks of 1 to 59 bytes, each answered in order by its echo and an empty block\n",
               stamp().c_str(), rounds);
    close(port);
    printf("%s host    closed %s: %zu blocks written, each answered by its echo, with an empty block after content\n",
           stamp().c_str(), path, exchanges.size());
    return 0;
}
