// Start-up of the uploader: the image, the CAN socket, and the receive loop.
#pragma once

#include <cstdint>

#include "args.h"

// Size of the named file; 0xFFFFFFFF when its status cannot be read or the size does not fit.
uint32_t findSize(const char *file_name);

// Opens the image into file and fileLength and prints its size; 0, or 1 after a report when
// the image cannot be opened or can never be flashed (not a regular file, empty, too large
// for the 24-bit offsets of the block messages, or, when check is set, rejected by the
// bootloader's own test).
int image_open(const char *path, bool check);

// A raw CAN socket with CAN FD frames bound to ifname, which must be up and in CAN FD mode;
// -1 after a report.
int can_open(const char *ifname);

// Prints a dump line for every frame and hands it on. Returns 0 once the board has stayed
// quiet for quiet_ms after the whole image went out, 1 when a read fails, statusTimedOut when
// the board says nothing for timeout_ms (0: no limit) before that.
int can2update(int socket, int timeout_ms, int quiet_ms);

// The whole update: image, socket, receive loop. Returns the exit status.
int uploader_main(const UploaderOptions &options);
