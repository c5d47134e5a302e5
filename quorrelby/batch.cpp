// Several boards in one run: a process per board, all checked before any erase, a summary at the end.
#include "batch.h"
#include "batch_display.h"
#include "batch_member.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "klipper_image.h"
#include "startup.h"
#include "state.h"

namespace {

struct Member {
    pid_t pid = -1;
    int report = -1, go = -1; // the run's ends of the pipes
    int out = -1, err = -1;   // its standard output and error, when the run draws the bars
    PendingText outText{}, errText{};
    bool checked = false;
    int status = -1;
    BatchNote summary{};
};

volatile sig_atomic_t runStop = 0; // SIGTERM to the run: handed on to the boards' processes
void run_stop_handler(int) { runStop = 1; }

void summary2run() { batch_note('S'); }

// What a board's process wrote to from (its output or error), onto the terminal's to; to its
// end when the process ended (all), else what one read gives.
void text2terminal(BatchDisplay &display, int from, FILE *to, PendingText &pending, bool all)
{
    char bytes[1024];
    ssize_t got;
    while ((got = read(from, bytes, sizeof bytes)) > 0) {
        display_text(display, to, pending, bytes, static_cast<size_t>(got), false);
        if (!all)
            return;
    }
    if (all)
        display_text(display, to, pending, nullptr, 0, true);
}

const char *verdict_text(int status)
{
    switch (status) {
    case 0: return "flashed";
    case 1: return "refused";
    case 2: return "send failed";
    case statusRejected: return "rejected";
    case statusTimedOut: return "timed out";
    case statusUnconfirmed: return "unconfirmed";
    case statusInterrupted: return "interrupted";
    default: return "failed";
    }
}

// The board's process: the one-board run with the batch's knowledge; never returns.
// bars: the run draws the board's bar, and its lines come to the run through out and err.
[[noreturn]] void board_process(UploaderOptions o, int index, int report, int go, const UploaderOptions &all,
                                bool bars, int out, int err)
{
    batchReport = report;
    batchGo = go;
    batchBars = bars;
    if (bars)
        dup2(out, STDOUT_FILENO), dup2(err, STDERR_FILENO);
    for (int i = 0; i < all.boards; i++)
        batchNodes[all.nodes[i]] = true;
    o.node = all.nodes[index];
    o.mcu = all.mcus[index];
    o.boards = 1;
    o.batch = true;
    atexit(summary2run);
    exit(uploader_main(o));
}

} // namespace

int batch_main(const UploaderOptions &options)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The terminal's Ctrl-C reaches every board's process, which says where its board stands;
    // the run waits for them and prints the table.
    signal(SIGINT, SIG_IGN);
    struct sigaction stop{};
    stop.sa_handler = run_stop_handler;
    sigaction(SIGTERM, &stop, nullptr);
    int n = options.boards;
    Member m[batchLimit];
    int64_t start = monotonic_ms();
    // On a terminal the run alone writes to it: the boards' lines above, their bars below.
    bool bars = options.progress && isatty(STDOUT_FILENO);
    BatchDisplay display = display_start(n, options.nodes, findSize(options.image));
    for (int i = 0; i < n; i++) {
        int r[2], g[2], o[2] = {-1, -1}, e[2] = {-1, -1};
        if (pipe2(r, O_CLOEXEC) != 0 || pipe2(g, O_CLOEXEC | O_NONBLOCK) != 0 ||
            (bars && (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0))) {
            perror("pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            close(r[0]), close(g[1]);
            board_process(options, i, r[1], g[0], options, bars, o[1], e[1]);
        }
        close(r[1]), close(g[0]);
        if (bars)
            close(o[1]), close(e[1]);
        m[i].pid = pid, m[i].report = r[0], m[i].go = g[1], m[i].out = o[0], m[i].err = e[0];
    }
    printf("Flashing %d boards side by side: each is checked before any is erased\n", n);
    bool released = false, stopped = false;
    int status = 0; // the first failure in time: the misfit, not the boards it stopped
    for (int running = n; running > 0;) {
        // Per board: its notes, then its output and error (-1 without bars); an ended board's
        // pipes only hang up.
        pollfd p[3 * batchLimit];
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                p[3 * i + k] = {m[i].status < 0 ? (k == 0 ? m[i].report : k == 1 ? m[i].out : m[i].err) : -1, POLLIN, 0};
        poll(p, static_cast<nfds_t>(3 * n), 200);
        for (int i = 0; i < n; i++) {
            if (p[3 * i + 1].revents & POLLIN)
                text2terminal(display, m[i].out, stdout, m[i].outText, false);
            if (p[3 * i + 2].revents & POLLIN)
                text2terminal(display, m[i].err, stderr, m[i].errText, false);
            BatchNote note;
            while ((p[3 * i].revents & POLLIN) && read(m[i].report, &note, sizeof note) == sizeof note) {
                if (note.kind == 'C')
                    m[i].checked = true;
                else if (note.kind == 'P')
                    display_progress(display, i, note.bytes, monotonic_ms());
                else
                    m[i].summary = note;
                pollfd again{m[i].report, POLLIN, 0}; // notes only while there are more
                if (poll(&again, 1, 0) != 1 || !(again.revents & POLLIN))
                    break;
            }
        }
        bool allChecked = true;
        for (int i = 0; i < n; i++)
            allChecked = allChecked && (m[i].checked || m[i].status >= 0);
        for (int i = 0; i < n; i++) {
            int st;
            if (m[i].status < 0 && waitpid(m[i].pid, &st, WNOHANG) == m[i].pid) {
                m[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                running--;
                if (status == 0)
                    status = m[i].status;
                // Drain what it said last (its summary) and wrote last.
                BatchNote note;
                while (read(m[i].report, &note, sizeof note) == sizeof note)
                    if (note.kind == 'S')
                        m[i].summary = note;
                    else if (note.kind == 'P')
                        display_progress(display, i, note.bytes, monotonic_ms());
                if (bars) {
                    text2terminal(display, m[i].out, stdout, m[i].outText, true);
                    text2terminal(display, m[i].err, stderr, m[i].errText, true);
                }
                // A misfit before the erase refuses the whole run: nothing goes to the others.
                if (!released && m[i].status != 0 && !stopped) {
                    stopped = true;
                    for (int k = 0; k < n; k++)
                        if (m[k].status < 0)
                            kill(m[k].pid, SIGTERM);
                }
            }
        }
        if (!released && !stopped && allChecked) {
            released = true;
            for (int i = 0; i < n; i++)
                (void)!write(m[i].go, "G", 1);
        }
        if (runStop && !stopped) {
            stopped = true;
            for (int k = 0; k < n; k++)
                if (m[k].status < 0)
                    kill(m[k].pid, SIGTERM);
        }
    }
    printf("\n%-6s %-9s %-17s %-8s %s\n", "Board", "Type", "Bytes", "Time", "Verdict");
    uint32_t length = display.imageLength;
    int flashed = 0;
    for (int i = 0; i < n; i++) {
        char bytes[24];
        snprintf(bytes, sizeof bytes, "%u/%u", m[i].summary.bytes, length);
        char time[16] = "-";
        if (m[i].summary.ms > 0)
            snprintf(time, sizeof time, "%.1f s", static_cast<double>(m[i].summary.ms) / 1000.0);
        printf("%-6u %-9.9s %-17s %-8s %s\n", options.nodes[i], m[i].summary.type[0] ? m[i].summary.type : "-",
               bytes, time, verdict_text(m[i].status));
        flashed += m[i].status == 0;
        close(m[i].report), close(m[i].go);
        if (bars)
            close(m[i].out), close(m[i].err);
    }
    printf("%d of %d boards flashed in %.1f s\n", flashed, n, static_cast<double>(monotonic_ms() - start) / 1000.0);
    return status;
}
