// What the flashed image's Klipper data dictionary says of the node its firmware announces from.
#pragma once

#include <cstdint>
#include <vector>

// The node of the bridge's protocol the image's firmware announces from on a board at the Duet
// CAN address duetAddress: CANFD_NODE when fixed (1-15); when 0, the address - 120 for 121-135,
// else CANFD_NODE_DEFAULT. -1 when the image carries no such constants.
int dictionary_node(const std::vector<uint8_t> &image, unsigned duetAddress);
