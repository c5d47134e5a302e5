// Building and reading the tool board's identifier words.
#include "identifiers.h"

#include <linux/can.h>

can_id id_from_received(uint32_t word)
{
    can_id received{};
    received.value = word & CAN_EFF_MASK;
    return received;
}

uint8_t source_node(can_id id)
{
    return static_cast<uint8_t>(id.id.source_address & 0x7Fu);
}

uint32_t id_to_node(duet_message_types type, uint8_t node)
{
    can_id sent{};
    sent.id.destination_address = node;
    sent.id.source_address = uploaderAddress;
    // 0x8000 puts the extended-frame flag into msgType's top bit; the OR below sets it again.
    sent.id.msgType = (type + 0x8000u) & 0xFFFFu;
    return sent.value | CAN_EFF_FLAG;
}

bool bridge_from_received(uint32_t word, bridge_id *id)
{
    id->value = word;
    return (word & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == CAN_EFF_FLAG && id->id.msg_part_counter == 0;
}

uint32_t bridge_update_id(uint8_t node)
{
    bridge_id sent{};
    sent.id.destination_address = node & 0xFu;
    sent.id.msglen = 2;
    sent.id.msg_type = bridgeUpdate;
    return sent.value | CAN_EFF_FLAG;
}
