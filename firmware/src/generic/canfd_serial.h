#ifndef __GENERIC_CANFD_SERIAL_H
#define __GENERIC_CANFD_SERIAL_H
// Klipper's serial blocks over the CAN FD bridge's protocol
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include <stdint.h> // uint8_t

struct canfd_msg;

// canfd_serial.c
void canfd_start(uint8_t node);
void canfd_process_frame(const struct canfd_msg *msg);
void canfd_notify_tx(void);

// callbacks provided by the board's controller code
int canfd_hw_send(const struct canfd_msg *msg);
int canfd_hw_wait_tx(void);
void canfd_hw_update_firmware(void);

#endif // canfd_serial.h
