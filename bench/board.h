// The tool board's side of a firmware update, for timing the uploader: announce, then block requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct UploadRun {
    bool acknowledged = false; // the uploader answered the announce
    bool complete = false;     // every byte of the image arrived, in order and unchanged
    long blocks = 0, bad = 0;
    double firstBlockMs = 0;   // from the first request (offset 0, where the uploader pauses)
    double blocksPerSec = 0;   // from the first block to the last
    int64_t announcedNs = 0;   // when the new firmware announced itself after the last block
    double verdictMs = 0;      // from that announce to the uploader's exit
};

// Announces until the uploader acknowledges, then requests image from offset 0 in requests of
// requestLength bytes, checking every block; stops at the first block that does not arrive.
// After the last block it announces as the new firmware does, in the bridge's protocol.
UploadRun boardUpload(int socket, const std::vector<uint8_t> &image, uint32_t requestLength);

// A deterministic pseudo-random image of size bytes.
std::vector<uint8_t> testImage(size_t size);
