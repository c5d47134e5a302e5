// Building and reading the tool board's identifier words; pure, no I/O.
#pragma once

#include <cstdint>

#include "DuetMessages.h"

constexpr uint8_t boardAddress = 121;   // the tool board
constexpr uint8_t uploaderAddress = 0;  // this program, the source of every frame it sends

// The identifier of a received frame with SocketCAN's flag bits cleared, so msgType is the
// plain type number whatever kind of frame (standard, remote) carried it.
can_id id_from_received(uint32_t word);

// The identifier word of a frame sent to the board: extended frame, source 0, destination 121.
uint32_t id_to_board(duet_message_types type);
