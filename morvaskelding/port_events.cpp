// Reading inotify event records: the events of the port's watch, and of the link's directory, that a read delivered.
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

bool linkEventIn(const char *buf, size_t len, int wd, const char *name)
{
    size_t want = strlen(name);
    for (size_t pos = 0; pos + sizeof(inotify_event) <= len;) {
        inotify_event ev;
        memcpy(&ev, buf + pos, sizeof ev);
        const char *evName = buf + pos + sizeof ev;
        pos += sizeof ev + ev.len;
        // The name is padded with NULs to ev.len; one cut short by the read's end does not count.
        if (ev.wd == wd && pos <= len && ev.len > want && strncmp(evName, name, ev.len) == 0)
            return true;
    }
    return false;
}
