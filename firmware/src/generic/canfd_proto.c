// Frames of the CAN FD bridge's protocol to and from message blocks
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include <string.h> // memcpy
#include "board/misc.h" // crc16_ccitt
#include "can_fd_support.h" // canfd_id
#include "command.h" // MESSAGE_MIN

// Pack an identifier word (flags clear)
uint32_t
canfd_id(uint8_t type, uint8_t src, uint8_t dest, uint8_t msglen
         , uint8_t sequence)
{
    union can_fd_id cid = { .value = 0 };
    cid.id.destination_address = dest;
    cid.id.source_address = src;
    cid.id.msglen = msglen;
    cid.id.sequence = sequence;
    cid.id.msg_type = type;
    return cid.value;
}

// Rebuild the message block a serial-data frame carries (content from
// the data, sequence byte from the identifier, length and CRC added);
// returns its length, or 0 when the frame cannot hold a block.
uint_fast8_t
canfd_frame2block(uint8_t *block, const struct canfd_msg *msg)
{
    union can_fd_id cid = { .value = msg->id };
    uint_fast8_t clen = cid.id.msglen, blen = clen + MESSAGE_MIN;
    if (clen > msg->len || blen > MESSAGE_MAX)
        return 0;
    block[MESSAGE_POS_LEN] = blen;
    block[MESSAGE_POS_SEQ] = cid.id.sequence;
    memcpy(&block[MESSAGE_HEADER_SIZE], msg->data, clen);
    uint16_t crc = crc16_ccitt(block, blen - MESSAGE_TRAILER_SIZE);
    block[blen - MESSAGE_TRAILER_CRC] = crc >> 8;
    block[blen - MESSAGE_TRAILER_CRC + 1] = crc;
    block[blen - MESSAGE_TRAILER_SYNC] = MESSAGE_SYNC;
    return blen;
}

// The one frame that carries a framed block to the host: its content as
// data, its length and sequence byte in the identifier
void
canfd_block2frame(struct canfd_msg *msg, const uint8_t *block, uint8_t node)
{
    uint_fast8_t clen = block[MESSAGE_POS_LEN] - MESSAGE_MIN;
    msg->id = canfd_id(can_fd_msg_type_serial_data, node, CAN_FD_HOST_NODE
                       , clen, block[MESSAGE_POS_SEQ]);
    msg->len = clen;
    memcpy(msg->data, &block[MESSAGE_HEADER_SIZE], clen);
}

// The update command counts only from the host, for this node, with the
// node and its inverse as its two data bytes
int
canfd_is_update_command(const struct canfd_msg *msg, uint8_t node)
{
    union can_fd_id cid = { .value = msg->id };
    return (cid.id.msg_type == can_fd_msg_type_update_firmware
            && cid.id.source_address == CAN_FD_HOST_NODE
            && cid.id.destination_address == node
            && cid.id.msglen >= 2 && msg->len >= 2
            && msg->data[0] == node && (msg->data[1] ^ node) == 0xff);
}

#define DUET_ADDRESS_NODE0 120
#define DUET_ADDRESS_LAST 135
#define DUET_RECORD_CHECK 0x4321

// The node a Duet CAN address gives, from the 16-byte address record at
// the end of the NVM user row: the address less 120 when the record is
// valid and the address 121-135, else the fallback.
uint8_t
canfd_node_from_user_row(const uint8_t *rec, uint8_t fallback)
{
    uint16_t check = 0;
    int i;
    for (i = 0; i < 16; i += 2)
        check ^= rec[i] | (rec[i + 1] << 8);
    uint8_t address = rec[2];
    if (check != DUET_RECORD_CHECK || (rec[0] & 1)
        || (rec[3] ^ address) != 0xff
        || address <= DUET_ADDRESS_NODE0 || address > DUET_ADDRESS_LAST)
        return fallback;
    return address - DUET_ADDRESS_NODE0;
}

// CAN FD data length codes 9-15 stand for 12, 16, 20, 24, 32, 48, 64
static const uint8_t dlc_lengths[16] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64
};

uint8_t
canfd_dlc2len(uint8_t dlc)
{
    return dlc_lengths[dlc & 0x0f];
}

// The code of the shortest frame that holds len bytes
uint8_t
canfd_len2dlc(uint8_t len)
{
    uint8_t dlc = 0;
    while (dlc < 15 && dlc_lengths[dlc] < len)
        dlc++;
    return dlc;
}
