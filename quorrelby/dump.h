// The one-line dump of a received frame; pure, no I/O.
#pragma once

#include <cstddef>
#include <linux/can.h>

// Longest dump: "0x1FFFFFFF [255] ", 64 payload bytes of "XX ", "\r\n" and the terminator.
constexpr size_t dumpLineSize = 20 + 64 * 3 + 3;

// Writes the dump line of a received record into line: identifier without flags, the length
// field, and each payload byte that arrived. Returns the line's length.
size_t dump_line(char (&line)[dumpLineSize], const canfd_frame &frame, size_t received);
