// The bridge's frame identifiers as the MCU sees them, written out with plain shifts and masks.
#pragma once

#include <cstdint>

namespace wire {

constexpr uint32_t extendedFlag = 0x80000000u;

enum : uint32_t { serialData = 0, announce = 2, acknowledgeAnnounce = 3 };

// Bits 0-3 destination, 4-7 source, 8-15 content length, 16-23 sequence byte, 24-26 type.
constexpr uint32_t ident(uint32_t type, uint32_t sequence, uint32_t msglen, uint32_t source, uint32_t destination)
{
    return extendedFlag | (type & 0x7u) << 24 | (sequence & 0xFFu) << 16 | (msglen & 0xFFu) << 8 |
           (source & 0xFu) << 4 | (destination & 0xFu);
}

constexpr uint32_t destination(uint32_t id) { return id & 0xFu; }
constexpr uint32_t source(uint32_t id) { return id >> 4 & 0xFu; }
constexpr uint32_t msglen(uint32_t id) { return id >> 8 & 0xFFu; }
constexpr uint32_t sequence(uint32_t id) { return id >> 16 & 0xFFu; }
constexpr uint32_t type(uint32_t id) { return id >> 24 & 0x7u; }

static_assert(ident(serialData, 0x12, 3, 0, 1) == 0x80120301u);
static_assert(ident(acknowledgeAnnounce, 0, 0, 0, 1) == 0x83000001u);

} // namespace wire
