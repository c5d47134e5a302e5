// The output of a flash for people (--progress), or the default trace lines.
#include "progress.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "batch_member.h"
#include "clock.h"
#include "state.h"

namespace {

constexpr uint32_t plainSteps = 4; // without a terminal, a line at every quarter of the image

// "Board N: " before a line when several boards' processes share the output, else "".
const char *who()
{
    static char prefix[16];
    snprintf(prefix, sizeof prefix, "Board %u: ", boardNode);
    return batchReport >= 0 ? prefix : "";
}

void clear_line()
{
    if (progressTerminal)
        fputs("\r\033[K", stdout);
}

} // namespace

int terminal_columns()
{
    winsize w{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0 ? w.ws_col : 80;
}

void bar_text(char *out, size_t size, unsigned percent, int width)
{
    width = std::clamp(width, 0, barWidth);
    int filled = std::min(static_cast<int>(std::min(percent, 100u)) * width / 100, width);
    snprintf(out, size, "[%.*s%*s]", filled, "##############################", width - filled, "");
}

void trace(const char *format, ...)
{
    if (progressMode)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void progress_commanded(const BoardText &b)
{
    if (!progressMode)
        return;
    if (b.typeLength < b.length)
        printf("Board %u: %.*s, firmware %.*s; acknowledged\n", boardNode, static_cast<int>(b.typeLength), b.text,
               static_cast<int>(b.length - b.typeLength - 1), b.text + b.typeLength + 1);
    else
        printf("Board %u%s%.*s: acknowledged\n", boardNode, b.length ? ": " : "", static_cast<int>(b.length), b.text);
    printf("%sErase commanded; waiting for its bootloader\n", who());
}

void progress_asked(const BoardText &b)
{
    if (!progressMode || flashStartMs != 0)
        return;
    flashStartMs = monotonic_ms();
    printf("%sIts bootloader asks%s%.*s%s; sending %u bytes\n", who(), b.typeLength ? " (board " : "",
           static_cast<int>(b.typeLength), b.text, b.typeLength ? ")" : "", fileLength);
}

void progress_reply(const canfd_frame &frame, size_t received)
{
    size_t held = payload_held(frame, received);
    if (!progressMode || held <= 4)
        return;
    const char *text = reinterpret_cast<const char *>(frame.data) + 4; // after the request id word
    clear_line();
    printf("Board %u replies: %.*s\n", boardNode, static_cast<int>(strnlen(text, held - 4)), text);
}

void progress_sent(uint32_t end)
{
    if (!progressMode || end <= bytesShown)
        return;
    uint32_t before = bytesShown;
    bytesShown = end;
    if (batchBars) {
        // The run draws the bar: a note at each whole per cent, as the bar would be redrawn.
        if (static_cast<uint64_t>(end) * 100 / fileLength > static_cast<uint64_t>(before) * 100 / fileLength ||
            end == fileLength)
            batch_progress(end);
        return;
    }
    double seconds = static_cast<double>(monotonic_ms() - flashStartMs) / 1000.0;
    double rate = seconds > 0 ? end / seconds / 1000.0 : 0;
    unsigned percent = static_cast<unsigned>(static_cast<uint64_t>(end) * 100 / fileLength);
    if (progressTerminal) {
        // Redrawn at each whole per cent: a line per frame would flood a slow terminal.
        if (percent == static_cast<uint64_t>(before) * 100 / fileLength && end != fileLength)
            return;
        char figures[96];
        int n = snprintf(figures, sizeof figures, "%3u%%  %u/%u bytes  %.1f s  %.1f kB/s", percent, end, fileLength,
                         seconds, rate);
        // The bar takes what the figures leave of the terminal's width (asked at every draw, so
        // a resized window is followed); a line that wrapped would leave a trail of fragments.
        int bar = std::min(barWidth, terminal_columns() - n - 4);
        if (bar >= minBarWidth) {
            char drawn[64];
            bar_text(drawn, sizeof drawn, percent, bar);
            printf("\r%s %s\033[K", drawn, figures);
        } else {
            printf("\r%.*s\033[K", std::max(terminal_columns() - 1, 1), figures);
        }
        if (end == fileLength)
            putchar('\n');
        return;
    }
    // Plain lines: one each time a quarter of the image is crossed, and at the end.
    if (static_cast<uint64_t>(end) * plainSteps / fileLength > static_cast<uint64_t>(before) * plainSteps / fileLength)
        printf("%sSent %3u%%  %u/%u bytes  %.1f s  %.1f kB/s\n", who(), percent, end, fileLength, seconds, rate);
}

void progress_countdown(int secondsLeft)
{
    if (!progressMode)
        return;
    if (!progressTerminal) {
        if (!countdownShown)
            printf("%sWaiting up to %d s for the board's verdict\n", who(), secondsLeft);
    } else {
        char line[64];
        snprintf(line, sizeof line, "Waiting for the board's verdict: %d s left", secondsLeft);
        printf("\r%.*s\033[K", std::max(terminal_columns() - 1, 1), line);
    }
    countdownShown = true;
}

void progress_verdict(int mcu, int quietSeconds)
{
    if (!progressMode)
        return;
    clear_line();
    if (mcu >= 0)
        printf("%sDone: the new firmware runs; Klipper's MCU %d announced itself\n", who(), mcu);
    else
        printf("Done: board %u took the image; it stayed quiet for %d s and did not ask for it again\n", boardNode,
               quietSeconds);
    printf("Next: start the bridge and Klipper again (e.g. systemctl start morvaskelding@can0mcu1fd klipper)\n");
}

void progress_mcu_took(unsigned node)
{
    if (!progressMode)
        return;
    printf("Klipper's MCU at node %u took the update command; waiting for board %u's bootloader\n", node, boardNode);
}

void progress_restart()
{
    if (!progressMode)
        return;
    clear_line();
    printf("Board %u restarted its bootloader (nothing of a block reached it): sending the image again\n", boardNode);
    bytesShown = 0;
    if (batchBars)
        batch_progress(0);
}

void progress_duet(const BoardText &b)
{
    if (!progressMode)
        return;
    clear_line();
    printf("Done: board %u started the image and runs Duet's firmware (%.*s); acknowledged\n", boardNode,
           static_cast<int>(b.length), b.text);
}

void progress_break()
{
    if (progressMode && progressTerminal)
        putchar('\n');
}
