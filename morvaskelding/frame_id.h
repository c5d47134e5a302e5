// The bridge's identifiers: packing the frames it sends and sorting the frames it receives.
#pragma once

#include <cstdint>
#include <linux/can.h>

#include "klipper/generic/can_fd_support.h"

// Composes in rec the identifier of a serial-data frame to the MCU; returns the word with CAN_EFF_FLAG.
uint32_t serial_data_id(can_fd_frame &rec, uint8_t mcu, uint8_t msglen, uint8_t sequence);
// Composes in rec the identifier of the reply to the MCU's announce; returns the word with CAN_EFF_FLAG.
uint32_t acknowledge_announce_id(can_fd_frame &rec, uint8_t mcu);

enum received_kind { received_ignored, received_serial_data, received_announce };
// Decodes word into rec and says what the bridge does with the frame: only an extended data
// frame counts, by its type and source.
received_kind classify_received(can_fd_frame &rec, uint32_t word, uint8_t mcu);

// Data bytes a read of nbytes actually brought: the record's len, cut to what the read returned.
int received_data_bytes(const canfd_frame &frame, int nbytes);
