// The virtual serial port: a pseudo-terminal published under ttyName, and the watch of its opens and closes.
#pragma once

// Makes the pty, links ttyName to its slave and watches it; 0, or -1 after a reported failure.
int CanVport();
// Removes the watch and the link.
void CanVportClose();
// Watch thread: keeps active at 1 while a client has the port open.
void *CanIxThread(void *ptr);
