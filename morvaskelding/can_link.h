// Following the CAN interface by name: it goes away when its adapter is unplugged or reset, and
// an interface of the same name that appears later (with a new index) gets the socket bound again.
#pragma once

#include <cstddef>

// An rtnetlink socket subscribed to link events, non-blocking; -1 after reporting a failure.
int openLinkEvents();
// Asks the kernel for sock's interface as it is now: its CAN state and error counts come back
// with the link events, so a bus already ill when the bridge binds is told at once.
void askLinkState();
// Reads the pending link events: the CAN state and error counts of sock's interface, where its
// driver reports them, go to the bus's health; for the rest they only say that something changed.
void drainLinkEvents();
// The line that tells of an interface's MTU changing from before to now (0: not yet seen), or
// nullptr when there is nothing to tell: only CAN FD's MTU, 72, carries the bridge's frames.
const char *mtuLine(const char *name, int before, int now, char *line, size_t size);
// Says so when the MTU of sock's interface is no longer what it was last seen to be.
void checkMtu();
// Brings sock in step with the interfaces as they are now: says once that its interface is gone
// when the kernel has unbound sock, and binds sock to an interface named portName when one exists.
void followInterface();
