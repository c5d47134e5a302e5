// Benchmark traffic: numbered message blocks, the frames that carry them, and reading them back.
#pragma once

#include <cstdint>
#include <linux/can.h>

// What sits between the host's pty and the MCU's socket: the bridge, or the trivial relay that
// only moves bytes (its frames carry whole blocks, its pty bytes are whatever the frame held).
enum relay_kind { relay_bridge, relay_raw };

constexpr uint8_t mcuNode = 1;
constexpr int indexBytes = 4; // every block's content starts with its number

// Content length of block number index in a stream: 4 to 59 bytes, each in turn.
int streamContentLength(uint32_t index);

// Writes block number index with n (4 to 59) content bytes into out; returns its length, n + 5.
int numberedBlock(uint8_t *out, uint32_t index, int n);

// The frame the MCU sends for block number index with n content bytes.
canfd_frame mcuFrame(relay_kind kind, uint32_t index, int n);

// Bytes in arrival order, taken off the front block by block.
struct BlockStream {
    uint8_t buf[8192];
    int len = 0;
};

struct Parsed {
    bool bad = false;   // no valid block starts here: one byte was dropped
    int contentLen = 0; // 0: an empty block (the bridge's acknowledgement after each relayed one)
    uint32_t index = 0;
};

// Takes the next block off the front of s into p; false when more bytes are needed.
bool nextBlock(BlockStream &s, Parsed &p);
// One read of fd appended to s; false on end of file or error (EAGAIN included).
bool appendRead(int fd, BlockStream &s);
// Appends len bytes to s; false when they do not fit.
bool appendBytes(BlockStream &s, const uint8_t *bytes, int len);

// Block number of a frame the bridge sent to the MCU; false when the frame is not one.
bool frameIndex(const canfd_frame &f, uint32_t &index);
