// The uploader's command line.
#pragma once

#include <cstdint>

constexpr int batchLimit = 8; // boards one run flashes side by side

struct UploaderOptions {
    const char *interface = "can0";
    const char *image = "/opt/klipper.bin";
    uint8_t node = 121;               // the board to update (the first of a batch)
    bool nodeGiven = false;           // --node named the board; else --mcu's node gives it
    int mcu = -1;                     // --mcu: the board runs this project's Klipper at this bridge
                                      // node, told to start its bootloader; -1 not
    // Several boards in one run (--node and --mcu lists): each, in order, with its --mcu node.
    uint8_t nodes[batchLimit] = {121};
    int mcus[batchLimit] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int boards = 1;
    bool batch = false;               // one board of several in this run (a process of the run)
    int bridgeNode = -1;              // the node of the bridge's protocol the new firmware announces
                                      // from; -1: as the image's dictionary says
    int timeoutSeconds = 0;           // give up when the board says nothing this long; 0 waits for ever
    // How long the board must stay quiet after the whole image went out before it counts as
    // started: the bootloader asks again for the rest of a block 2 s after the last response it
    // took; after the last block it waits about 1 s, checks the image and, when it rejects it,
    // resets and asks again from offset 0; a board that got nothing of its last request times
    // out after 2 s and asks from offset 0 about 6.5 s later. 10 s outlasts all of them.
    int verdictSeconds = 10;
    bool list = false;                // only listen and print the boards that announce
    bool check = true;                // refuse an image the bootloader would reject
    bool progress = false;            // stages and a bar for people instead of the trace lines
    const char *prepare = nullptr;    // a plain Klipper binary to turn into the image
};

// Exit statuses beyond the start-up failure 1 and the failed block write 2.
constexpr int statusRejected = 3; // the board asked for the image again from 0 after receiving all of it
constexpr int statusTimedOut = 4; // --timeout passed without a word from the board or without room to send
constexpr int statusUnconfirmed = 5; // an unchecked image (--no-check) sent, then silence: no sign it started
constexpr int statusInterrupted = 6; // SIGINT or SIGTERM ended the run
constexpr int statusUsage = 64;   // a bad option: nothing was opened or sent

// The shortest verdict wait: the bootloader asks again for the rest of a block 2 s after the
// last response it took, and checks the image about 1 s after the last block.
constexpr int verdictMinSeconds = 3;

// Fills options from argv. Returns -1 to go on, or the exit status after printing the help,
// the version, or an error with the usage.
int parse_args(int argc, char **argv, UploaderOptions *options);
