// Uploader test fixtures: a handler run in a child process with its output and sent records
// captured, temporary images, and received frames built from raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/can.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "fixtures.h"
#include "image_check.h"

namespace uploader {

// What a child did: exit status (99 when the body returned), its output, the records it wrote
// to its end of a SEQPACKET pair (one record per write, as on a CAN socket), and its run time.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::vector<uint8_t>> records;
    double seconds = 0;
};
constexpr int returned = 99;

// Runs body(socket) in a child, so exits are observed and process-wide state stays there.
inline Outcome in_child(const std::function<void(int socket)> &body)
{
    Outcome o;
    fixture::Pair pair = fixture::seqpacket_pair();
    int out[2], err[2];
    if (pair.a < 0 || pipe(out) != 0 || pipe(err) != 0)
        return o;
    fflush(stdout);
    fflush(stderr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(err[0]), close(out[1]), close(err[1]), close(pair.b);
        setvbuf(stdout, nullptr, _IONBF, 0);
        body(pair.a);
        _exit(returned);
    }
    close(out[1]), close(err[1]), close(pair.a);
    o.out = fixture::drain(out[0], 10000);
    o.err = fixture::drain(err[0], 1000);
    int st = 0;
    waitpid(pid, &st, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (;;) {
        uint8_t record[128];
        ssize_t n = recv(pair.b, record, sizeof record, MSG_DONTWAIT);
        if (n <= 0)
            break;
        o.records.emplace_back(record, record + n);
    }
    close(out[0]), close(err[0]), close(pair.b);
    return o;
}

// A temporary directory, removed with everything in it at the end of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/quorrelby-test-XXXXXX";
        if (mkdtemp(t))
            path = t;
    }
    ~TempDir()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Image bytes that differ from block to block and from their offsets' low bytes.
inline std::vector<uint8_t> image_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// An image the bootloader accepts, of n bytes (a multiple of 4, at least 36) with the image
// bytes above: a vector table for flashStart, vector 7 at its last word, the CRC-32 there.
inline std::vector<uint8_t> prepared_image(size_t n, uint32_t flashStart = 0x4000)
{
    std::vector<uint8_t> v = image_bytes(n);
    uint32_t words[8] = {0x20008000, flashStart + 0x101, 0, 0, 0, 0, 0, static_cast<uint32_t>(flashStart + n - 4)};
    memcpy(v.data(), words, sizeof words);
    uint32_t crc = static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(n - 4)));
    memcpy(v.data() + n - 4, &crc, 4);
    return v;
}

// As a plain Klipper build has it: the vector table of prepared_image, but vector 7 at an odd
// handler address instead of a CRC-32.
inline std::vector<uint8_t> plain_image(size_t n, uint32_t flashStart = 0x4000)
{
    std::vector<uint8_t> v = prepared_image(n, flashStart);
    uint32_t handler = flashStart + 0x155;
    memcpy(v.data() + 28, &handler, 4);
    return v;
}

// Klipper data dictionaries as Klipper stores them (zlib.compress(json, 9)) naming three MCUs.
inline const std::vector<uint8_t> dictionarySamc21 = {
    0x78, 0xDA, 0xAB, 0x56, 0x4A, 0x2C, 0x28, 0x50, 0xB2, 0x52, 0xF2, 0xCE, 0xC9, 0x2C, 0x28, 0x48, 0x2D, 0x52,
    0xD2, 0x51, 0x4A, 0xCE, 0xCF, 0x4B, 0xCB, 0x4C, 0x57, 0xB2, 0xAA, 0x56, 0x72, 0xF6, 0xF1, 0x77, 0xF6, 0x8E,
    0x77, 0x0B, 0x72, 0x0D, 0x54, 0xB2, 0x32, 0xB1, 0x30, 0x00, 0x03, 0x1D, 0x25, 0x5F, 0xE7, 0x50, 0xA0, 0xFA,
    0xE2, 0xC4, 0xDC, 0x64, 0x23, 0xC3, 0x74, 0x43, 0x8B, 0x44, 0xA5, 0x5A, 0x1D, 0xA5, 0xB2, 0xD4, 0xA2, 0xE2,
    0xCC, 0xFC, 0x3C, 0xA0, 0x78, 0x99, 0x81, 0x9E, 0xA1, 0xB1, 0x52, 0x2D, 0x00, 0x6E, 0x9E, 0x19, 0x25};
inline const std::vector<uint8_t> dictionarySame51 = {
    0x78, 0xDA, 0xAB, 0x56, 0x4A, 0x2C, 0x28, 0x50, 0xB2, 0x52, 0xF2, 0xCE, 0xC9, 0x2C, 0x28, 0x48, 0x2D, 0x52,
    0xD2, 0x51, 0x4A, 0xCE, 0xCF, 0x4B, 0xCB, 0x4C, 0x57, 0xB2, 0xAA, 0x56, 0x72, 0xF6, 0xF1, 0x77, 0xF6, 0x8E,
    0x77, 0x0B, 0x72, 0x0D, 0x54, 0xB2, 0x32, 0xB1, 0x30, 0x00, 0x03, 0x1D, 0x25, 0x5F, 0xE7, 0x50, 0xA0, 0xFA,
    0xE2, 0xC4, 0xDC, 0x54, 0x53, 0xC3, 0x2C, 0x43, 0xCB, 0x44, 0xA5, 0x5A, 0x1D, 0xA5, 0xB2, 0xD4, 0xA2, 0xE2,
    0xCC, 0xFC, 0x3C, 0xA0, 0x78, 0x99, 0x81, 0x9E, 0xA1, 0xB1, 0x52, 0x2D, 0x00, 0x6F, 0x89, 0x19, 0x2E};
inline const std::vector<uint8_t> dictionaryStm32 = {
    0x78, 0xDA, 0xAB, 0x56, 0x4A, 0x2C, 0x28, 0x50, 0xB2, 0x52, 0xF2, 0xCE, 0xC9, 0x2C, 0x28, 0x48, 0x2D, 0x52,
    0xD2, 0x51, 0x4A, 0xCE, 0xCF, 0x4B, 0xCB, 0x4C, 0x57, 0xB2, 0xAA, 0x56, 0x72, 0xF6, 0xF1, 0x77, 0xF6, 0x8E,
    0x77, 0x0B, 0x72, 0x0D, 0x54, 0xB2, 0x32, 0xB1, 0x30, 0x00, 0x03, 0x1D, 0x25, 0x5F, 0xE7, 0x50, 0xA0, 0xFA,
    0xE2, 0x92, 0x5C, 0x63, 0xA3, 0x34, 0x43, 0x03, 0xE3, 0x8A, 0x54, 0xA5, 0x5A, 0x1D, 0xA5, 0xB2, 0xD4, 0xA2,
    0xE2, 0xCC, 0xFC, 0x3C, 0xA0, 0x44, 0x99, 0x81, 0x9E, 0xA1, 0xB1, 0x52, 0x2D, 0x00, 0x88, 0xA1, 0x19, 0x7D};

// A dictionary as Klipper stores it (zlib.compress(json, 9)), from its JSON text.
inline std::vector<uint8_t> dictionary_of(const std::string &json)
{
    uLongf n = compressBound(json.size());
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, reinterpret_cast<const Bytef *>(json.data()), json.size(), 9);
    z.resize(n);
    return z;
}

// This project's Klipper for a TOOL1LC: its node from the board's Duet address (1 without one),
// 1 and 4 Mbit/s with bit-rate switching.
inline const std::vector<uint8_t> dictionaryCanfd = dictionary_of(
    R"({"app":"Klipper","config":{"CLOCK_FREQ":48000000,"MCU":"samc21g18a","CANFD_NODE":0,)"
    R"("CANFD_NODE_DEFAULT":1,"CANFD_NOMINAL_BITRATE":1000000,"CANFD_DATA_BITRATE":4000000,"CANFD_BRS":1},)"
    R"("version":"v0.12.0-canfd"})");

// A Klipper build in miniature, 2000 bytes: a vector table for flashStart (reset handler at
// flashStart + 0x101, vector 7 at a handler), the dictionary at offset 600, and at offset 400
// the word by which its code finds the dictionary when linked at linkBase.
inline std::vector<uint8_t> klipper_like_plain(const std::vector<uint8_t> &dictionary, uint32_t linkBase,
                                               uint32_t flashStart)
{
    std::vector<uint8_t> v = image_bytes(2000);
    uint32_t words[8] = {0x20008000, flashStart + 0x101, flashStart + 0x155, 0, 0, 0, 0, flashStart + 0x155};
    memcpy(v.data(), words, sizeof words);
    memcpy(v.data() + 600, dictionary.data(), dictionary.size());
    uint32_t pointer = linkBase + 600;
    memcpy(v.data() + 400, &pointer, 4);
    return v;
}

// The same, prepared as the bootloader checks it: vector 7 at the CRC-32 in its last word.
inline std::vector<uint8_t> klipper_like_prepared(const std::vector<uint8_t> &dictionary, uint32_t linkBase,
                                                  uint32_t flashStart)
{
    std::vector<uint8_t> v = klipper_like_plain(dictionary, linkBase, flashStart);
    uint32_t v7 = flashStart + 1996;
    memcpy(v.data() + 28, &v7, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, v.data(), 1996));
    memcpy(v.data() + 1996, &crc, 4);
    return v;
}

inline std::string write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
        uint8_t piece[4096];
        for (size_t n; (n = fread(piece, 1, sizeof piece, f)) > 0;)
            bytes.insert(bytes.end(), piece, piece + n);
        fclose(f);
    }
    return bytes;
}

// A sparse file of the given size.
inline std::string sized_file(const std::string &path, off_t size)
{
    int d = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (d >= 0) {
        (void)!ftruncate(d, size);
        close(d);
    }
    return path;
}

// A received record as the socket gives it: identifier word, length field, payload bytes.
struct Received {
    canfd_frame frame{};
    size_t size = CAN_MTU;
};
inline Received received(uint32_t word, uint8_t len, std::initializer_list<uint8_t> payload, size_t size)
{
    Received r;
    r.frame.can_id = word;
    r.frame.len = len;
    size_t i = 0;
    for (uint8_t b : payload)
        r.frame.data[i++] = b;
    r.size = size;
    return r;
}

// A block request from node 121 to node 0 as an 8-byte classic frame.
inline Received request(uint32_t offset, uint32_t length, uint8_t version = 0)
{
    return received(0x93887900, 8,
                    {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                     static_cast<uint8_t>(offset >> 16), version, static_cast<uint8_t>(length),
                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), 0},
                    CAN_MTU);
}

inline Received announce_frame(uint32_t word = 0x91A07900)
{
    return received(word, 0, {}, CAN_MTU);
}

// The uploader's texts for the frames above.
inline const std::string closing = "Src: 121 Dest: 0\r\n";
inline const std::string announced = "Detected original firmware!\r\n"
                              "I'm sending ACK..\r\n"
                              "Sending command to clear flash and activate bootloader...\r\n"
                              "Waiting for bootloader...\r\n";
inline const std::string imageSentLine = "Whole image sent; waiting for the board to check and start it...\r\n";
inline const std::string requestLine = "Received FirmwareUpdateRequest from bootloader\r\n";

inline std::string reports(uint32_t length, uint32_t lreq, uint32_t offset)
{
    return "Requested length " + std::to_string(length) + " \r\nFile read length " + std::to_string(lreq) +
           " \r\nRequested fileOffset " + std::to_string(offset) + "\r\n";
}

inline std::string sending(uint32_t size, uint32_t offset)
{
    return "Sending firmware block size " + std::to_string(size) + " offset " + std::to_string(offset) + "\n\r";
}

inline std::string hex(const std::vector<uint8_t> &v, size_t from, size_t to)
{
    return fixture::hex(v.data() + from, to - from);
}

} // namespace uploader
