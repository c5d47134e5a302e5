// The CAN raw socket's set-up: its options and filter, its binding, and what it asks of the interface named portName.
#pragma once

// Opens sock non-blocking with the bridge's filter and options; 0, or the code of the step that
// failed (88 no socket, reported; 12 no memory for the filter).
int openCanSocket();
// Installs the bridge's receive filter on s; false when its memory could not be had.
bool setCanFilter(int s);
// Binds s to the interface ifindex; false after reporting the failure.
bool bindCanSocket(int s, int ifindex);
// Index of the interface named portName, asked through the socket s; 0 when there is none
// (errno ENODEV) or the question failed.
int portIfindex(int s);
// MTU of the interface named portName, asked through the socket s; 0 when the question failed.
int portMtu(int s);
