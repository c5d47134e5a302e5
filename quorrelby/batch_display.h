// Several boards' progress on one terminal: the boards' lines scroll above, a bar per board
// stays below them, each fitted to the terminal's width.
#pragma once

#include <cstdint>
#include <cstdio>

#include "args.h"

// One board's bar: how far its image went and since when.
struct BoardBar {
    unsigned node;
    uint32_t bytes;  // image bytes sent
    int64_t startMs; // its first progress report, 0 before
    int64_t lastMs;  // its latest one
};

// What a board's process wrote and the run has not printed yet: a line still being written.
struct PendingText {
    char text[512];
    size_t length;
};

struct BatchDisplay {
    int boards;
    BoardBar bar[batchLimit];
    uint32_t imageLength;
    int drawn; // bar lines now on the terminal below the text, 0 before the first report
};

// The display for n boards of the given nodes and an image of length bytes; nothing drawn yet.
BatchDisplay display_start(int n, const uint8_t *nodes, uint32_t length);

// Board i reports bytes of the image sent (from its first report on, its bar is drawn).
void display_progress(BatchDisplay &d, int i, uint32_t bytes, int64_t nowMs);

// Bytes a board's process wrote to its output (to, stdout or stderr): its whole lines go out
// above the bars, the rest waits in pending for the line's end (or the process's end, flush).
void display_text(BatchDisplay &d, FILE *to, PendingText &pending, const char *bytes, size_t n, bool flush);

// One bar line as it is drawn on a terminal of columns columns (pure, for the tests).
void bar_line(char *line, size_t size, const BoardBar &bar, uint32_t length, int columns);
