#ifndef __GENERIC_CAN_FD_SUPPORT_H
#define __GENERIC_CAN_FD_SUPPORT_H
// The CAN FD bridge's identifier layout and message types (morvaskelding)
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include <stdint.h> // uint32_t

// Fields of the identifier word, least significant first; bits 0-28
// go on the bus, bits 29-31 hold SocketCAN's error, remote and
// extended-frame flags.
struct can_fd_frame_id {
    uint32_t destination_address : 4;
    uint32_t source_address : 4;
    uint32_t msglen : 8;           // content bytes in the frame's data
    uint32_t sequence : 8;         // the message block's sequence byte
    uint32_t msg_type : 3;         // an enum can_fd_msg_type
    uint32_t msg_part_counter : 2; // always 0 when sent, not examined
    uint32_t can_flag1 : 1;
    uint32_t can_flag2 : 1;
    uint32_t can_flag3 : 1;
};
_Static_assert(sizeof(struct can_fd_frame_id) == 4
               , "the identifier record must overlay one 32-bit word");

// One identifier: fields through id, the whole word through value
union can_fd_id {
    struct can_fd_frame_id id;
    uint32_t value;
};

enum can_fd_msg_type {
    can_fd_msg_type_serial_data = 0,
    can_fd_msg_type_announce = 2,
    can_fd_msg_type_acknowledgeAnnounce = 3,
    can_fd_msg_type_ping = 4,
    can_fd_msg_type_update_firmware = 5,
    can_fd_msg_type_multipart_serial_data = 6,
    can_fd_msg_type_unused = 7,
};

#define CAN_FD_HOST_NODE 0
#define CAN_FD_ID_MASK 0x1fffffff

// One frame as the transport and the controllers exchange it
struct canfd_msg {
    uint32_t id;     // the 29-bit identifier (no flags)
    uint8_t len;     // data bytes held
    uint8_t data[64];
};

// canfd_proto.c: pure helpers
uint32_t canfd_id(uint8_t type, uint8_t src, uint8_t dest, uint8_t msglen
                  , uint8_t sequence);
uint_fast8_t canfd_frame2block(uint8_t *block, const struct canfd_msg *msg);
void canfd_block2frame(struct canfd_msg *msg, const uint8_t *block
                       , uint8_t node);
int canfd_is_update_command(const struct canfd_msg *msg, uint8_t node);
uint8_t canfd_node_from_user_row(const uint8_t *rec, uint8_t fallback);
uint8_t canfd_dlc2len(uint8_t dlc);
uint8_t canfd_len2dlc(uint8_t len);

#endif // can_fd_support.h
