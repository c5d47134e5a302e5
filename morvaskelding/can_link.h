// Following the CAN interface by name: it goes away when its adapter is unplugged or reset, and
// an interface of the same name that appears later (with a new index) gets the socket bound again.
#pragma once

// An rtnetlink socket subscribed to link events, non-blocking; -1 after reporting a failure.
int openLinkEvents();
// Reads the pending link events; they only say that something changed.
void drainLinkEvents();
// Brings sock in step with the interfaces as they are now: says once that its interface is gone
// when the kernel has unbound sock, and binds sock to an interface named portName when one exists.
void followInterface();
