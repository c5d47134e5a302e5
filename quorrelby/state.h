// Process-wide state of the uploader (one thread owns all of it).
#pragma once

#include <bitset>
#include <cstdint>

extern int file;                   // descriptor of the firmware image, -1 until opened
extern uint32_t fileLength;        // size of the image, taken once at start-up
extern uint8_t buffer[64];         // the block just read from the image
extern bool originalFirmwareErase; // the board has been told to erase and start its bootloader
extern uint8_t boardNode;          // the one board this run updates; nothing goes to any other
extern bool imageSent;             // every byte of the image has gone out at least once
extern std::bitset<128> othersSeen; // nodes other than boardNode already reported as ignored
