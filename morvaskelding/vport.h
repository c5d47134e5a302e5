// The virtual serial port: a pseudo-terminal published under ttyName, and the watch of its opens and closes.
#pragma once

// Makes the pty and watches its slave, then links ttyName to it; 0, or -1 after a reported failure.
int CanVport();
// Removes the watch and the link.
void CanVportClose();
// Watch thread: prints each open and close of the port, and tells the transmit thread of each open.
void *CanIxThread(void *ptr);
