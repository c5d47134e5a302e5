// boardsim's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Inject { endOffset, version1, zeroLength };

struct Options {
    std::string interface = "can0";
    std::string image;            // what the board must end up holding
    uint32_t node = 121;          // the board's CAN address; it hears only frames to it or to 127
    bool newAnnounce = true;      // announce type 4525 (firmware 3.4.0beta5 on) instead of 4512
    uint32_t blockSize = 16384;   // flash block asked for at once: 16 KiB SAMC21, 64 KiB SAME5x
    uint32_t flashStart = 0;      // firmware flash start, 0x4000 SAMC21 or 0x10000 SAME5x; 0: by block size
    unsigned drop = 0;            // the n-th block response (from 1) is lost on its way; 0 none
    bool bootloader = false;      // start in the bootloader, without announcing
    bool classicRequests = false; // 8-byte classic requests instead of 64-byte CAN FD ones
    std::vector<Inject> injects;  // odd requests that must stay unanswered, sent before the flash
    int mcuAnnounce = -1;         // once started, Klipper's MCU announces as this bridge address (0-15); -1:
                                  // from the node the flashed image's dictionary names, if it names one
    int klipper = -1;             // start as this project's Klipper at this bridge node (1-15); -1 not
    int quietMs = 1000;           // how long an unanswered request is watched
    int timeoutMs = 30000;        // silence after which the uploader is given up
};

// Fills options from argv; false (after printing usage or an error) when the run should stop,
// with *status the exit status to use.
bool parse_options(int argc, char **argv, Options *options, int *status);
