// The built programs themselves on the test bus (vcan): the bridge's CPU per frame at the bus's
// frame rate beside can-utils' slcanpty and the trivial relay, its latency and rate beside the
// trivial relay, its peak memory, and the uploader serving a simulated board. Prints table rows.
//   bench_bus BRIDGE UPLOADER [SAMPLES [BLOCKS [SECONDS [BOARDSIM [KLIPPER_BIN]]]]]
//                                        (as root on the bus: writes /opt/klipper.bin)
// SECONDS: each relay's turn in each direction at the bus's frame rate (default 10); SAMPLES 0:
// those CPU rows alone; SAMPLES -1 with BOARDSIM: the tool changer's row alone. BOARDSIM and
// KLIPPER_BIN (a real SAMC21 Klipper build, "16KiB bootloader"): that image's whole flash on the
// paced bus too; BOARDSIM alone: a tool changer's three boards.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include "board.h"
#include "clock.h"
#include "fixtures.h"
#include "paced.h"
#include "raw_relay.h"
#include "relay_report.h"
#include "traffic.h"

using namespace fixture;

namespace {

constexpr int window = 32; // blocks on their way at once, like a host's receive window
constexpr int rounds = 5;
constexpr int busRate = 1600; // full 64-byte CAN FD frames a 1 Mbit/s bus carries in a second
constexpr int receiveBuffer = 8 << 20; // the bench's own socket never drops what a relay sent
const char where[] = "test bus, vcan";
constexpr int loneSamples = 500; // per relay and way

int busSocket(const char *ifname)
{
    int s = open_can(ifname);
    if (s < 0) {
        perror(ifname);
        exit(1);
    }
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
        perror("SO_RCVBUFFORCE");
    return s;
}

// The port as Klipper's host opens it: read-write, no controlling terminal, raw.
int openPort(const std::string &path)
{
    int host = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (host < 0) {
        perror(path.c_str());
        exit(1);
    }
    termios t{};
    tcgetattr(host, &t);
    cfmakeraw(&t);
    tcsetattr(host, TCSANOW, &t);
    return host;
}

// Reads the child's output until it holds want; false after 10 s without it.
bool awaitOutput(int out, std::string &seen, const std::string &want)
{
    while (seen.find(want) == std::string::npos) {
        std::string more = take(out, 10000);
        if (more.empty())
            return false;
        seen += more;
    }
    return true;
}

// The bridge on can0 for MCU 1, its port open as the host opens it.
struct Bridge {
    Child c;
    int host = -1;
};

Bridge startBridge(const char *bridgeProgram)
{
    Bridge b{spawn({bridgeProgram, "can0mcu1fd"})};
    std::string out;
    if (b.c.pid < 0 || !awaitOutput(b.c.out, out, " linked to ") || !awaitOutput(b.c.out, out, "\n")) {
        fprintf(stderr, "bridge did not publish its port: %s\n", out.c_str());
        exit(1);
    }
    size_t at = out.find(" linked to ") + 11;
    b.host = openPort(out.substr(at, out.find('\n', at) - at));
    if (!awaitOutput(b.c.out, out, "Port Open\n")) {
        fprintf(stderr, "bridge did not report the open port: %s\n", out.c_str());
        exit(1);
    }
    return b;
}

void stopBridge(Bridge &b)
{
    close(b.host);
    kill(b.c.pid, SIGINT);
    if (wait_exit(b.c, 10000) != 0)
        fprintf(stderr, "bridge did not end with status 0 on SIGINT\n");
    kill_child(b.c);
}

// The trivial relay in a process of its own between a new pty and a socket on ifname; returns
// the host's side of the pty.
int startRawRelay(const char *ifname, pid_t &child)
{
    Pty pty = raw_pty();
    int relaySocket = busSocket(ifname);
    child = fork();
    if (child == 0) {
        close(pty.slave);
        rawRelayStart(pty.master, relaySocket);
        rawRelayJoin();
        _exit(0);
    }
    close(pty.master);
    close(relaySocket);
    return pty.slave;
}

void stopChild(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The bridge beside the trivial relay, in a process of its own between a pty and can1.
void relayRows(const char *bridgeProgram, int samples, long blocks)
{
    Bridge b = startBridge(bridgeProgram);
    int mcu = busSocket("can0");
    pid_t child;
    int floorHost = startRawRelay("can1", child), floorMcu = busSocket("can1");

    // Each run relays one way: the other direction's thread idles, so the process's clock is that run's.
    Link bridgeLink{b.host, mcu, relay_bridge, true}, floorLink{floorHost, floorMcu, relay_raw, true};
    clock_getcpuclockid(b.c.pid, &bridgeLink.upCpu);
    bridgeLink.downCpu = bridgeLink.upCpu;
    clock_getcpuclockid(child, &floorLink.upCpu);
    floorLink.downCpu = floorLink.upCpu;
    RelayFigures bridge, floor;
    compareRelays(bridgeLink, floorLink, samples, blocks, window, rounds, bridge, floor);
    long peakKiB = peakRssKiB(b.c.pid);

    stopChild(child);
    close(floorHost);
    close(floorMcu);
    close(mcu);
    stopBridge(b);

    printRelayRows(text("%s; the bridge process on can0, the trivial one on can1", where), bridge, floor, blocks, window,
                   false);
    printRow("bridge peak RSS", text("%s; VmHWM of the bridge process after the runs above", where),
             text("%.2f MiB", static_cast<double>(peakKiB) / 1024.0), "-", "<= 4 MiB",
             peakKiB < 0 ? "NO (unread)" : verdict(static_cast<double>(peakKiB) / 1024.0, 4.0, true));
}

// can-utils' slcanpty on can1, its channel opened as an SLCAN application opens it ("O\r").
struct Slcan {
    pid_t pid = -1;
    int host = -1;
};

// The number of the pty slcanpty made, from the kernel's record of its /dev/ptmx descriptor; -1 until there is one.
int slcanPtyIndex(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid);
    for (int d = 3; d < 16; d++) {
        char target[64] = {};
        if (readlink((dir + "/fd/" + std::to_string(d)).c_str(), target, sizeof target - 1) < 0 ||
            strcmp(target, "/dev/ptmx") != 0)
            continue;
        FILE *f = fopen((dir + "/fdinfo/" + std::to_string(d)).c_str(), "r");
        char line[128];
        int index = -1;
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "tty-index: %d", &index) == 1)
                break;
        if (f)
            fclose(f);
        return index;
    }
    return -1;
}

Slcan startSlcan()
{
    // slcanpty prints every command it reads from its pty on standard output: /dev/null takes
    // that at the least cost, and the pty's name is read from /proc instead.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("slcanpty"), const_cast<char *>("/dev/ptmx"), const_cast<char *>("can1"), nullptr};
    Slcan s;
    if (posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv, environ) != 0) {
        perror("slcanpty");
        exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int index = -1;
    for (int tries = 0; tries < 500 && index < 0; tries++, usleep(10000))
        index = slcanPtyIndex(s.pid);
    if (index < 0) {
        fprintf(stderr, "slcanpty made no pty\n");
        exit(1);
    }
    s.host = openPort(text("/dev/pts/%d", index));
    pollfd p{s.host, POLLIN, 0};
    char reply;
    if (write(s.host, "O\r", 2) != 2 || poll(&p, 1, 10000) != 1 || read(s.host, &reply, 1) != 1 || reply != '\r') {
        fprintf(stderr, "slcanpty did not open its channel\n");
        exit(1);
    }
    return s;
}

// The bridge's cost per frame at the bus's own limit, beside slcanpty's and the trivial relay's
// for the same frames, each relay in a process of its own on an interface of its own, in turns
// of a fifth of the time each, so that a change in the machine's load falls on all alike.
void cpuRows(const char *bridgeProgram, double seconds)
{
    pid_t rawChild; // forked first, so it holds none of the other relays' descriptors
    int rawHost = startRawRelay("vcan0", rawChild);
    Bridge b = startBridge(bridgeProgram);
    Slcan s = startSlcan();
    PacedLink links[3] = {{b.host, busSocket("can0"), b.c.pid, peer_bridge},
                          {s.host, busSocket("can1"), s.pid, peer_slcan},
                          {rawHost, busSocket("vcan0"), rawChild, peer_raw}};
    PacedRun runs[2][3];
    for (int fromHost = 0; fromHost < 2; fromHost++)
        for (int round = 0; round < rounds; round++)
            for (int i = 0; i < 3; i++)
                pacedRun(links[i], fromHost == 1, busRate, seconds / rounds, runs[fromHost][i]);

    for (PacedLink &l : links)
        close(l.mcu);
    stopChild(rawChild);
    close(rawHost);
    stopBridge(b);
    stopChild(s.pid); // before its pty's last close, which it would report
    close(s.host);

    auto usPerFrame = [](const PacedRun &r) { return r.received > 0 ? r.used.cpuS * 1e6 / static_cast<double>(r.received) : 0; };
    for (int fromHost : {0, 1}) {
        const PacedRun &bridge = runs[fromHost][peer_bridge], &slcan = runs[fromHost][peer_slcan],
                       &raw = runs[fromHost][peer_raw];
        std::string result = text("%.1f us per frame, %.2f wake-ups per frame (%ld of %ld frames in %.1f s)",
                                  usPerFrame(bridge), static_cast<double>(bridge.used.sleeps) / static_cast<double>(std::max(1L, bridge.received)),
                                  bridge.received, bridge.sent, bridge.seconds);
        auto peer = [&](const char *name, const PacedRun &r) {
            std::string t = text("%s %.1f us, %.2f wake-ups (bridge %.2fx)", name, usPerFrame(r),
                                 static_cast<double>(r.used.sleeps) / static_cast<double>(std::max(1L, r.received)),
                                 usPerFrame(bridge) / usPerFrame(r));
            return r.received < r.sent ? t + text(", %ld of %ld lost", r.sent - r.received, r.sent) : t;
        };
        double ratio = usPerFrame(bridge) / usPerFrame(slcan);
        // A peer's loss is its own (slcanpty keeps the default receive queue): its cost is per frame it relayed.
        std::string met = bridge.received < bridge.sent ? "NO (loss)" : verdict(ratio, 0.5, true);
        printRow(text("relay CPU per frame %s at %d frames/s", fromHost ? "host -> MCU" : "MCU -> host", busRate),
                 text("%s; %.0f s of classic frames of 8 data bytes with the bridge's identifiers, %s; CPU time "
                      "(schedstat) and voluntary context switches of all the relay process's threads per frame relayed; "
                      "bridge on can0, slcanpty on can1, trivial relay on vcan0, in %d turns each",
                      where, seconds,
                      fromHost ? "written to the pty as a block (bridge, trivial relay) or an SLCAN line"
                               : "from the MCU's socket",
                      rounds),
                 result, peer("slcanpty", slcan) + "; " + peer("trivial relay", raw), "<= 0.5x slcanpty", met);
    }
}

// One frame's way through the bridge and through slcanpty, each way, lone frames at loneRate a
// second, the two relays and the two ways in turn frame by frame, so that a change in the
// machine's load falls on all alike.
void loneRows(const char *bridgeProgram, int samples)
{
    constexpr int loneRate = 100;
    Bridge b = startBridge(bridgeProgram);
    Slcan s = startSlcan();
    PacedLink links[2] = {{b.host, busSocket("can0"), b.c.pid, peer_bridge}, {s.host, busSocket("can1"), s.pid, peer_slcan}};
    std::vector<int64_t> ns[2][2]; // [fromHost][relay]
    bool lost[2][2] = {};
    int64_t next = nowNs();
    for (int i = 0; i < samples; i++)
        for (int fromHost : {0, 1})
            for (int k = 0; k < 2; k++) {
                int relay = (i + k) % 2; // each relay goes first in every other turn
                next += 1000000000 / loneRate;
                for (int64_t now = nowNs(); now < next; now = nowNs())
                    usleep(static_cast<useconds_t>((next - now) / 1000));
                int64_t took = loneUnit(links[relay], fromHost == 1, static_cast<uint32_t>(i));
                if (took < 0)
                    lost[fromHost][relay] = true;
                else
                    ns[fromHost][relay].push_back(took);
            }
    for (PacedLink &l : links)
        close(l.mcu);
    stopBridge(b);
    stopChild(s.pid);
    close(s.host);

    for (int fromHost : {1, 0}) {
        std::string figure = fromHost ? "lone frame host -> MCU" : "lone frame MCU -> host";
        std::string how = text("%s; one classic frame of 8 data bytes every %d ms, %s; bridge on can0, slcanpty on can1, "
                               "frame by frame in turns, %d each",
                               where, 1000 / loneRate,
                               fromHost ? "from the host's write (a block, or an SLCAN line) to the MCU's read of its frame"
                                        : "from the MCU's write of the frame to the host's read of its last byte "
                                          "(the block and its empty companion, or the SLCAN line)",
                               samples);
        if (lost[fromHost][0] || lost[fromHost][1]) {
            printRow(figure, how, lost[fromHost][0] ? "FAILED: a frame was lost" : "-",
                     lost[fromHost][1] ? "slcanpty lost a frame" : "-", "<= 1.0x slcanpty at p50", "NO");
            continue;
        }
        Latency bridge = summarize(ns[fromHost][0]), slcan = summarize(ns[fromHost][1]);
        double ratio = bridge.medianUs / slcan.medianUs;
        printRow(figure, how, text("median %.1f us, p99 %.1f us", bridge.medianUs, bridge.p99Us),
                 text("slcanpty %.1f / %.1f us (bridge %.2fx / %.2fx)", slcan.medianUs, slcan.p99Us, ratio,
                      bridge.p99Us / slcan.p99Us),
                 "<= 1.0x slcanpty at p50", verdict(ratio, 1.0, true));
    }
}

// One whole update by the uploader, its output thrown away, this process the board on ifname.
UploadRun uploadRun(const char *uploader, const std::vector<uint8_t> &image, uint32_t requestLength,
                    const char *ifname = "can0")
{
    int board = busSocket(ifname);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The bench's board checks no image, and its image has no vector table to check; its new
    // firmware announces from node 1, which the image (no Klipper build) cannot say.
    char noCheck[] = "--no-check", ifOption[] = "--if", bridgeNode[] = "--bridge-node", one[] = "1";
    char *argv[] = {const_cast<char *>(uploader), noCheck, ifOption, const_cast<char *>(ifname), bridgeNode, one,
                    nullptr};
    pid_t pid;
    if (posix_spawn(&pid, uploader, &fa, nullptr, argv, environ) != 0) {
        perror(uploader);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    UploadRun r = boardUpload(board, image, requestLength);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r.complete)
        r.verdictMs = static_cast<double>(nowNs() - r.announcedNs) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.complete = false;
    close(board);
    return r;
}

// A bus paced like a real one, vcan9: a token bucket at 1 Mbit/s with a USB adapter's default
// transmit queue of 10 CAN FD frames. False (said) when it cannot be set up.
bool pacedBus()
{
    if (system("ip link add dev vcan9 type vcan && ip link set vcan9 mtu 72 up && "
               "tc qdisc add dev vcan9 root tbf rate 1mbit burst 720 limit 720") == 0)
        return true;
    fprintf(stderr, "paced bus: vcan9 with a tbf qdisc could not be set up\n");
    return false;
}

// Seconds the paced bus needs for the responses to an image of size bytes asked for in requests
// of requestLength bytes (56 image bytes a frame), and that frame count.
double busLimit(size_t size, uint32_t requestLength, size_t &frames)
{
    size_t perRequest = (requestLength + 55) / 56;
    frames = size / requestLength * perRequest + (size % requestLength + 55) / 56;
    return static_cast<double>(frames) * CANFD_MTU * 8 / 1e6;
}

// The update on the paced bus, in 16 KiB requests as a SAME5x board asks: its time from the
// first request to the last block, beside the bus's own limit.
void pacedUploadRow(const char *uploader, const std::vector<uint8_t> &image)
{
    const uint32_t requestLength = 16384;
    if (!pacedBus())
        return;
    UploadRun r = uploadRun(uploader, image, requestLength, "vcan9");
    system("ip link del dev vcan9");
    size_t frames;
    double limit = busLimit(image.size(), requestLength, frames);
    double seconds = r.firstBlockMs / 1000 + (r.blocksPerSec > 0 ? static_cast<double>(r.blocks) / r.blocksPerSec : 0);
    printRow("uploader on a paced bus", text("%s; tbf 1 Mbit/s, queue of 10 frames; 256 KiB image, 16 KiB requests", where),
             r.complete ? text("%.2f s for %zu responses; verdict %.1f ms after the new firmware's announce (without "
                               "it: the verdict wait, 10 s by default)", seconds, frames, r.verdictMs)
                        : text("FAILED after %ld blocks", r.blocks),
             text("the bus's own limit %.2f s", limit), "-", r.complete ? notJudgedVerdict : "NO");
}

// One flash of image into boardsim on the paced bus, as a user waits for it: from the board's
// first announce to the uploader's exit with its verdict. False when either side failed.
bool timedFlash(const char *uploader, const char *boardsim, const char *image, bool announces, double &seconds)
{
    std::vector<std::string> args = {uploader, "--if", "vcan9", "--image", image, "--progress"};
    if (announces) // the real build names no node of its own: the one boardsim announces from
        args.insert(args.end(), {"--bridge-node", "1"});
    Child u = spawn(args);
    std::string seen;
    bool listening = awaitOutput(u.out, seen, "Listening");
    int64_t start = nowNs();
    std::vector<std::string> board = {boardsim, "--image", image, "--interface", "vcan9"};
    if (announces)
        board.insert(board.end(), {"--mcu-announce", "1"});
    Child b = spawn(board);
    seen += drain(u.out, 60000);
    int status = wait_exit(u, 5000);
    seconds = static_cast<double>(nowNs() - start) / 1e9;
    int boardStatus = wait_exit(b, 10000);
    if (!listening || status != 0 || boardStatus != 0)
        fprintf(stderr, "real image flash: uploader status %d, boardsim status %d:\n%s%s%s%s\n", status, boardStatus,
                seen.c_str(), drain(u.err, 500).c_str(), drain(b.out, 500).c_str(), drain(b.err, 500).c_str());
    kill_child(b);
    kill_child(u);
    return listening && status == 0 && boardStatus == 0;
}

// A real Klipper build, prepared by the uploader, flashed into boardsim posing as a TOOL1LC (its
// 16 KiB requests, the erase and the image check after the last block included), with the new
// firmware announcing itself (the early verdict) and without (the verdict wait).
void realImageRow(const char *uploader, const char *boardsim, const char *build)
{
    const char *image = "/opt/klipper-real.bin";
    std::string prepare = std::string(uploader) + " --prepare '" + build + "' --image " + image + " >/dev/null";
    struct stat st{};
    if (system(prepare.c_str()) != 0 || stat(image, &st) != 0 || !pacedBus())
        return;
    double early = 0, silent = 0;
    bool ok = timedFlash(uploader, boardsim, image, true, early) && timedFlash(uploader, boardsim, image, false, silent);
    system("ip link del dev vcan9");
    size_t frames;
    double limit = busLimit(static_cast<size_t>(st.st_size), 16384, frames);
    printRow("real image flash on a paced bus",
             text("%s; tbf 1 Mbit/s, queue of 10 frames; Klipper for samc21g18a (16 KiB bootloader), %lld bytes "
                  "prepared; boardsim as a TOOL1LC (its 0.2 s to the bootloader and 1 s image check included); from "
                  "its first announce to the uploader's exit",
                  where, static_cast<long long>(st.st_size)),
             ok ? text("%.2f s with the new firmware's announce (early verdict); %.2f s without it (the 10 s "
                       "verdict wait)", early, silent)
                : "FAILED",
             text("the bus's own limit for the image's %zu responses %.2f s", frames, limit), "-",
             ok ? notJudgedVerdict : "NO");
}

// This project's Klipper for a TOOL1LC in miniature, 44 KiB like the real build: a vector table
// linked at 0x4000, and the data dictionary with its CAN FD constants (node from the board's
// address) where the code finds it. Plain, as the build writes it; --prepare makes the image.
std::vector<uint8_t> canfdPlainImage()
{
    std::vector<uint8_t> image = testImage(44 * 1024);
    uint32_t words[8] = {0x20008000, 0x4101, 0, 0, 0, 0, 0, 0};
    memcpy(image.data(), words, sizeof words);
    std::string json = R"({"app":"Klipper","config":{"MCU":"samc21g18a","CANFD_NODE":0,"CANFD_NODE_DEFAULT":1,)"
                       R"("CANFD_NOMINAL_BITRATE":1000000,"CANFD_DATA_BITRATE":4000000,"CANFD_BRS":1}})";
    uLongf n = compressBound(json.size());
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, reinterpret_cast<const Bytef *>(json.data()), json.size(), 9);
    const size_t at = 4096;
    memcpy(image.data() + at, z.data(), n);
    uint32_t pointer = 0x4000 + at;
    memcpy(image.data() + 400, &pointer, 4);
    return image;
}

// CPU seconds (user and system) of the children reaped so far, their own children included.
double childrenCpu()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of a run's uploader (its boards' processes included) and of its simulated boards.
struct RunCpu {
    double uploader = 0, boards = 0;
};

// One run of the uploader with args on the paced bus, boardsim at each of nodes: from the boards'
// start to the uploader's exit, and the CPU each side took. False when any side failed.
bool timedBatch(std::vector<std::string> args, const char *boardsim, const char *image,
                const std::vector<const char *> &nodes, double &seconds, RunCpu &cpu)
{
    double before = childrenCpu();
    Child u = spawn(args);
    std::string seen;
    bool listening = awaitOutput(u.out, seen, nodes.size() > 1 ? "Flashing" : "Listening");
    usleep(300000); // every board's process listening
    int64_t start = nowNs();
    std::vector<Child> boards;
    for (const char *node : nodes)
        boards.push_back(spawn({boardsim, "--image", image, "--interface", "vcan9", "--node", node}));
    seen += drain(u.out, 90000);
    int status = wait_exit(u, 5000);
    seconds = static_cast<double>(nowNs() - start) / 1e9;
    double uploaderDone = childrenCpu();
    bool ok = listening && status == 0;
    for (Child &b : boards) {
        int boardStatus = wait_exit(b, 10000);
        ok = ok && boardStatus == 0;
        if (!ok)
            fprintf(stderr, "tool changer flash: uploader status %d, boardsim status %d:\n%s%s%s%s\n", status,
                    boardStatus, seen.c_str(), drain(u.err, 500).c_str(), drain(b.out, 500).c_str(),
                    drain(b.err, 500).c_str());
        kill_child(b);
    }
    kill_child(u);
    cpu = {uploaderDone - before, childrenCpu() - uploaderDone};
    return ok;
}

// A tool changer: three boardsim TOOL1LC at 121, 122, 123 running this project's Klipper image
// (each new firmware announcing from its node), flashed by one run, beside one board alone and
// beside three runs one after another.
void toolChangerRow(const char *uploader, const char *boardsim)
{
    const char *plain = "/opt/klipper-canfd-plain.bin", *image = "/opt/klipper-canfd.bin";
    std::vector<uint8_t> bytes = canfdPlainImage();
    FILE *f = fopen(plain, "wb");
    bool written = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f)
        fclose(f);
    std::string prepare = std::string(uploader) + " --prepare " + plain + " --image " + image + " >/dev/null";
    if (!written || system(prepare.c_str()) != 0 || !pacedBus())
        return;
    RunCpu aloneCpu, togetherCpu, cpu;
    auto one = [&](const char *node, double &seconds, RunCpu &used) {
        return timedBatch({uploader, "--if", "vcan9", "--image", image, "--progress", "--node", node}, boardsim, image,
                          {node}, seconds, used);
    };
    double alone = 0, together = 0, a = 0, b = 0, c = 0;
    bool ok = one("121", alone, aloneCpu) &&
              timedBatch({uploader, "--if", "vcan9", "--image", image, "--progress", "--node", "121,122,123"},
                         boardsim, image, {"121", "122", "123"}, together, togetherCpu) &&
              one("121", a, cpu) && one("122", b, cpu) && one("123", c, cpu);
    system("ip link del dev vcan9");
    double ratio = alone > 0 ? together / alone : 0;
    printRow("tool changer: three boards in one run on a paced bus",
             text("%s; tbf 1 Mbit/s, queue of 10 frames; this project's Klipper for samc21g18a in miniature, %zu "
                  "bytes prepared; three boardsim TOOL1LC at 121, 122, 123, each new firmware announcing from the "
                  "node its dictionary gives (1, 2, 3); from the boards' start to the uploader's exit",
                  where, bytes.size() + 4),
             ok ? text("%.2f s for the three in one run (--node 121,122,123); %.2f s one board alone; %.2f s "
                       "three runs one after another; CPU of the uploader and of the simulated boards: %.2f and "
                       "%.2f s for the three, %.2f and %.2f s for one", together, alone, a + b + c,
                       togetherCpu.uploader, togetherCpu.boards, aloneCpu.uploader, aloneCpu.boards)
                : "FAILED",
             "one board alone", "<= 1.5x one board",
             ok ? (ratio <= 1.5 ? text("yes (%.2fx)", ratio) : text("NO (%.2fx)", ratio)) : "NO");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_bus BRIDGE UPLOADER [SAMPLES [BLOCKS [SECONDS [BOARDSIM [KLIPPER_BIN]]]]]\n");
        return 2;
    }
    int samples = argc > 3 ? atoi(argv[3]) : 2000;
    long blocks = argc > 4 ? atol(argv[4]) : 20000;
    double seconds = argc > 5 ? atof(argv[5]) : 10;

    if (samples < 0) { // the tool changer's row alone
        if (argc > 6)
            toolChangerRow(argv[2], argv[6]);
        return 0;
    }
    cpuRows(argv[1], seconds);
    loneRows(argv[1], loneSamples);
    if (samples == 0)
        return 0;
    relayRows(argv[1], samples, blocks);

    std::vector<uint8_t> image = testImage(256 * 1024);
    FILE *f = fopen("/opt/klipper.bin", "wb");
    if (!f || fwrite(image.data(), 1, image.size(), f) != image.size() || fclose(f) != 0) {
        perror("/opt/klipper.bin");
        return 1;
    }
    UploadRun one = uploadRun(argv[2], image, 56), longer = uploadRun(argv[2], image, 4096);
    printUploadRow(text("%s; the uploader process on can0; 256 KiB image; stdout to /dev/null", where), one, longer,
                   4096, 20000, false);
    pacedUploadRow(argv[2], image);
    if (argc > 7)
        realImageRow(argv[2], argv[6], argv[7]);
    if (argc > 6)
        toolChangerRow(argv[2], argv[6]);
    return 0;
}
