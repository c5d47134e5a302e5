// The listing mode: which boards are on the bus, from what they send by themselves.
#pragma once

#include <cstddef>
#include <linux/can.h>

constexpr int listMs = 3000; // a board repeats its announce every 250 ms until acknowledged

constexpr size_t boardLineSize = 160;

// The line describing a received announce or block request (node, announce form or bootloader,
// board type and firmware text); 0 for any other frame. Pure.
size_t board_line(char (&line)[boardLineSize], const canfd_frame &frame, size_t received);

// Listens on ifname for listMs, printing each node's first line; sends nothing. The exit status.
int list_boards(const char *ifname);
