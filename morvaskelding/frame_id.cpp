// The bridge's identifiers: packing the frames it sends and sorting the frames it receives.
#include "frame_id.h"

#include <algorithm>
#include <cstddef>

namespace {

// The bridge is node 0; address fields hold the low four bits of the MCU's address.
uint32_t to_mcu(can_fd_frame &rec, uint8_t mcu, can_fd_msg_type type)
{
    rec.can_id.value = 0;
    rec.can_id.id.destination_address = mcu & 0xFu;
    rec.can_id.id.source_address = 0;
    rec.can_id.id.msg_type = type & 0x7u;
    return rec.can_id.value;
}

} // namespace

uint32_t serial_data_id(can_fd_frame &rec, uint8_t mcu, uint8_t msglen, uint8_t sequence)
{
    to_mcu(rec, mcu, can_fd_msg_type_serial_data);
    rec.can_id.id.msglen = msglen;
    rec.can_id.id.sequence = sequence;
    return rec.can_id.value | CAN_EFF_FLAG;
}

uint32_t acknowledge_announce_id(can_fd_frame &rec, uint8_t mcu)
{
    return to_mcu(rec, mcu, can_fd_msg_type_acknowledgeAnnounce) | CAN_EFF_FLAG;
}

received_kind classify_received(can_fd_frame &rec, uint32_t word, uint8_t mcu)
{
    rec.can_id.value = word;
    // Only extended data frames carry this identifier layout: a standard-format frame (another
    // protocol on the same bus, Klipper's own CAN boards among them) or a remote request whose
    // bits 4-7 happen to hold the MCU's address is not the MCU's.
    if ((word & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) != CAN_EFF_FLAG)
        return received_ignored;
    if (rec.can_id.id.source_address != mcu)
        return received_ignored; // also every frame when the address needs more than four bits
    switch (rec.can_id.id.msg_type) {
    case can_fd_msg_type_serial_data:
        return received_serial_data;
    case can_fd_msg_type_announce:
        return received_announce;
    default:
        return received_ignored;
    }
}

int received_data_bytes(const canfd_frame &frame, int nbytes)
{
    int carried = nbytes - static_cast<int>(offsetof(canfd_frame, data));
    return std::clamp(std::min(carried, static_cast<int>(frame.len)), 0, CANFD_MAX_DLEN);
}
