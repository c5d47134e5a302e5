// Decompressing a zlib stream (RFC 1950 around RFC 1951 deflate), as Klipper stores its data
// dictionary in an image; pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Inflates the zlib stream at the start of in (at most inSize bytes) into out. Returns the
// bytes written, or -1 when the stream is malformed, its Adler-32 does not match, or the
// output would exceed outSize.
long zlib_to_bytes(const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize);
