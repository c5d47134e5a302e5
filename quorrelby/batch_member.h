// A board's side of several boards in one run: what its process tells the run, and the run's go.
#pragma once

#include <cstdint>

// What a board's process tells the run, one record per write (shorter than PIPE_BUF, so whole).
struct BatchNote {
    char kind;      // 'C' checked, 'P' progress (bytes sent), 'S' the summary at its end
    char type[24];  // the board's type as it named it
    uint32_t bytes; // image bytes served ('P': sent so far)
    int64_t ms;     // from its bootloader's first request to the end
};

// Tells the run kind ('C' or 'S') with the board's type, bytes served and flash time.
void batch_note(char kind);

// Tells the run how far the image went, for the board's bar on the run's terminal.
void batch_progress(uint32_t sent);

// Reports the board checked (once) and says whether the run let the erase go, which it does
// once every board of the run is checked; true when flashing alone.
bool batch_erase_allowed();

// Whether the run let the erase go (read from its pipe when it came; a run that ended
// without it never does); true when flashing alone.
bool batch_go();
