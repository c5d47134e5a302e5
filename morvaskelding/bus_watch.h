// Following the bus's health on the receive thread: error frames and link messages in, a line for
// each change out, and the figures for the counters line.
#pragma once

#include <cstddef>
#include <linux/can.h>

// Takes the error frame a read of nbytes returned into the bus's health.
void errorFrame2health(const canfd_frame &frame, int nbytes);
// A frame from the bus came: a no-ACK episode is over.
void answered2health();
// Takes the rtnetlink messages of one datagram of len bytes into the bus's health.
void linkMessages2health(const char *buf, size_t len);
// Tells the bus's condition when a line is due; the ms until the next one is (the receive
// thread's poll waits that long), or -1 when none is.
int tellBus();
