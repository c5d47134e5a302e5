// Process-wide state of the uploader.
#pragma once

#include <cstdint>

extern int file;                   // descriptor of the firmware image, -1 until opened
extern uint32_t fileLength;        // size of the image, taken once at start-up
extern uint8_t buffer[64];         // the block just read from the image
extern bool originalFirmwareErase; // the board has been told to erase and start its bootloader
