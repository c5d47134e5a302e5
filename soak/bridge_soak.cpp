// bridge_soak: the real bridge on the test bus under long traffic and faults. Plays both the
// Klipper host (on the published pty) and the MCU (on the bus), checks every block each way,
// prints figures and exits 1 on any violation.
#include <atomic>
#include <deque>
#include <getopt.h>
#include <mutex>
#include <random>
#include <termios.h>

#include "soak_support.h"

using namespace soak;

namespace {

const char usage[] =
    "Usage: bridge_soak MODE [options]   (on the test bus: testbus/testbus -- bridge_soak ...)\n"
    "  relay    N random blocks each way, random garbage between: 0 lost, 0 corrupted, 0 reordered\n"
    "  flood    the same while another node floods the bus with frames the bridge must ignore\n"
    "  flap     the same while the interface goes down and up; relaying must resume by itself\n"
  "  relink   the same while the interface is removed and made anew (an adapter unplugged or\n"
  "           reset); relaying must resume by itself, nothing lost after the last return\n"
    "  ports    open/close cycles of the port, one block each way per cycle\n"
    "  sigint   SIGINT under full load: exit 0, link removed, within --limit seconds\n"
    "Options: --blocks N (10000)  --cycles N (1000)  --flaps N (5; relink: removals)  --rounds N (5)\n"
    "         --window N (16)  --limit S (1.1)  --seed S (1)  --if IFACE (vcan0)  --node N (1)\n"
    "         --flood-rate FRAMES/S (8000, about a 1 Mbit/s bus full of classic frames; 0: no limit)\n"
    "         --gap-ms MS (0): ports mode, pause between a close and the next open\n"
    "The bridge is $MORVASKELDING (or --bridge PATH).\n";

struct Options {
    std::string mode;
    std::string bridge;
    std::string ifname = "vcan0";
    unsigned node = 1;
    long blocks = 10000;
    long cycles = 1000;
    int flaps = 5;
    int rounds = 5;
    size_t window = 16;
    double limit = 1.1;
    unsigned seed = 1;
    double floodRate = 8000;
    int gapMs = 0;
};
Options opt;

// One direction of traffic: blocks sent and not yet seen at the far end, oldest first.
struct Sent {
    uint8_t sequence;
    Bytes content;
    double at;
};
struct Flow {
    const char *name;
    std::mutex lock{};
    std::deque<Sent> pending{};
    std::atomic<long> sent{0}, delivered{0}, lost{0}, unexpected{0};
};

constexpr double expireAfterS = 3.0; // a block not seen by then is lost

std::atomic<bool> stopping{false};
std::atomic<bool> faultsDone{true}; // flap and relink: the writers go on until the last fault is over
std::atomic<bool> relayEnded{false}; // sigint mode: the bridge is gone, errors are expected
std::atomic<bool> portClosing{false}; // ports mode: the host's reader ends before the port closes
int hostPort = -1;                   // the client's side of the pty
std::string bridgeOut;               // the running bridge's standard output file
volatile pid_t bridgePid = -1;       // ended with this run when it is stopped from outside
int mcuOut = -1, mcuIn = -1;         // the MCU's sockets: sending, and receiving the bridge's frames

// Matches what arrived against the oldest blocks sent; blocks skipped over were lost.
void arrived(Flow &f, uint8_t sequence, const uint8_t *content, size_t n)
{
    std::lock_guard<std::mutex> g(f.lock);
    for (size_t j = 0; j < f.pending.size(); j++) {
        const Sent &s = f.pending[j];
        if (s.sequence == sequence && s.content.size() == n && std::equal(content, content + n, s.content.begin())) {
            f.lost += static_cast<long>(j);
            f.pending.erase(f.pending.begin(), f.pending.begin() + static_cast<long>(j) + 1);
            f.delivered++;
            return;
        }
    }
    if (!relayEnded && f.unexpected++ < 3) {
        fprintf(stderr, "%s: unexpected block at %.1f s: %02X", f.name, now_s(),
                sequence);
        for (size_t i = 0; i < n; i++)
            fprintf(stderr, "%s%02X", i ? "" : " ", content[i]);
        for (size_t j = 0; j < f.pending.size() && j < 3; j++) {
            fprintf(stderr, "\n  pending[%zu] sent at %.1f s: %02X", j, f.pending[j].at, f.pending[j].sequence);
            for (size_t i = 0; i < f.pending[j].content.size(); i++)
                fprintf(stderr, "%s%02X", i ? "" : " ", f.pending[j].content[i]);
        }
        fprintf(stderr, "\n");
    }
}

// Waits for room in the window; blocks that stay unseen too long count as lost.
void wait_window(Flow &f)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(f.lock);
            if (f.pending.size() < opt.window)
                return;
            if (now_s() - f.pending.front().at > expireAfterS) {
                f.pending.pop_front();
                f.lost++;
                continue;
            }
        }
        if (stopping)
            return;
        usleep(100);
    }
}

// Blocks sent before t and still unseen are lost; later ones stay pending.
void expire_sent_before(Flow &f, double t)
{
    std::lock_guard<std::mutex> g(f.lock);
    while (!f.pending.empty() && f.pending.front().at < t) {
        f.pending.pop_front();
        f.lost++;
    }
}

void expire_all(Flow &f)
{
    std::lock_guard<std::mutex> g(f.lock);
    f.lost += static_cast<long>(f.pending.size());
    f.pending.clear();
}

bool drained(Flow &f)
{
    std::lock_guard<std::mutex> g(f.lock);
    return f.pending.empty();
}

void remember(Flow &f, uint8_t sequence, const Bytes &content)
{
    std::lock_guard<std::mutex> g(f.lock);
    f.pending.push_back({sequence, content, now_s()});
    f.sent++;
}

void forget_last(Flow &f)
{
    std::lock_guard<std::mutex> g(f.lock);
    f.pending.pop_back();
    f.sent--;
}

Flow hostToMcu{"host->MCU"}, mcuToHost{"MCU->host"};

uint32_t draw(std::mt19937 &rng) { return static_cast<uint32_t>(rng()); }
std::atomic<long> garbageBytes{0}, garbageFrames{0}, floodFrames{0}, sendFailures{0};

Bytes random_content(std::mt19937 &rng)
{
    Bytes c(draw(rng) % 60);
    for (auto &b : c)
        b = static_cast<uint8_t>(draw(rng));
    return c;
}

// Bytes the block reader must drop whole: no length byte first, no sync byte (nor the ESC of
// Klipper's connect sequence) inside, a sync byte last.
Bytes droppable_garbage(std::mt19937 &rng)
{
    Bytes g(1 + draw(rng) % 20);
    for (auto &b : g) {
        b = static_cast<uint8_t>(draw(rng));
        if (b == 0x7E || b == 0x1B)
            b = 0;
    }
    if (g[0] >= 5 && g[0] <= 64)
        g[0] = static_cast<uint8_t>(g[0] + 100);
    g.push_back(0x7E);
    return g;
}

// The host: count blocks (0 for no end) with garbage between them.
void host_writer(long count, unsigned seed)
{
    std::mt19937 rng(seed);
    for (long i = 0; (count == 0 || i < count || !faultsDone) && !stopping; i++) {
        wait_window(hostToMcu);
        if (stopping)
            break;
        Bytes out;
        if (draw(rng) % 4 == 0) {
            out = droppable_garbage(rng);
            garbageBytes += static_cast<long>(out.size());
        }
        uint8_t seq = static_cast<uint8_t>(0x10 | (i & 0xF));
        Bytes content = random_content(rng);
        Bytes block = block_of(seq, content);
        out.insert(out.end(), block.begin(), block.end());
        remember(hostToMcu, seq, content);
        if (!write_all(hostPort, out.data(), out.size())) {
            forget_last(hostToMcu);
            sendFailures++;
            if (relayEnded)
                break;
        }
    }
}

uint32_t serial_id(uint32_t source, uint32_t destination, uint32_t msglen, uint32_t seq, uint32_t type)
{
    return CAN_EFF_FLAG | (type & 7) << 24 | (seq & 0xFF) << 16 | (msglen & 0xFF) << 8 | (source & 0xF) << 4 |
           (destination & 0xF);
}

// A frame the bridge must not relay: another node's, another type, or content it does not carry.
canfd_frame ignorable_frame(std::mt19937 &rng, size_t &size)
{
    canfd_frame f{};
    size = CANFD_MTU;
    f.len = static_cast<uint8_t>(draw(rng) % 65);
    for (auto &b : f.data)
        b = static_cast<uint8_t>(draw(rng));
    uint32_t other = (opt.node + 1 + draw(rng) % 15) & 0xF;
    uint32_t seq = draw(rng) & 0xFF;
    switch (draw(rng) % 5) {
    case 0: // serial data from another node
        f.can_id = serial_id(other, 0, f.len, seq, 0);
        break;
    case 1: { // the MCU, but a type the bridge ignores
        uint32_t types[] = {1, 3, 4, 5, 6, 7};
        f.can_id = serial_id(opt.node, 0, f.len, seq, types[draw(rng) % 6]);
        break;
    }
    case 2: // the MCU's serial data claiming more content than it carries
        f.len = static_cast<uint8_t>(draw(rng) % 8);
        f.can_id = serial_id(opt.node, 0, f.len + 1 + draw(rng) % 60, seq, 0);
        size = CAN_MTU;
        break;
    case 3: // a classic frame with a standard identifier, whose bits 4-7 may name the MCU: only
            // extended data frames are the bridge's
        f.can_id = (draw(rng) & CAN_SFF_MASK & ~0xF0u) | (draw(rng) % 2 ? opt.node : other) << 4;
        f.len = static_cast<uint8_t>(draw(rng) % 9);
        size = CAN_MTU;
        break;
    default: // a remote request shaped as the MCU's serial data or announce
        f.len = static_cast<uint8_t>(draw(rng) % 9);
        f.can_id = CAN_RTR_FLAG | serial_id(opt.node, 0, f.len, seq, draw(rng) % 2 ? 0 : 2);
        size = CAN_MTU;
        break;
    }
    return f;
}

// The MCU: count serial-data frames (0 for no end) with ignorable frames between them.
void mcu_writer(long count, unsigned seed)
{
    pin_to_last_cpu();
    std::mt19937 rng(seed);
    for (long i = 0; (count == 0 || i < count || !faultsDone) && !stopping; i++) {
        wait_window(mcuToHost);
        if (stopping)
            break;
        if (draw(rng) % 4 == 0) {
            size_t size;
            canfd_frame g = ignorable_frame(rng, size);
            if (write(mcuOut, &g, size) == static_cast<ssize_t>(size))
                garbageFrames++;
        }
        uint8_t seq = static_cast<uint8_t>(0x10 | (i & 0xF));
        Bytes content = random_content(rng);
        canfd_frame f{};
        f.can_id = serial_id(opt.node, 0, static_cast<uint32_t>(content.size()), seq, 0);
        f.len = static_cast<uint8_t>(content.size());
        memcpy(f.data, content.data(), content.size());
        remember(mcuToHost, seq, content);
        if (write(mcuOut, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
            forget_last(mcuToHost); // the bus refused it (interface down or gone): never sent
            sendFailures++;
            i--; // count blocks sent, so this direction keeps going to the end of the run
            usleep(1000);
        }
    }
}

// The MCU's receiver: the bridge's serial-data frames to this node, checked against the host's blocks.
void mcu_reader()
{
    while (!stopping) {
        pollfd p{mcuIn, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        canfd_frame f{};
        ssize_t got = read(mcuIn, &f, sizeof f);
        if (got != CANFD_MTU) // the interface going down shows here as an error
            continue;
        uint32_t n = f.can_id >> 8 & 0xFF;
        // The bus rounds the length up to a CAN FD size: it may exceed the content, never fall short.
        // No bit-rate switch was asked for (the kernel marks received CAN FD frames with CANFD_FDF).
        if (f.len < n || (f.flags & CANFD_BRS)) {
            if (!relayEnded)
                hostToMcu.unexpected++;
            continue;
        }
        arrived(hostToMcu, static_cast<uint8_t>(f.can_id >> 16), f.data, n);
    }
}

// Sequence byte of the last empty block the host read; the bridge keeps it over port sessions.
int hostLastEmpty = -1;

// The host's receiver: each relayed frame is its block; one with content is followed by an empty
// block with its sequence byte unless the last empty block had that byte (a repeat reads as a NAK).
void host_reader()
{
    Bytes buf;
    bool wantCompanion = false;
    uint8_t lastSeq = 0;
    Bytes lastContent; // counts as delivered once its empty companion block has come too
    while (!stopping && !portClosing) {
        pollfd p{hostPort, POLLIN, 0};
        // Short: the ports mode waits for this reader to see portClosing in every cycle.
        if (poll(&p, 1, 5) <= 0)
            continue;
        uint8_t b[4096];
        ssize_t got = read(hostPort, b, sizeof b);
        if (got <= 0)
            continue;
        buf.insert(buf.end(), b, b + got);
        while (!buf.empty()) {
            size_t len = buf[0];
            if (len < 5 || len > 69) {
                mcuToHost.unexpected++;
                buf.erase(buf.begin());
                continue;
            }
            if (buf.size() < len)
                break;
            uint16_t crc = static_cast<uint16_t>(buf[len - 3] << 8 | buf[len - 2]);
            if (buf[len - 1] != 0x7E || block_crc(buf.data(), len - 3) != crc) {
                mcuToHost.unexpected++;
                buf.erase(buf.begin());
                continue;
            }
            if (wantCompanion) {
                if (len != 5 || buf[1] != lastSeq)
                    mcuToHost.unexpected++;
                else {
                    arrived(mcuToHost, lastSeq, lastContent.data(), lastContent.size());
                    hostLastEmpty = lastSeq;
                }
                wantCompanion = false;
            } else if (len == 5) { // the MCU's own empty block
                arrived(mcuToHost, buf[1], nullptr, 0);
                hostLastEmpty = buf[1];
            } else {
                lastSeq = buf[1];
                lastContent.assign(buf.begin() + 2, buf.begin() + static_cast<long>(len) - 3);
                wantCompanion = lastSeq != hostLastEmpty;
                if (!wantCompanion)
                    arrived(mcuToHost, lastSeq, lastContent.data(), lastContent.size());
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
        }
    }
}

// Another node floods the bus with frames the bridge must ignore, at --flood-rate frames a
// second (0: as fast as this side can write).
void flooder(int s, unsigned seed)
{
    std::mt19937 rng(seed);
    double t0 = now_s();
    while (!stopping) {
        if (opt.floodRate > 0 && static_cast<double>(floodFrames) > (now_s() - t0) * opt.floodRate) {
            usleep(200);
            continue;
        }
        size_t size;
        canfd_frame f = ignorable_frame(rng, size);
        if (write(s, &f, size) == static_cast<ssize_t>(size))
            floodFrames++;
        else
            sched_yield();
    }
}

std::string ttyPath()
{
    std::string upper = opt.ifname;
    for (auto &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "/tmp/tty" + upper + "MCU" + std::to_string(opt.node);
}

Child start_bridge(const std::string &tag)
{
    std::string arg = opt.ifname + "mcu" + std::to_string(opt.node) + "fd";
    bridgeOut = "/tmp/bridge-" + tag + ".out";
    // On one CPU, so its frames reach the bus in the order it sends them (pin_to_last_cpu).
    Child c = spawn({"/usr/bin/taskset", "-c", "0", opt.bridge, arg}, bridgeOut, "/tmp/bridge-" + tag + ".err");
    hostLastEmpty = -1;
    bridgePid = c.pid;
    if (c.pid > 0 && !wait_path(ttyPath().c_str(), 20)) {
        fprintf(stderr, "the bridge published no %s\n", ttyPath().c_str());
        kill_child(c);
    }
    return c;
}

// A client opens the port as Klipper does: read-write, no controlling tty, raw.
int open_port_once()
{
    int d = open(ttyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        perror(ttyPath().c_str());
        return -1;
    }
    termios t{};
    tcgetattr(d, &t);
    cfmakeraw(&t);
    tcsetattr(d, TCSANOW, &t);
    return d;
}

// Opens the port and waits for the bridge to report it. The link appears a moment before the
// bridge watches it, so an open right at start-up can go unseen: the client then opens again.
int open_port()
{
    for (int attempt = 0; attempt < 5; attempt++) {
        size_t before = count_of(slurp(bridgeOut), "Port Open\n");
        int d = open_port_once();
        if (d < 0)
            return -1;
        for (double end = now_s() + 2; now_s() < end; usleep(1000))
            if (count_of(slurp(bridgeOut), "Port Open\n") > before)
                return d;
        fprintf(stderr, "the bridge did not report the port open; opening again\n");
        close(d);
    }
    return -1;
}

// Opens the MCU's sockets; when they are open already (bound to an interface since removed), the
// fresh ones take their numbers, so the MCU's threads go on with them.
bool open_mcu()
{
    // Receive only the bridge's serial data to this node; send through a socket that receives nothing.
    int in = open_bus(opt.ifname.c_str(), serial_id(0, opt.node, 0, 0, 0), CAN_EFF_FLAG | 0x07000000u | 0xFFu);
    int out = open_bus(opt.ifname.c_str(), CAN_EFF_FLAG | CAN_RTR_FLAG, ~0u);
    if (in < 0 || out < 0)
        return false;
    for (auto [fresh, d] : {std::pair{in, &mcuIn}, std::pair{out, &mcuOut}}) {
        if (*d < 0)
            *d = fresh;
        else {
            dup2(fresh, *d);
            close(fresh);
        }
    }
    return true;
}

long delivered_both() { return hostToMcu.delivered + mcuToHost.delivered; }

// Milliseconds that re-adding the interface took (ip add and up), and from its end until the
// bridge said it relays again (0: before the end) and until a block reached the far end again
// (either way; the writers first wait out their window of blocks lost while the interface was
// gone); -1 when it did not happen within 30 s.
struct Resumed {
    double addMs, saidMs, flowedMs;
};

// Removes the interface and makes it anew after gone_ms, as when a USB adapter is unplugged or
// reset. errPath is the bridge's standard error, which says "present" for the presents-th time.
Resumed relink_interface(int gone_ms, const std::string &errPath, size_t presents)
{
    std::string name = opt.ifname, present = name + ": interface present; relaying\n";
    if (system(("ip link del dev " + name).c_str()) != 0)
        return {-1, -1, -1};
    sleep_ms(gone_ms);
    long delivered = delivered_both();
    double t0 = now_s(), said = -1, flowed = -1;
    if (system(("ip link add dev " + name + " type vcan && ip link set dev " + name + " mtu 72 up").c_str()) != 0 ||
        !open_mcu())
        return {-1, -1, -1};
    double added = (now_s() - t0) * 1000;
    t0 = now_s();
    while ((said < 0 || flowed < 0) && now_s() < t0 + 30) {
        if (said < 0 && count_of(slurp(errPath), present) >= presents)
            said = (now_s() - t0) * 1000;
        if (flowed < 0 && delivered_both() != delivered)
            flowed = (now_s() - t0) * 1000;
        sleep_ms(1);
    }
    return {added, said, flowed};
}

// SIGINT ends the bridge: status 0 and the link gone; returns the seconds it took, or -1.
double stop_bridge(Child &c, const char *why)
{
    double t0 = now_s();
    kill(c.pid, SIGINT);
    int st = wait_child(c, 10);
    double took = now_s() - t0;
    struct stat s;
    bool linkGone = lstat(ttyPath().c_str(), &s) != 0;
    if (st != 0 || !linkGone) {
        fprintf(stderr, "%s: after SIGINT the bridge %s, link %s\n", why,
                st < 0 ? "still runs" : ("exited " + std::to_string(st)).c_str(), linkGone ? "removed" : "left behind");
        kill_child(c);
        return -1;
    }
    return took;
}

void print_flow(const char *name, Flow &f)
{
    printf("  %-12s sent %ld  delivered %ld  lost %ld  corrupted/reordered %ld\n", name, f.sent.load(),
           f.delivered.load(), f.lost.load(), f.unexpected.load());
}

// Unexpected lines on the bridge's standard error; allowed are the lines that may appear, and
// always its counter lines (at its end) and the line of a send stall of 100 ms (a loaded machine
// may pause the bus's reader that long; the blocks wait, none is lost).
size_t stray_error_lines(const std::string &err, const std::vector<std::string> &allowed = {})
{
    size_t stray = 0, at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool always = line.find(": to_mcu=") != std::string::npos ||
                  line.find(": the bus has taken no frame for 100 ms while blocks wait") != std::string::npos;
        if (!line.empty() && !always && std::find(allowed.begin(), allowed.end(), line) == allowed.end()) {
            if (stray < 5)
                fprintf(stderr, "bridge stderr: %s\n", line.c_str());
            stray++;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return stray;
}

// Joins both writers, with a line on standard error every 10 s so a long run shows it moves.
void wait_with_progress(std::thread &a, std::thread &b, double t0)
{
    std::atomic<bool> done{false};
    std::thread progress([&] {
        for (double next = now_s() + 10; !done; sleep_ms(50)) {
            if (now_s() < next)
                continue;
            next += 10;
            fprintf(stderr, "  %.0f s: host->MCU %ld delivered, %ld lost; MCU->host %ld delivered, %ld lost; flood %ld\n",
                    now_s() - t0, hostToMcu.delivered.load(), hostToMcu.lost.load(), mcuToHost.delivered.load(),
                    mcuToHost.lost.load(), floodFrames.load());
        }
    });
    a.join();
    b.join();
    done = true;
    progress.join();
}

// relay, flood and flap: blocks each way through one bridge.
int run_traffic()
{
    Child bridge = start_bridge(opt.mode);
    if (bridge.pid < 0 || !open_mcu() || (hostPort = open_port()) < 0)
        return 1;
    double t0 = now_s();
    std::vector<std::thread> workers;
    workers.emplace_back(mcu_reader);
    workers.emplace_back(host_reader);
    int floodSock = -1;
    if (opt.mode == "flood") {
        floodSock = open_bus(opt.ifname.c_str(), CAN_EFF_FLAG | CAN_RTR_FLAG, ~0u);
        workers.emplace_back(flooder, floodSock, opt.seed + 2);
    }
    bool flap = opt.mode == "flap", relink = opt.mode == "relink";
    // One direction may finish its blocks long before the other: both keep sending until the
    // last fault is over, so relaying has something to resume after every one.
    faultsDone = !flap && !relink;
    std::thread hw(host_writer, opt.blocks, opt.seed);
    std::thread mw(mcu_writer, opt.blocks, opt.seed + 1);
    long lostBeforeLastUp = 0;
    std::vector<Resumed> resumed; // relink: one for each return
    if (flap || relink) {
        for (int k = 0; k < opt.flaps; k++) {
            // Spread the faults over the first part of the run, so relaying must resume for the rest.
            while (std::min(hostToMcu.sent.load(), mcuToHost.sent.load()) < opt.blocks * (k + 1) / (opt.flaps + 2) && !stopping)
                sleep_ms(5);
            if (relink) {
                resumed.push_back(relink_interface(300, bridge.err, resumed.size() + 1));
                continue;
            }
            link_set(opt.ifname.c_str(), false);
            sleep_ms(300);
            link_set(opt.ifname.c_str(), true);
        }
        faultsDone = true;
        // What was in flight is settled; a block sent before the last return and not seen by now
        // was lost to the fault, even when no later block has shown it yet.
        double lastReturn = now_s();
        sleep_ms(static_cast<int>(expireAfterS * 1000) + 500);
        expire_sent_before(hostToMcu, lastReturn);
        expire_sent_before(mcuToHost, lastReturn);
        lostBeforeLastUp = hostToMcu.lost + mcuToHost.lost;
    }
    wait_with_progress(hw, mw, t0);
    double drainEnd = now_s() + expireAfterS + 2;
    while ((!drained(hostToMcu) || !drained(mcuToHost)) && now_s() < drainEnd)
        sleep_ms(10);
    double took = now_s() - t0;
    expire_all(hostToMcu);
    expire_all(mcuToHost);
    stopping = true;
    for (auto &t : workers)
        t.join();
    double stopTook = stop_bridge(bridge, opt.mode.c_str());
    std::string err = slurp(bridge.err);
    long lostAfter = hostToMcu.lost + mcuToHost.lost - lostBeforeLastUp;
    const std::string down = opt.ifname + " is down: blocks are dropped (send_given_up) until it is up again: ip link set " +
                             opt.ifname + " up";
    const std::string upAgain = opt.ifname + ": up again; relaying";
    const std::string gone = opt.ifname + ": interface gone; waiting for it to return";
    const std::string present = opt.ifname + ": interface present; relaying";
    // Removing an interface takes it down first: a block written in that moment meets "down".
    size_t stray = stray_error_lines(err, flap     ? std::vector{down, upAgain}
                                          : relink ? std::vector{down, upAgain, gone, present}
                                                   : std::vector<std::string>{});
    size_t goneLines = count_of(err, gone + "\n"), presentLines = count_of(err, present + "\n");

    long each = std::min(hostToMcu.sent.load(), mcuToHost.sent.load());
    printf("bridge_soak %s: %ld blocks each way in %.1f s (%.0f blocks/s each way), window %zu\n", opt.mode.c_str(),
           each, took, static_cast<double>(each) / took, opt.window);
    print_flow("host->MCU", hostToMcu);
    print_flow("MCU->host", mcuToHost);
    printf("  garbage: %ld bytes on the pty, %ld ignorable frames on the bus\n", garbageBytes.load(),
           garbageFrames.load());
    if (opt.mode == "flood")
        printf("  flood: %ld frames from other nodes/of other types (%.0f frames/s)\n", floodFrames.load(),
               static_cast<double>(floodFrames.load()) / took);
    if (flap)
        printf("  flaps: %d down/up; lost while down %ld; lost after the last up %ld; send failures seen %ld; "
               "bridge said 'is down' %zu times\n",
               opt.flaps, lostBeforeLastUp, lostAfter, sendFailures.load(),
               count_of(err, down));
    double addSum = 0, saidSum = 0, saidWorst = 0, flowedSum = 0, flowedWorst = 0;
    bool resumedEveryTime = true;
    for (const Resumed &r : resumed) {
        resumedEveryTime = resumedEveryTime && r.saidMs >= 0 && r.flowedMs >= 0;
        addSum += r.addMs;
        saidSum += r.saidMs;
        flowedSum += r.flowedMs;
        saidWorst = std::max(saidWorst, r.saidMs);
        flowedWorst = std::max(flowedWorst, r.flowedMs);
    }
    double n = std::max<double>(1, static_cast<double>(resumed.size()));
    if (relink)
        printf("  relinks: %d removed and made anew; lost while gone (and in flight) %ld; lost after the last return %ld; "
               "resumed %s: 'ip link add' and 'up' took %.0f ms (mean), and after them the bridge's 'present' line "
               "came within mean %.0f ms, worst %.0f ms, the next block delivered within mean %.0f ms, worst %.0f ms; "
               "bridge said 'gone' %zu and 'present' %zu times, 'is down' %zu times\n",
               opt.flaps, lostBeforeLastUp, lostAfter, resumedEveryTime ? "every time" : "NOT every time", addSum / n,
               saidSum / n,
               saidWorst, flowedSum / n, flowedWorst, goneLines, presentLines, count_of(err, down));
    printf("  SIGINT: exit 0 and link removed after %.3f s; stray stderr lines %zu; writes that failed %ld\n", stopTook,
           stray, sendFailures.load());

    bool ok = stopTook >= 0 && stray == 0 && hostToMcu.unexpected == 0 && mcuToHost.unexpected == 0;
    ok = ok && (flap || relink ? lostAfter == 0 : hostToMcu.lost == 0 && mcuToHost.lost == 0);
    ok = ok && (!relink || (resumedEveryTime && goneLines == static_cast<size_t>(opt.flaps) &&
                            presentLines == static_cast<size_t>(opt.flaps)));
    ok = ok && hostToMcu.delivered + hostToMcu.lost == hostToMcu.sent && mcuToHost.delivered + mcuToHost.lost == mcuToHost.sent;
    printf("bridge_soak %s: %s\n", opt.mode.c_str(), ok ? "PASS" : "FAIL");
    if (floodSock >= 0)
        close(floodSock);
    return ok ? 0 : 1;
}

long bridgeLagged = 0; // ports mode: cycles whose block went out before the bridge reported the open

// One block each way through an open port; false when either did not arrive in time.
bool one_round_trip(std::mt19937 &rng, long i)
{
    long before = hostToMcu.delivered, beforeUp = mcuToHost.delivered;
    uint8_t seq = static_cast<uint8_t>(0x10 | (i & 0xF));
    Bytes content = random_content(rng);
    Bytes block = block_of(seq, content);
    remember(hostToMcu, seq, content);
    if (!write_all(hostPort, block.data(), block.size()))
        return false;
    double end = now_s() + 2;
    while (hostToMcu.delivered == before && now_s() < end)
        usleep(200);
    if (hostToMcu.delivered == before) {
        fprintf(stderr, "cycle %ld: the host's block did not reach the bus\n", i);
        return false;
    }
    // The block went out while the bridge counted the port open, but that may still have been
    // the previous client's open: the bridge can take the close and reopen after the block,
    // dropping the port for a moment. The MCU answers once the bridge has reported this open.
    size_t thisOpen = static_cast<size_t>(i) + 1, opens = count_of(slurp(bridgeOut), "Port Open\n");
    if (opens < thisOpen)
        bridgeLagged++;
    for (; opens < thisOpen && now_s() < end; usleep(200))
        opens = count_of(slurp(bridgeOut), "Port Open\n");
    if (opens < thisOpen) {
        fprintf(stderr, "cycle %ld: the bridge did not report the port open\n", i);
        return false;
    }
    canfd_frame f{};
    Bytes answer = random_content(rng);
    f.can_id = serial_id(opt.node, 0, static_cast<uint32_t>(answer.size()), seq, 0);
    f.len = static_cast<uint8_t>(answer.size());
    memcpy(f.data, answer.data(), answer.size());
    remember(mcuToHost, seq, answer);
    if (write(mcuOut, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        return false;
    while (mcuToHost.delivered == beforeUp && now_s() < end)
        usleep(200);
    if (mcuToHost.delivered == beforeUp) {
        fprintf(stderr, "cycle %ld: the MCU's frame did not reach the host\n", i);
        return false;
    }
    return true;
}

int run_ports()
{
    Child bridge = start_bridge("ports");
    if (bridge.pid < 0 || !open_mcu())
        return 1;
    std::mt19937 rng(opt.seed);
    std::thread reader(mcu_reader);
    long good = 0, failed = 0;
    double t0 = now_s();
    sleep_ms(1000); // the bridge watches the link by now; from here every open must be seen
    for (long i = 0; i < opt.cycles; i++) {
        hostPort = open_port_once();
        if (hostPort < 0)
            break;
        std::thread hr(host_reader);
        bool ok = one_round_trip(rng, i);
        // Nothing of this cycle may still be on its way when the port closes.
        expire_all(hostToMcu);
        expire_all(mcuToHost);
        portClosing = true;
        hr.join();
        portClosing = false;
        close(hostPort);
        if (opt.gapMs > 0)
            sleep_ms(opt.gapMs);
        (ok ? good : failed)++;
    }
    double took = now_s() - t0;
    stopping = true;
    reader.join();
    double stopTook = stop_bridge(bridge, "ports");
    std::string out = slurp(bridge.out), err = slurp(bridge.err);
    size_t opens = count_of(out, "Port Open\n"), closes = count_of(out, "Port Close \n");
    size_t stray = stray_error_lines(err);
    printf("bridge_soak ports: %ld open/close cycles (gap %d ms) in %.1f s (%.1f ms each): %ld round trips good, "
           "%ld failed\n",
           opt.cycles, opt.gapMs, took, took * 1000 / static_cast<double>(opt.cycles), good, failed);
    print_flow("host->MCU", hostToMcu);
    print_flow("MCU->host", mcuToHost);
    printf("  bridge reported %zu 'Port Open' and %zu 'Port Close ' lines (%ld opens reported after the host's block "
           "went out); SIGINT took %.3f s; stray stderr %zu\n",
           opens, closes, bridgeLagged, stopTook, stray);
    bool ok = failed == 0 && good == opt.cycles && stopTook >= 0 && stray == 0 && hostToMcu.unexpected == 0 &&
              mcuToHost.unexpected == 0 && opens == static_cast<size_t>(opt.cycles) &&
              closes == static_cast<size_t>(opt.cycles);
    printf("bridge_soak ports: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

int run_sigint()
{
    std::vector<double> times;
    bool ok = true;
    for (int r = 0; r < opt.rounds && ok; r++) {
        Child bridge = start_bridge("sigint");
        if (bridge.pid < 0 || !open_mcu() || (hostPort = open_port()) < 0)
            return 1;
        stopping = false;
        relayEnded = false;
        std::vector<std::thread> workers;
        workers.emplace_back(mcu_reader);
        workers.emplace_back(host_reader);
        workers.emplace_back(host_writer, 0, opt.seed + static_cast<unsigned>(r));
        workers.emplace_back(mcu_writer, 0, opt.seed + 100 + static_cast<unsigned>(r));
        sleep_ms(1500);
        long before = hostToMcu.delivered + mcuToHost.delivered;
        sleep_ms(500);
        bool loaded = hostToMcu.delivered + mcuToHost.delivered > before;
        relayEnded = true; // from here on the bridge may stop in the middle of anything
        double took = stop_bridge(bridge, "sigint");
        stopping = true;
        for (auto &t : workers)
            t.join();
        close(hostPort);
        close(mcuIn);
        close(mcuOut);
        mcuIn = mcuOut = -1; // the next round opens fresh ones, not onto these numbers
        std::string out = slurp(bridge.out);
        bool said = count_of(out, "Received SIGINT\n") == 1 && count_of(out, "Unlink from " + ttyPath()) == 1;
        if (took < 0 || took > opt.limit || !said || !loaded) {
            fprintf(stderr, "round %d: took %.3f s, messages %s, traffic %s\n", r, took, said ? "right" : "wrong",
                    loaded ? "flowing" : "stalled");
            ok = false;
        }
        times.push_back(took);
        hostToMcu.pending.clear();
        mcuToHost.pending.clear();
    }
    double worst = 0, sum = 0;
    for (double t : times) {
        worst = std::max(worst, t);
        sum += t;
    }
    printf("bridge_soak sigint: %zu rounds under full load, %ld blocks relayed; exit 0 and link removed after "
           "mean %.3f s, worst %.3f s (limit %.2f s)\n",
           times.size(), hostToMcu.delivered + mcuToHost.delivered, sum / static_cast<double>(times.size()), worst,
           opt.limit);
    printf("bridge_soak sigint: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

bool parse(int argc, char **argv)
{
    if (argc < 2)
        return false;
    opt.mode = argv[1];
    static const option longOpts[] = {
        {"blocks", required_argument, nullptr, 'b'}, {"cycles", required_argument, nullptr, 'c'},
        {"flaps", required_argument, nullptr, 'f'},  {"rounds", required_argument, nullptr, 'r'},
        {"window", required_argument, nullptr, 'w'}, {"limit", required_argument, nullptr, 'l'},
        {"seed", required_argument, nullptr, 's'},   {"if", required_argument, nullptr, 'i'},
        {"node", required_argument, nullptr, 'n'},   {"bridge", required_argument, nullptr, 'B'},
        {"flood-rate", required_argument, nullptr, 'F'}, {"gap-ms", required_argument, nullptr, 'G'},
        {nullptr, 0, nullptr, 0}};
    optind = 2;
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'b': opt.blocks = atol(optarg); break;
        case 'c': opt.cycles = atol(optarg); break;
        case 'f': opt.flaps = atoi(optarg); break;
        case 'r': opt.rounds = atoi(optarg); break;
        case 'w': opt.window = static_cast<size_t>(atol(optarg)); break;
        case 'l': opt.limit = atof(optarg); break;
        case 's': opt.seed = static_cast<unsigned>(atol(optarg)); break;
        case 'i': opt.ifname = optarg; break;
        case 'n': opt.node = static_cast<unsigned>(atoi(optarg)) & 0xF; break;
        case 'B': opt.bridge = optarg; break;
        case 'F': opt.floodRate = atof(optarg); break;
        case 'G': opt.gapMs = atoi(optarg); break;
        default: return false;
        }
    }
    if (opt.bridge.empty() && getenv("MORVASKELDING"))
        opt.bridge = getenv("MORVASKELDING");
    return !opt.bridge.empty() && opt.window > 0 && optind == argc;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!parse(argc, argv)) {
        fputs(usage, stderr);
        return 2;
    }
    if (!on_test_bus())
        return 2;
    signal(SIGPIPE, SIG_IGN);
    // A run stopped from outside (a time-out) takes its bridge along instead of leaving it running.
    signal(SIGTERM, [](int) {
        if (bridgePid > 0)
            kill(bridgePid, SIGKILL);
        _exit(1);
    });
    if (opt.mode == "relay" || opt.mode == "flood" || opt.mode == "flap" || opt.mode == "relink")
        return run_traffic();
    if (opt.mode == "ports")
        return run_ports();
    if (opt.mode == "sigint")
        return run_sigint();
    fputs(usage, stderr);
    return 2;
}
