// boardsim's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Inject { endOffset, version1, zeroLength };

struct Options {
    std::string interface = "can0";
    std::string image;            // what the board must end up holding
    uint32_t requestLength = 56;  // bytes asked for per block request
    bool bootloader = false;      // start in the bootloader, without announcing
    bool classicRequests = false; // 8-byte classic requests instead of 64-byte CAN FD ones
    std::vector<Inject> injects;  // odd requests that must stay unanswered, sent before the flash
    int quietMs = 1000;           // how long an unanswered request is watched
    int timeoutMs = 10000;        // silence after which the uploader is given up
};

// Fills options from argv; false (after printing usage or an error) when the run should stop,
// with *status the exit status to use.
bool parse_options(int argc, char **argv, Options *options, int *status);
