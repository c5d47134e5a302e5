// Reading inotify event records: which event of the port's watch a read delivered.
#include "port_events.h"

#include <cstring>
#include <sys/inotify.h>

uint32_t firstPortEvent(const char *buf, size_t len, int wd)
{
    size_t pos = 0;
    while (pos + sizeof(inotify_event) <= len) {
        inotify_event ev;
        memcpy(&ev, buf + pos, sizeof ev); // records need not be aligned in the buffer
        if (ev.wd == wd)
            return ev.mask;
        pos += sizeof ev + ev.len;
    }
    return 0;
}
