// What a Klipper build says of itself: the MCU, the link address and the CAN FD constants of
// this project's transport, from the data dictionary it embeds (zlib-compressed JSON); pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t chipNameSize = 24;

// Candidates for the dictionary are inflated by zlib; over the whole image no more than this
// many bytes come out, so a crafted image costs linear work (Klipper's dictionaries are some 10 KiB).
constexpr size_t inflateCap = 4 << 20;

struct KlipperFacts {
    bool dictionary = false; // a Klipper data dictionary was found and parsed
    char mcu[chipNameSize] = {}; // its config.MCU, e.g. "samc21g18a"; "" when it names none
    long linkBase = -1;      // the address the image is linked at, shown by the word that points
                             // at the dictionary; -1 when no such word was found
    // The CAN FD transport's constants (config.CANFD_*); -1 where the build carries none.
    long node = -1;          // CANFD_NODE: the fixed node 1-15, 0 when it follows the Duet address
    long nodeDefault = -1;   // CANFD_NODE_DEFAULT: the node without a valid stored address
    long nominalBitrate = -1, dataBitrate = -1; // CANFD_NOMINAL_BITRATE, CANFD_DATA_BITRATE in bit/s
    long brs = -1;           // CANFD_BRS: 1 when it sends with bit-rate switching
    size_t inflated = 0;     // bytes the search inflated, all candidates together
};

// Reads the facts from the image bytes; without a dictionary (not a Klipper build) all stay unknown.
KlipperFacts klipper_facts_from(const uint8_t *image, size_t size);

// The node of the bridge's protocol a build with these facts announces from on the board at the
// Duet CAN address duetAddress: its fixed node, or in address mode the address - 120 for
// 121-135 and its default node otherwise (the firmware reads the same address record the
// bootloader does). -1 when the build carries no node.
int bridge_node_of(const KlipperFacts &facts, unsigned duetAddress);
