// The bridge's life after start-up: the SIGINT handler, the main thread's wait and the shutdown sequence.
#pragma once

void cleanup_handler(int signo);
// Registers cleanup_handler for SIGINT and sets running; false (reported) when it cannot.
bool armSigint();
// Sleeps while running is 1.
void waitWhileRunning();
// Stops the workers, withdraws the port, joins the workers and closes the socket.
void CanSockClose();
