// The CAN side of start-up: the raw socket on portName, the inotify instance and the worker threads.
#pragma once

// 0 when the socket is set up (bound, or waiting for its interface) and the workers run, else
// the code of the step that failed.
int CanSockInit();
// Installs the bridge's receive filter on s; false when its memory could not be had.
bool setCanFilter(int s);
// Binds s to the interface ifindex; false after reporting the failure.
bool bindCanSocket(int s, int ifindex);
// Index of the interface named portName, asked through the socket s; 0 when there is none
// (errno ENODEV) or the question failed.
int portIfindex(int s);
// MTU of the interface named portName, asked through the socket s; 0 when the question failed.
int portMtu(int s);
