// Relay mode: a Klipper MCU behind a serial port (a pty) becomes node N on the bus.
#pragma once

#include <cstdio>

// Runs until a fatal error: announces from node until the bridge acknowledges, turns each block
// the MCU writes to port into one serial-data frame and each serial-data frame for node into
// the block it carries, written to port. Reopens port whenever the MCU closes it (a restart).
// Returns 1 after a fatal error; log (may be null) gets one line per event.
int relay2bus(int sock, int node, const char *port, FILE *log);
