// The output of a flash: the Part's trace lines by default, or with --progress the stages, one
// bar and the verdict for people (plain lines when standard output is no terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

#include "payloads.h"

// Prints a trace line (the default output), nothing in the progress mode.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Stages, each once: the board acknowledged and commanded; its bootloader asking.
void progress_commanded(const BoardText &board);
void progress_asked(const BoardText &board);

// The board's standardReply, as words.
void progress_reply(const canfd_frame &frame, size_t received);

// The image sent up to end (bytes); the bar, and its last line when end is the image's size.
void progress_sent(uint32_t end);

// The verdict wait, counted down on a terminal: seconds left.
void progress_countdown(int secondsLeft);

// The verdict: the new firmware's announce (mcu >= 0) or silence (mcu -1); then the next step.
void progress_verdict(int mcu, int quietSeconds);

// Klipper's MCU at node took the update command (--mcu).
void progress_mcu_took(unsigned node);

// The bootloader restarted and asks from offset 0 again: the bar starts over.
void progress_restart();

// The verdict of a board that announces Duet's own firmware after the image.
void progress_duet(const BoardText &board);

// A bar is at most barWidth columns between its brackets; below minBarWidth it is left out and
// the figures stand alone.
constexpr int barWidth = 30;
constexpr int minBarWidth = 5;

// The terminal's width now (asked at every draw, so a resized window is followed); 80 when it
// cannot say.
int terminal_columns();

// "[####      ]": percent of width columns filled (width at most barWidth).
void bar_text(char *out, size_t size, unsigned percent, int width);

// Ends a bar or countdown line left open, so a report on standard error starts on its own line.
void progress_break();
