// A board's side of several boards in one run: the notes to the run and its go for the erase.
#include "batch_member.h"

#include <cstring>
#include <unistd.h>

#include "clock.h"
#include "state.h"

void batch_note(char kind)
{
    BatchNote n{};
    n.kind = kind;
    memcpy(n.type, boardType, sizeof n.type);
    n.bytes = servedTo;
    n.ms = firstRequestMs ? monotonic_ms() - firstRequestMs : 0;
    (void)!write(batchReport, &n, sizeof n);
}

void batch_progress(uint32_t sent)
{
    BatchNote n{};
    n.kind = 'P';
    n.bytes = sent;
    (void)!write(batchReport, &n, sizeof n);
}

bool batch_erase_allowed()
{
    if (batchReport < 0)
        return true;
    if (!batchCheckedTold) {
        batchCheckedTold = true;
        batch_note('C');
    }
    char g;
    if (!batchReleased && read(batchGo, &g, 1) == 1)
        batchReleased = true;
    return batchReleased;
}
