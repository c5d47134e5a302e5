// One bridge per link: the lock beside the link, held for the bridge's life, and who holds it.
#pragma once

#include <cstddef>
#include <sys/types.h>

// What claimLink found.
enum link_claim {
    link_claimed,   // the lock is this bridge's until it ends
    link_served,    // another live process holds it: holder is its PID (0 when not visible here)
    link_unchecked, // no lock could be had for another reason (reported): the bridge goes on without one
};
// Takes the lock beside ttyName (ttyName with ".lock") without waiting.
link_claim claimLink(pid_t &holder);
// The systemd service a process's /proc/PID/cgroup text places it in (e.g.
// "morvaskelding@can0mcu1fd.service"), into out; false when it runs in none (a login session's scope).
bool serviceOfCgroup(const char *cgroup, char *out, size_t size);
// The line refusing to start beside holder, which runs in service (nullptr: none), ending with status.
const char *servedLine(const char *link, pid_t holder, const char *service, int status, char *out, size_t size);
// Says on standard error that holder serves the link, naming its service from /proc.
void tellServed(pid_t holder, int status);
