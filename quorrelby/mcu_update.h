// Taking a board that runs this project's Klipper into its bootloader without a button: the
// update command of the bridge's protocol (--mcu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

#include "identifiers.h"

// The command goes again after this long without an answer (or a request of the bootloader).
constexpr int mcuRepeatMs = 1000;

// When the update command is due next; INT64_MAX when none is (no --mcu, answered, or the
// board's bootloader asks already).
int64_t mcu_command_due();

// Sends the update command to the MCU at mcuUpdate and notes when; a failed write is reported
// and the next try comes after mcuRepeatMs.
void update2mcu(int socket);

// True when the frame is that MCU's answer (type 5 to node 0 with both bytes of the command):
// it took the command, erases the start of its image and resets into Duet's bootloader.
bool mcu_answer_seen(const canfd_frame &frame, size_t received, const bridge_id &id);
