// Reading inotify event records: which event of the port's watch a read delivered.
#pragma once

#include <cstddef>
#include <cstdint>

// Mask of the first record in buf[0, len) whose watch descriptor is wd; 0 when none is.
uint32_t firstPortEvent(const char *buf, size_t len, int wd);
