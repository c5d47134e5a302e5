// The Duet 3 bootloader's own test of an image, and what the image says of its chip and link
// address; pure arithmetic on the image bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "klipper_image.h"

// The two board families' firmware flash and RAM, as their bootloaders check them; one object
// each (inline), so a family is known by its address.
struct BoardFamily {
    const char *name;
    uint32_t flashStart; // where the bootloader ends and the firmware is linked to run
    uint32_t flashEnd;
    uint32_t ramStart, ramEnd;
};
inline constexpr BoardFamily samc21{"SAMC21 (TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, ATEIO)", 0x4000, 0x40000,
                                    0x20000000, 0x20008000};
inline constexpr BoardFamily same5x{"SAME5x (EXP1HCL, TOOL1RR, M23CL, EXP3HC, F3PTB)", 0x10000, 0x80000, 0x20000000,
                                    0x20030000};

// The family an image is linked for, from its reset vector; nullptr when it fits neither (an
// image linked at 0, or no vector table at all).
const BoardFamily *family_of(uint32_t resetVector);

// The family of a Klipper MCU name ("samc21g18a", "same51j19a"); nullptr for a chip no Duet 3
// board carries.
const BoardFamily *family_of_chip(const char *mcu);

// The family of a board type as boards announce it ("TOOL1LC"): every type Duet's bootloader
// knows; nullptr for any other.
const BoardFamily *family_of_board(const char *boardType);

constexpr size_t vectorWords = 8; // the stack pointer, the reset handler, ... vector 7
constexpr size_t checkTextSize = 768;

// What an image is for: its family and, for a Klipper build, its chip.
struct ImageTarget {
    const BoardFamily *family = nullptr;
    char chip[chipNameSize] = {}; // "" when the image names none
    KlipperFacts facts;            // all its dictionary says
};

// The family the image is built for and linked right for, checked before its CRC: Klipper's MCU
// name where it has one, else the reset vector; the link address the dictionary shows; the
// first vectors in the firmware flash; the stack pointer in RAM; the size within the flash. false
// with text saying what is wrong and how to put it right.
bool image_target_check(const uint8_t *image, uint32_t size, ImageTarget *target, char (&text)[checkTextSize]);

// The whole check on the image bytes, the target's and the bootloader's (vector 7 at a CRC-32
// of what precedes it): true when a board of the target's family will start it.
bool image_check(const uint8_t *image, uint32_t size, ImageTarget *target, char (&text)[checkTextSize]);
