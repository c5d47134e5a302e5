// What a Klipper build says of itself: the MCU and the link address, from the data dictionary
// it embeds (zlib-compressed JSON); pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t chipNameSize = 24;

struct KlipperFacts {
    bool dictionary = false; // a Klipper data dictionary was found and inflated
    char mcu[chipNameSize] = {}; // its config.MCU, e.g. "samc21g18a"; "" when it names none
    long linkBase = -1;      // the address the image is linked at, shown by the word that points
                             // at the dictionary; -1 when no such word was found
};

// Reads the facts from the image bytes; without a dictionary (not a Klipper build) all stay unknown.
KlipperFacts klipper_facts_from(const uint8_t *image, size_t size);
