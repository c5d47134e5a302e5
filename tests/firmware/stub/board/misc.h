// Stand-in for Klipper's board/misc.h: the one routine the transport's pure helpers call.
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
uint16_t crc16_ccitt(uint8_t *buf, uint_fast8_t len);
#ifdef __cplusplus
}
#endif
