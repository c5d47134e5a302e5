// boardsim's command line.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line into an Options record, or ends the run with a usage text and an exit
// status. parse_options walks argv once, taking an option and, where it has one, its value in the
// same step; number vets numeric values against a range. A value that fails its check makes its
// branch's condition false, so the walk falls through to the shared error branch at the end.
// Fields not named keep the defaults from Options. The text below states ranges and defaults as
// literals, so a change to a check or a default has to be repeated here.
const char usage[] =
    "usage: boardsim --image FILE [options]\n"
    "Plays a Duet 3 board on a CAN interface as Duet3D's firmware and bootloader behave: announces\n"
    "itself every 250 ms until acknowledged, takes updateFirmware only for its own address, then,\n"
    "as its bootloader, requests the image block by block, asks again for the rest of a block after\n"
    "2 s, checks the image (vector 7 and CRC-32) and starts it or asks again from offset 0.\n"
    "  --interface IF        CAN interface (default can0)\n"
    "  --image FILE          the image the board must end up with (required)\n"
    "  --node N              the board's address, 1..126 (default 121)\n"
    "  --announce old|new    announce form: 4512 (old firmware) or 4525 (default)\n"
    "  --block-size N        flash block per request, 1..16777215 (default 16384, SAMC21; 65536 is a\n"
    "                        SAME5x board, whose firmware starts at 0x10000 instead of 0x4000)\n"
    "  --flash-start N       0x4000 (16384, SAMC21) or 0x10000 (65536, SAME5x): where the image is\n"
    "                        linked, as the image check knows it (default: by the block size)\n"
    "  --drop N              lose the N-th block response (from 1), as a bus might\n"
    "  --bootloader          start in the bootloader phase, without announcing\n"
    "  --classic-requests    send block requests as 8-byte classic frames (default: 64-byte CAN FD)\n"
    "  --inject KIND         before the flash, send a request that must stay unanswered; KIND is\n"
    "                        end-offset (offset = image size), version1 (bootloaderVersion 1) or\n"
    "                        zero-length (lengthRequested 0 at offset 56); may be repeated\n"
    "  --mcu-announce N      once the image started, announce as Klipper's MCU at address N (0-15) in\n"
    "                        the bridge's protocol, as the new firmware does (default: from the node\n"
    "                        the image's dictionary names, by its CANFD_NODE constants and --node)\n"
    "  --klipper N           start as a board running this project's Klipper at node N (1-15) of the\n"
    "                        bridge's protocol: announce until its update command, answer it, then\n"
    "                        drop into the bootloader\n"
    "  --quiet-ms N          how long an unanswered request is watched (default 1000)\n"
    "  --timeout-ms N        give up when the uploader is silent this long (default 30000)\n"
    "  --help                this text\n"
    "Exit status: 0 image matches and started, 1 image differs, 2 protocol error, 3 time-out,\n"
    "4 image rejected by the check and not sent again, 64 usage or system error.\n";

// Accepts a decimal number within low..high and writes *out only on success. "12x" is refused
// because parsing stops at the x, and hexadecimal fails likewise: "0x10" stops after the 0.
bool number(const char *text, long low, long high, long *out)
{
    char *end;
    // strtol reports overflow only through errno and leaves it untouched on success, so an old
    // value has to be cleared first.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The check for empty text is needed because strtol then returns 0 with end at the terminating
    // NUL, which would otherwise pass as a valid 0.
    if (errno || *text == '\0' || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

} // namespace

// Later occurrences of an option overwrite earlier ones, except --inject, which adds to a list and
// keeps the order given. *status means something only when the result is false; on success it
// still holds 64.
bool parse_options(int argc, char **argv, Options *options, int *status)
{
    *status = 64;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Null when the option is the last argument. The two flags and --help are tested before
        // this matters, so they may come last.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v;
        if (!strcmp(a, "--help")) {
            fputs(usage, stdout);
            *status = 0;
            return false;
        } else if (!strcmp(a, "--bootloader")) {
            options->bootloader = true;
        } else if (!strcmp(a, "--classic-requests")) {
            // From here on each option takes a value, so one test covers the missing value for
            // them all. An unknown word at the very end also gets this message.
            options->classicRequests = true;
        } else if (!value) {
            fprintf(stderr, "boardsim: %s needs a value\n%s", a, usage);
            return false;
        } else if (!strcmp(a, "--interface")) {
            // The extra i++ steps over the value, which is thus never looked at as an option: in
            // "--image --help" the file name is "--help".
            options->interface = value, i++;
        } else if (!strcmp(a, "--image")) {
            // The upper limit is the largest number the 24-bit length field of a block request can
            // carry.
            options->image = value, i++;
        } else if (!strcmp(a, "--block-size") && number(value, 1, 0xFFFFFF, &v)) {
            // Compared as text, so just these two decimal spellings are taken and atol cannot
            // fail. The 0 that means "by block size" cannot be given explicitly.
            options->blockSize = static_cast<uint32_t>(v), i++;
        } else if (!strcmp(a, "--flash-start") && (!strcmp(value, "16384") || !strcmp(value, "65536"))) {
            // 0 and 127 are left out because wire.h uses them for the host and for broadcast.
            options->flashStart = static_cast<uint32_t>(atol(value)), i++;
        } else if (!strcmp(a, "--node") && number(value, 1, 126, &v)) {
            options->node = static_cast<uint32_t>(v), i++;
        } else if (!strcmp(a, "--drop") && number(value, 1, 1 << 30, &v)) {
            options->drop = static_cast<unsigned>(v), i++;
        } else if (!strcmp(a, "--announce") && (!strcmp(value, "old") || !strcmp(value, "new"))) {
            // 0 is a valid address here, which is why the default for "not given" is -1.
            options->newAnnounce = !strcmp(value, "new"), i++;
        } else if (!strcmp(a, "--mcu-announce") && number(value, 0, 15, &v)) {
            options->mcuAnnounce = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--klipper") && number(value, 1, 15, &v)) {
            options->klipper = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--quiet-ms") && number(value, 0, 600000, &v)) {
            options->quietMs = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--timeout-ms") && number(value, 1, 3600000, &v)) {
            options->timeoutMs = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--inject") && !strcmp(value, "end-offset")) {
            options->injects.push_back(Inject::endOffset), i++;
        } else if (!strcmp(a, "--inject") && !strcmp(value, "version1")) {
            options->injects.push_back(Inject::version1), i++;
        } else if (!strcmp(a, "--inject") && !strcmp(value, "zero-length")) {
            options->injects.push_back(Inject::zeroLength), i++;
        } else {
            fprintf(stderr, "boardsim: bad option or value: %s %s\n%s", a, value, usage);
            return false;
        }
    }
    // Checked after the loop because the options may come in any order. An empty file name counts
    // as missing too.
    if (options->image.empty()) {
        fprintf(stderr, "boardsim: --image is required\n%s", usage);
        return false;
    }
    return true;
}
