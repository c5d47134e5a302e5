// Following the CAN interface by name: it goes away when its adapter is unplugged or reset, and
// an interface of the same name that appears later (with a new index) gets the socket bound afresh.
#pragma once

#include <cstddef>
#include <cstdint>

// An rtnetlink socket subscribed to link events, non-blocking; -1 after reporting a failure.
int openLinkEvents();
// True when the link messages in buf (as one read returned them) remove the interface ifindex.
bool linkRemoved(const uint8_t *buf, size_t len, int ifindex);
// The interface sock was bound to is gone (the kernel has unbound sock): says so once.
void canInterfaceGone();
// Reads the pending link events and follows portName: notices the interface going and binds a
// fresh socket, behind sock's number, to an interface of that name that exists now. True when
// sock was replaced.
bool link2can();
