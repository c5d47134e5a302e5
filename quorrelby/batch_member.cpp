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
    return batch_go();
}

bool batch_go()
{
    if (batchReport < 0)
        return true;
    char g;
    ssize_t n = batchReleased ? 0 : read(batchGo, &g, 1);
    if (n == 1) {
        batchReleased = true;
    } else if (n == 0 && !batchReleased) {
        // The run ended without a go: the erase is never let go, and the wait no longer wakes
        // for the pipe; --timeout ends this board's run.
        close(batchGo);
        batchGo = -1;
    }
    return batchReleased;
}
