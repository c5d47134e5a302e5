// The Duet 3 bootloader's own test of an image, and the preparation that makes a plain Klipper
// binary pass it. The arithmetic is pure; the file helpers only read or write the named files.
#pragma once

#include <cstddef>
#include <cstdint>

// The two board families' firmware flash and RAM, as their bootloaders check them.
struct BoardFamily {
    const char *name;
    uint32_t flashStart; // where the bootloader ends and the firmware is linked to run
    uint32_t flashEnd;
    uint32_t ramStart, ramEnd;
};
constexpr BoardFamily samc21{"SAMC21 (TOOL1LC, EXP1XD, SZP)", 0x4000, 0x40000, 0x20000000, 0x20008000};
constexpr BoardFamily same5x{"SAME5x (EXP1HCL, TOOL1RR, M23CL)", 0x10000, 0x80000, 0x20000000, 0x20030000};

// The family an image is linked for, from its reset vector; nullptr when it fits neither (an
// image linked at 0, or no vector table at all).
const BoardFamily *family_of(uint32_t resetVector);

// zlib's CRC-32 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF), continued over n
// bytes: start with crc 0.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t n);

constexpr size_t vectorWords = 8; // the stack pointer, the reset handler, ... vector 7
constexpr size_t checkTextSize = 512;

// Checks the header words of an image of size bytes: stack pointer, reset handler and where
// vector 7 points. Returns the offset of the stored CRC-32 in the file, or -1 with text saying
// what is wrong and how to put it right.
long image_layout_check(const uint32_t (&v)[vectorWords], uint32_t size, char (&text)[checkTextSize]);

// The whole check on the open image fd of size bytes: 0 when the bootloader will start it, -1
// with text saying what is wrong and how to put it right.
int image_check(int fd, uint32_t size, char (&text)[checkTextSize]);

// Writes to out the plain binary in with its length padded to a multiple of 4, vector 7
// pointing just past it and the CRC-32 of it all appended. 0, or 1 after a report.
int image_prepare(const char *in, const char *out);
