// The CAN interface's bit rates as the kernel holds them (netlink), beside the image's.
#pragma once

#include <cstddef>
#include <cstdint>

struct LinkBitrates {
    uint32_t nominal = 0, data = 0; // bit/s; 0 where the interface has none (vcan)
};

// The bit rates in an RTM_NEWLINK answer of size bytes (IFLA_LINKINFO, IFLA_INFO_DATA,
// IFLA_CAN_BITTIMING and IFLA_CAN_DATA_BITTIMING); pure.
LinkBitrates bitrates_from_link(const uint8_t *message, size_t size);

// Asks the kernel for ifname's bit rates; zeros when it cannot say.
LinkBitrates link_bitrates(const char *ifname);

// Names the image's CAN FD constants (node, bit rates) and warns on standard error when the
// interface's bit rates differ from them; nothing for an image without them.
void bitrates_report(const char *ifname, unsigned duetAddress);
