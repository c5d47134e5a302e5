// The floor a relay cannot go below: one blocking read and one write per message, nothing else.
#pragma once

#include <ctime>

// Starts one thread per direction between the pty master and the socket. They end when their
// read fails: after the pty's other side is closed and the socket shut down (or with the process).
void rawRelayStart(int master, int socket);
void rawRelayJoin();
// The CPU clocks of its threads: towards the MCU and towards the host.
void rawRelayClocks(clockid_t &up, clockid_t &down);
