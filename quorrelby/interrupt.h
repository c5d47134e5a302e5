// Ending a flash on SIGINT or SIGTERM with a word on where the board stands.
#pragma once

// Catches SIGINT and SIGTERM into stopSignal, so that the waits on the bus end and the run can
// say where it leaves the board; the signals are blocked outside those waits. 0, or -1 after a report.
int interrupt_arm();

// Prints one line on where the interrupted run leaves the board and returns statusInterrupted.
int interrupt_report();
