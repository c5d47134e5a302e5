// Building and reading the tool board's identifier words; pure, no I/O.
#pragma once

#include <cstdint>

#include "DuetMessages.h"

constexpr uint8_t defaultBoardAddress = 121; // a tool board as it ships (TOOL1LC, TOOL1RR)
constexpr uint8_t uploaderAddress = 0;       // this program plays the main board, node 0
constexpr uint8_t broadcastAddress = 127;

// The identifier of a received frame with SocketCAN's flag bits cleared, so msgType is the
// plain type number whatever kind of frame (standard, remote) carried it.
can_id id_from_received(uint32_t word);

// The sender's node: the source field without bit 15, which marks responses.
uint8_t source_node(can_id id);

// The identifier word of a frame sent to node: extended frame, source 0.
uint32_t id_to_node(duet_message_types type, uint8_t node);
