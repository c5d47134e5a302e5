// The CAN side of start-up: the socket on portName bound, its link followed, the inotify instance and the worker threads.
#pragma once

// 0 when the socket is set up (bound, or waiting for its interface) and the workers run, else
// the code of the step that failed.
int CanSockInit();
