// The listing mode: which boards are on the bus, from what they send by themselves.
#include "listing.h"

#include <bitset>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "canio.h"
#include "identifiers.h"
#include "payloads.h"
#include "startup.h"

// Turns announces and bootloader block requests into one line of text per node. list_boards opens
// the CAN socket and, until listMs has passed, hands received frames to board_line, which returns
// 0 for other message types. The first frame that yields a line marks its node, so later repeats
// print nothing.
size_t board_line(char (&line)[boardLineSize], const canfd_frame &frame, size_t received)
{
    can_id id = id_from_received(frame.can_id);
    const char *form;
    if (id.id.msgType == announce)
        form = "announces (old form, 4512)";
    else if (id.id.msgType == announceNew)
        form = "announces (new form, 4525)";
    else if (id.id.msgType == firmwareBlockRequest)
        form = "waits in its bootloader";
    else
        return 0;
    BoardText b = board_text_from(frame, received);
    int typeLength = static_cast<int>(b.typeLength);
    int n = snprintf(line, sizeof line, "Node %u %s: board %.*s", source_node(id), form, typeLength, b.text);
    // With a bar in the text the line is written again in full. For "ABC|3.5" length is 7 and
    // typeLength 3, so 3 characters from offset 4 follow, without the bar.
    if (b.typeLength < b.length)
        n = snprintf(line, sizeof line, "Node %u %s: board %.*s, firmware %.*s", source_node(id), form, typeLength,
                     b.text, static_cast<int>(b.length - b.typeLength - 1), b.text + b.typeLength + 1);
    // snprintf returns the length the whole text needs, so a cut line reports 159, what the buffer
    // holds.
    return static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
}

int list_boards(const char *ifname)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    int s = can_open(ifname);
    if (s < 0)
        return 1;
    printf("Listening on %s for %d s...\n", ifname, listMs / 1000);
    int64_t end = monotonic_ms() + listMs;
    std::bitset<128> listed;
    for (int64_t now; (now = monotonic_ms()) < end;) {
        canfd_frame frame;
        int left = static_cast<int>(end - now);
        ssize_t n = can2record(s, &frame, left);
        if (n < 0) {
            perror("Read");
            close(s);
            return 1;
        }
        char line[boardLineSize];
        uint8_t node = source_node(id_from_received(frame.can_id));
        // A node is marked only when a line came out, so its other traffic does not use up its
        // turn.
        if (n > 0 && !listed[node] && board_line(line, frame, static_cast<size_t>(n)) > 0) {
            listed[node] = true;
            printf("%s\n", line);
        }
    }
    if (listed.none())
        printf("No board announced itself. A board announces only until a main board answers it: power it up "
               "again, then list\n");
    close(s);
    return 0;
}
