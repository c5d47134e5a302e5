// Klipper message blocks: length, sequence, content, CRC-16 (high byte first), sync byte 0x7E.
#pragma once

#include <cstdint>

uint16_t crc16_ccitt(const uint8_t *buf, uint8_t len);
int check_message(uint8_t *need_sync, const uint8_t *buf, int buf_len);
// Of n bytes check_message dropped, those that were garbage: all but a connect sequence that
// ends them, which Klipper's host writes at every connect.
int garbage_bytes(const uint8_t *dropped, int n);
void command_add_frame(uint8_t *buf, uint8_t msglen, uint8_t next_sequence);
