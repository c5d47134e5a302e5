// The bridge's CAN identifier layout and message types: one message block per CAN FD frame.
#pragma once

#include <cstdint>

// Fields of the identifier word, least significant first. Bits 0-28 go on the bus,
// bits 29-31 are SocketCAN's error, remote and extended-frame flags.
struct can_fd_frame_id {
    uint32_t destination_address : 4;
    uint32_t source_address : 4;
    uint32_t msglen : 8;           // content bytes in the frame's data
    uint32_t sequence : 8;         // the message block's sequence byte, unchanged
    uint32_t msg_type : 3;         // a can_fd_msg_type
    uint32_t msg_part_counter : 2; // 0 in every frame sent, not examined on receipt
    uint32_t can_flag1 : 1;        // CAN_ERR_FLAG position
    uint32_t can_flag2 : 1;        // CAN_RTR_FLAG position
    uint32_t can_flag3 : 1;        // CAN_EFF_FLAG position
};
static_assert(sizeof(can_fd_frame_id) == 4, "the identifier record must overlay one 32-bit word");

// Working copy of one identifier: fields through id, the whole word through value.
struct can_fd_frame {
    union {
        can_fd_frame_id id;
        uint32_t value;
    } can_id;
    uint8_t data[64];
};

enum can_fd_msg_type : uint32_t {
    can_fd_msg_type_serial_data = 0,
    can_fd_msg_type_announce = 2,
    can_fd_msg_type_acknowledgeAnnounce = 3,
    can_fd_msg_type_ping = 4,
    can_fd_msg_type_update_firmware = 5,
    can_fd_msg_type_multipart_serial_data = 6,
    can_fd_msg_type_unused = 7,
};
