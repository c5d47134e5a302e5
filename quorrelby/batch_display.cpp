// Several boards' progress on one terminal: lines above, a bar per board below.
#include "batch_display.h"

#include <algorithm>
#include <cstring>

#include "progress.h"

namespace {

// Takes the bars off the terminal: the cursor goes back to where the first was drawn.
void erase(BatchDisplay &d)
{
    if (d.drawn > 0)
        printf("\033[%dA\r\033[J", d.drawn);
}

void draw(BatchDisplay &d)
{
    if (d.drawn == 0)
        return;
    int columns = terminal_columns();
    for (int i = 0; i < d.boards; i++) {
        char line[256];
        bar_line(line, sizeof line, d.bar[i], d.imageLength, columns);
        printf("%s\n", line);
    }
}

} // namespace

BatchDisplay display_start(int n, const uint8_t *nodes, uint32_t length)
{
    BatchDisplay d{};
    d.boards = n;
    d.imageLength = length;
    for (int i = 0; i < n; i++)
        d.bar[i].node = nodes[i];
    return d;
}

void bar_line(char *line, size_t size, const BoardBar &b, uint32_t length, int columns)
{
    unsigned percent = length ? static_cast<unsigned>(static_cast<uint64_t>(b.bytes) * 100 / length) : 0;
    double seconds = b.startMs ? static_cast<double>(b.lastMs - b.startMs) / 1000.0 : 0;
    char head[24], figures[80];
    int h = snprintf(head, sizeof head, "Board %u ", b.node);
    int f = snprintf(figures, sizeof figures, "%3u%%  %u/%u bytes  %.1f s", percent, b.bytes, length, seconds);
    // Within columns - 1, so that no terminal wraps the line: a wrapped bar would leave
    // fragments behind at the next redraw.
    int bar = std::min(barWidth, columns - 1 - h - f - 3);
    if (bar >= minBarWidth) {
        char drawn[64];
        bar_text(drawn, sizeof drawn, percent, bar);
        snprintf(line, size, "%s%s %s", head, drawn, figures);
    } else {
        snprintf(line, size, "%.*s%.*s", std::max(columns - 1, 0), head,
                 std::max(columns - 1 - h, 0), figures);
    }
}

void display_progress(BatchDisplay &d, int i, uint32_t bytes, int64_t nowMs)
{
    BoardBar &b = d.bar[i];
    if (b.startMs == 0)
        b.startMs = nowMs;
    b.bytes = bytes;
    b.lastMs = nowMs;
    erase(d);
    d.drawn = d.boards;
    draw(d);
}

void display_text(BatchDisplay &d, FILE *to, PendingText &p, const char *bytes, size_t n, bool flush)
{
    bool erased = false;
    for (size_t k = 0; k < n || (flush && p.length > 0); k++) {
        bool end = k >= n; // flushing what is left
        if (!end && bytes[k] != '\n' && p.length < sizeof p.text - 1) {
            p.text[p.length++] = bytes[k];
            continue;
        }
        if (!erased) {
            erase(d);
            erased = true;
        }
        p.text[p.length++] = '\n';
        fwrite(p.text, 1, p.length, to);
        fflush(to);
        p.length = 0;
        if (!end && bytes[k] != '\n')
            p.text[p.length++] = bytes[k]; // a line longer than the buffer goes on in the next piece
    }
    if (erased)
        draw(d);
}
