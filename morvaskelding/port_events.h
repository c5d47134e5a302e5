// Reading inotify event records: the events of the port's watch, and of the link's directory, that a read delivered.
#pragma once

#include <cstddef>
#include <cstdint>

// Mask of the next record in buf[pos, len) whose watch descriptor is wd, with pos moved past
// it; 0 when no such record is left.
uint32_t nextPortEvent(const char *buf, size_t len, size_t &pos, int wd);
// True when a record in buf[0, len) of watch wd (a directory's) names name.
bool linkEventIn(const char *buf, size_t len, int wd, const char *name);
