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

// The bridge's protocol shares the bus once Klipper runs on the board: its identifier, as the
// bridge lays it out (least significant field first). The two layouts are told apart by the
// top bits: the bridge keeps bits 27-28 clear, which in the board's layout is a message type
// below 2048, one no board sends while it is being updated.
struct bridge_frame_id {
    uint32_t destination_address : 4;
    uint32_t source_address : 4;
    uint32_t msglen : 8;
    uint32_t sequence : 8;
    uint32_t msg_type : 3; // 2: the MCU's announce
    uint32_t msg_part_counter : 2;
    uint32_t flags : 3; // SocketCAN's error, remote and extended-frame flags
};
static_assert(sizeof(bridge_frame_id) == 4, "the identifier record must overlay one 32-bit word");
union bridge_id {
    bridge_frame_id id;
    uint32_t value;
};
constexpr uint32_t bridgeAnnounce = 2;
constexpr uint32_t bridgeUpdate = 5; // the update command to this project's Klipper, and its answer

// The identifier word of the update command to the MCU at bridge node: source 0, msglen 2.
uint32_t bridge_update_id(uint8_t node);

// The received identifier word as the bridge's protocol, when it is one: an extended data frame
// with bits 27-28 clear. false for every other frame.
bool bridge_from_received(uint32_t word, bridge_id *id);
