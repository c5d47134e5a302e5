// The Duet 3 bootloader's own test of an image, and the preparation that makes a plain Klipper
// binary pass it.
#include "image_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t offsetLimit = 1u << 24; // block messages carry 24-bit offsets and sizes

const char prepareHint[] = "make it with: quorrelby --prepare out/klipper.bin --image IMAGE";

// The image's CRC over its first `count` bytes, read in pieces.
bool crc_of_file(int fd, uint32_t count, uint32_t *crc)
{
    uint8_t piece[4096];
    *crc = 0;
    for (uint32_t at = 0; at < count;) {
        size_t want = count - at < sizeof piece ? count - at : sizeof piece;
        ssize_t n = pread(fd, piece, want, at);
        if (n <= 0)
            return false;
        *crc = crc32_update(*crc, piece, static_cast<size_t>(n));
        at += static_cast<uint32_t>(n);
    }
    return true;
}

} // namespace

const BoardFamily *family_of(uint32_t resetVector)
{
    for (const BoardFamily *f : {&same5x, &samc21})
        if (resetVector >= f->flashStart && resetVector < f->flashEnd)
            return f;
    return nullptr;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t n)
{
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

long image_layout_check(const uint32_t (&v)[vectorWords], uint32_t size, char (&text)[checkTextSize])
{
    const BoardFamily *f = family_of(v[1]);
    if (!f) {
        snprintf(text, sizeof text,
                 "its reset vector 0x%08X lies in no board's firmware flash (from 0x%X on SAMC21 boards, from "
                 "0x%X on SAME5x boards): build Klipper with the 16 KiB (SAMC21) or 64 KiB (SAME5x) bootloader "
                 "offset",
                 v[1], samc21.flashStart, same5x.flashStart);
        return -1;
    }
    if (v[0] < f->ramStart || v[0] > f->ramEnd) {
        snprintf(text, sizeof text,
                 "its initial stack pointer 0x%08X lies outside the RAM of a %s board (0x%08X-0x%08X): this is not "
                 "a firmware binary for it",
                 v[0], f->name, f->ramStart, f->ramEnd);
        return -1;
    }
    if (size > f->flashEnd - f->flashStart) {
        snprintf(text, sizeof text, "its %u bytes do not fit the %u bytes of firmware flash of a %s board", size,
                 f->flashEnd - f->flashStart, f->name);
        return -1;
    }
    uint64_t crcAt = static_cast<uint64_t>(v[7]) - f->flashStart;
    if (v[7] < f->flashStart || v[7] > f->flashEnd - 4 || (v[7] & 3u) != 0 || crcAt + 4 > size) {
        snprintf(text, sizeof text,
                 "its vector 7 (0x%08X) points at no CRC-32 within its %u bytes, as in a plain Klipper build; "
                 "the bootloader would reject it after erasing the board; %s",
                 v[7], size, prepareHint);
        return -1;
    }
    return static_cast<long>(crcAt);
}

int image_check(int fd, uint32_t size, char (&text)[checkTextSize])
{
    uint32_t v[vectorWords] = {};
    if (size < sizeof v || pread(fd, v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        snprintf(text, sizeof text, "its %u bytes hold no vector table (%zu bytes at least)", size, sizeof v);
        return -1;
    }
    long crcAt = image_layout_check(v, size, text);
    if (crcAt < 0)
        return -1;
    uint32_t stored = 0, crc = 0;
    if (pread(fd, &stored, sizeof stored, crcAt) != static_cast<ssize_t>(sizeof stored) ||
        !crc_of_file(fd, static_cast<uint32_t>(crcAt), &crc)) {
        snprintf(text, sizeof text, "reading it failed: %s", strerror(errno));
        return -1;
    }
    if (crc != stored) {
        snprintf(text, sizeof text,
                 "the CRC-32 of its first %ld bytes is 0x%08X, but the word after them is 0x%08X: a plain "
                 "Klipper build, or an image changed after it was prepared; %s",
                 crcAt, crc, stored, prepareHint);
        return -1;
    }
    return 0;
}

int image_prepare(const char *in, const char *out)
{
    int src = open(in, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        perror(in);
        return 1;
    }
    struct stat st;
    uint32_t v[vectorWords] = {};
    if (fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof v) ||
        st.st_size >= offsetLimit - 8 || pread(src, v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        fprintf(stderr, "%s: not a firmware binary of %zu bytes to %u bytes\n", in, sizeof v, offsetLimit - 8);
        close(src);
        return 1;
    }
    const BoardFamily *f = family_of(v[1]);
    if (!f) {
        fprintf(stderr,
                "%s: reset vector 0x%08X lies in no board's firmware flash: build Klipper with the 16 KiB "
                "(SAMC21) or 64 KiB (SAME5x) bootloader offset\n",
                in, v[1]);
        close(src);
        return 1;
    }
    uint32_t length = static_cast<uint32_t>(st.st_size);
    uint32_t padded = (length + 3u) & ~3u;
    v[7] = f->flashStart + padded;
    int dst = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dst < 0) {
        perror(out);
        close(src);
        return 1;
    }
    // Copies the binary with its new vector 7 and zero padding, the CRC running over what goes out.
    uint8_t piece[4096];
    uint32_t crc = 0;
    bool ok = true;
    for (uint32_t at = 0; ok && at < padded;) {
        size_t want = padded - at < sizeof piece ? padded - at : sizeof piece;
        memset(piece, 0, sizeof piece);
        ok = at >= length || pread(src, piece, want, at) > 0;
        if (at < sizeof v)
            memcpy(piece, reinterpret_cast<uint8_t *>(v) + at, sizeof v - at);
        crc = crc32_update(crc, piece, want);
        ok = ok && write(dst, piece, want) == static_cast<ssize_t>(want);
        at += static_cast<uint32_t>(want);
    }
    ok = ok && write(dst, &crc, sizeof crc) == static_cast<ssize_t>(sizeof crc);
    if (!ok || close(dst) != 0) {
        perror(out);
        close(src);
        return 1;
    }
    close(src);
    printf("%s: %u bytes for a %s board, vector 7 0x%08X, CRC-32 0x%08X\n", out, padded + 4, f->name, v[7], crc);
    return 0;
}
