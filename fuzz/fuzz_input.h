// Taking a fuzz input apart: bytes are consumed front to back, and an exhausted input reads as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
};

inline bool input_empty(const FuzzInput &in) { return in.size == 0; }

inline uint8_t take_byte(FuzzInput &in)
{
    if (in.size == 0)
        return 0;
    in.size--;
    return *in.data++;
}

// Copies up to n bytes into out, zero-filling what the input no longer holds; returns the bytes taken.
inline size_t take_bytes(FuzzInput &in, uint8_t *out, size_t n)
{
    size_t got = n < in.size ? n : in.size;
    memcpy(out, in.data, got);
    memset(out + got, 0, n - got);
    in.data += got;
    in.size -= got;
    return got;
}

// A broken invariant ends the run at once, so libFuzzer keeps the input that broke it.
inline void require(bool holds, const char *what)
{
    if (!holds) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

// CRC-16/MCRF4XX bit by bit, written apart from the bridge's own, to check the blocks it makes.
inline uint16_t reference_crc(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ p[i]);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return crc;
}
