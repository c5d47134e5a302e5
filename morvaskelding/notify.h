// Telling the service manager that the bridge is ready: one datagram to $NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// The address a NOTIFY_SOCKET value names: a path, or an abstract name written with a leading
// '@'; false when the value is neither or too long.
bool notifyAddress(const char *value, sockaddr_un &addr, socklen_t &len);
// Sends "READY=1" when the bridge runs under a service manager that asks for it (NOTIFY_SOCKET
// set), without waiting; 0 when sent or not asked for, -1 after a reported failure, 1 when the
// manager's queue is full: call again later (notifySock is kept for it meanwhile).
int notifyReady();
