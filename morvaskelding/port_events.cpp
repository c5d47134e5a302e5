// Reading inotify event records: the events of the port's watch that a read delivered.
#include "port_events.h"

#include <cstring>
#include <sys/inotify.h>

uint32_t nextPortEvent(const char *buf, size_t len, size_t &pos, int wd)
{
    while (pos + sizeof(inotify_event) <= len) {
        inotify_event ev;
        memcpy(&ev, buf + pos, sizeof ev); // records need not be aligned in the buffer
        pos += sizeof ev + ev.len;
        if (ev.wd == wd)
            return ev.mask;
    }
    return 0;
}
