// The bridge's life after start-up: the signal handlers, the main thread's wait and the shutdown sequence.
#pragma once

// SIGINT, SIGTERM and SIGHUP: ends the main thread's wait for the shutdown sequence.
void cleanup_handler(int signo);
// SIGUSR1: asks the main thread for the counter line.
void counters_handler(int signo);
// Registers cleanup_handler for SIGINT, SIGTERM and SIGHUP and counters_handler for SIGUSR1,
// blocks those four outside waitWhileRunning, ignores SIGPIPE and sets running; false
// (reported) when SIGINT cannot be caught.
bool armSignals();
// Waits while running is 1: prints the counter line when asked, and sends READY=1 again while
// the service manager's queue was full (notifyPending true).
void waitWhileRunning(bool notifyPending);
// Prints the counter line on standard error.
void printCounters();
// Stops the workers, withdraws the port, joins the workers and closes the socket.
void CanSockClose();
