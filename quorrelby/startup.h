// Start-up of the uploader: the image, the CAN socket, and the receive loop that never returns.
#pragma once

#include <cstdint>

constexpr const char *firmwarePath = "/opt/klipper.bin";
constexpr const char *canInterface = "can0";

// Size of the named file; 0xFFFFFFFF when its status cannot be read or the size does not fit.
uint32_t findSize(const char *file_name);

// Opens the image into file and fileLength and prints its size; 0, or 1 after a report when
// the image cannot be opened or can never be flashed (empty, or too large for the 24-bit
// offsets of the block messages).
int image_open(const char *path);

// A raw CAN socket with CAN FD frames bound to ifname, or -1 after a report.
int can_open(const char *ifname);

// Prints a dump line for every frame and hands it on; returns only when a read fails (1).
int can2update(int socket);

// The whole program: image, socket, receive loop. Returns the exit status on a failure.
int uploader_main(const char *imagePath, const char *ifname);
