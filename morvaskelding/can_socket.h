// The CAN side of start-up: the raw socket on portName, the inotify instance and the worker threads.
#pragma once

// 0 when the socket is ready and the workers run, else the code of the step that failed.
int CanSockInit();
