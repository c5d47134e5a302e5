// Several boards in one run: a process per board, all checked before any erase, a summary at the end.
#include "batch.h"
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
    bool checked = false;
    int status = -1;
    BatchNote summary{};
};

volatile sig_atomic_t runStop = 0; // SIGTERM to the run: handed on to the boards' processes
void run_stop_handler(int) { runStop = 1; }

void summary2run() { batch_note('S'); }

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
[[noreturn]] void board_process(UploaderOptions o, int index, int report, int go, const UploaderOptions &all)
{
    batchReport = report;
    batchGo = go;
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
    for (int i = 0; i < n; i++) {
        int r[2], g[2];
        if (pipe2(r, O_CLOEXEC) != 0 || pipe2(g, O_CLOEXEC | O_NONBLOCK) != 0) {
            perror("pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            close(r[0]), close(g[1]);
            board_process(options, i, r[1], g[0], options);
        }
        close(r[1]), close(g[0]);
        m[i].pid = pid, m[i].report = r[0], m[i].go = g[1];
    }
    printf("Flashing %d boards side by side: each is checked before any is erased\n", n);
    bool released = false, stopped = false;
    int status = 0; // the first failure in time: the misfit, not the boards it stopped
    for (int running = n; running > 0;) {
        pollfd p[batchLimit];
        for (int i = 0; i < n; i++)
            p[i] = {m[i].status < 0 ? m[i].report : -1, POLLIN, 0}; // an ended board's pipe only hangs up
        poll(p, static_cast<nfds_t>(n), 200);
        for (int i = 0; i < n; i++) {
            BatchNote note;
            while ((p[i].revents & POLLIN) && read(m[i].report, &note, sizeof note) == sizeof note) {
                if (note.kind == 'C')
                    m[i].checked = true;
                else
                    m[i].summary = note;
                pollfd again{m[i].report, POLLIN, 0};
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
                // Drain what it said last (its summary).
                BatchNote note;
                while (read(m[i].report, &note, sizeof note) == sizeof note)
                    if (note.kind == 'S')
                        m[i].summary = note;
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
    uint32_t length = findSize(options.image);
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
    }
    printf("%d of %d boards flashed in %.1f s\n", flashed, n, static_cast<double>(monotonic_ms() - start) / 1000.0);
    return status;
}
