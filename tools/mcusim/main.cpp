// mcusim: a stand-in MCU on a CAN interface that announces itself, logs and echoes or sends serial data,
// or relays a real Klipper MCU behind a serial port.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <algorithm>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "relay.h"
#include "wire.h"

namespace {

// Plays one node on a CAN bus from a single thread. parse fills the global opt and openBus
// supplies the socket; then either the relay takes over for good, or main's loop sends whatever is
// due, sleeps until the next due time or a frame, and passes each frame to handleFrame. The
// acknowledgement and the counters handleFrame updates are globals that the loop reads on its next
// pass to decide about announcing, random frames and exit. Functions returning bool report false
// for a failure that ends the program.
const char usage[] =
    "Usage: mcusim --if IFACE --node N [options]\n"
    "Plays MCU node N (0-15) towards the bridge (node 0) on IFACE, from the CAN side only.\n"
    "\n"
    "  --if IFACE        CAN interface, e.g. can0 (required)\n"
    "  --node N          this MCU's node address, 0-15 (required)\n"
    "  --echo            send every serial-data frame received back, same content and sequence byte\n"
    "  --random COUNT    send COUNT serial-data frames of random content (0 to --max-len bytes),\n"
    "                    sequence bytes 0x10, 0x11, ... 0x1F, 0x10, ...; starts once acknowledged\n"
    "  --max-len N       longest random content, 0-64 (default 59, the longest a host block holds)\n"
    "  --gap-us US       pause between random frames in microseconds (default 1000)\n"
    "  --seed S          seed of the random content (default 1)\n"
    "  --no-announce     do not announce; random frames start at once\n"
    "  --exit-after N    exit 0 once N serial-data frames were received (and the random ones sent)\n"
    "  --timeout S       exit 1 when not done after S seconds (default: run until killed,\n"
    "                    or until the random frames are sent when that is all there is to do)\n"
    "  --relay PORT      relay a Klipper MCU reachable through the serial port PORT (e.g. the pty\n"
    "                    of Klipper's Linux MCU): each block it writes becomes one serial-data\n"
    "                    frame, each serial-data frame for this node the block written to it;\n"
    "                    the port is opened again whenever the MCU restarts. Runs until killed;\n"
    "                    only --if, --node and --log apply\n"
    "  --log FILE        log what happens, one line each; '-' for standard output:\n"
    "                      announce            an announce was sent\n"
    "                      acknowledged        the bridge acknowledged it\n"
    "                      rx SS HEX           serial data received: sequence byte, content\n"
    "                      tx SS HEX           serial data sent\n"
    "                      bad ID LEN          a frame for us whose msglen exceeds its data\n"
    "                      open PORT           relay mode: the MCU's port was opened\n"
    "                      closed PORT: WHY    relay mode: the MCU's port went away (a restart)\n"
    "                      cannot open PORT: WHY  relay mode: why the port cannot be opened (yet)\n"
    "  --help            this text\n"
    "\n"
    "Announces go out once a second until acknowledged. Frames for other nodes, from nodes\n"
    "other than 0, and of other types are ignored. Example: mcusim --if can0 --node 1 --echo\n";

// Settings as parse leaves them. -1 stands for "not given": parse refuses it for node, while for
// exitAfter and timeoutS it switches the condition off. A null log switches logging off.
struct Options {
    const char *ifname = nullptr;
    int node = -1;
    bool echo = false;
    long randomCount = 0;
    int maxLen = 59;
    long gapUs = 1000;
    unsigned seed = 1;
    bool announce = true;
    long exitAfter = -1;
    long timeoutS = -1;
    FILE *log = nullptr;
    const char *relayPort = nullptr;
};

Options opt;
int sock = -1;
bool acknowledged = false;
long received = 0, sent = 0;

// Microseconds on the monotonic clock, so setting the system time does not disturb gaps or
// time-outs. The values are only good for differences.
long long nowUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// With no content the line still has the blank after the sequence byte: "rx 13 ".
void logLine(const char *what, uint32_t seq, const uint8_t *data, unsigned n)
{
    if (!opt.log)
        return;
    fprintf(opt.log, "%s %02X ", what, seq);
    for (unsigned i = 0; i < n; i++)
        fprintf(opt.log, "%02X", data[i]);
    fputc('\n', opt.log);
}

// The size tells the kernel which kind of frame it gets, a can_frame or a canfd_frame, so callers
// pass the size of the structure they filled.
bool send(const void *frame, size_t size)
{
    if (write(sock, frame, size) != static_cast<ssize_t>(size)) {
        perror("mcusim: write");
        return false;
    }
    return true;
}

// An announce is all identifier: a classic frame without data, with sequence and length 0, from
// this node to the bridge at 0.
bool sendAnnounce()
{
    can_frame f{};
    f.can_id = wire::ident(wire::announce, 0, 0, static_cast<uint32_t>(opt.node), 0);
    if (opt.log)
        fputs("announce\n", opt.log);
    return send(&f, sizeof f);
}

// n must not exceed the 64 bytes of a CAN FD frame, as nothing here checks it. The exact length
// also goes into the identifier, because the bus carries only certain lengths above 8: 9 bytes
// travel as 12.
bool sendSerial(uint32_t seq, const uint8_t *data, unsigned n)
{
    canfd_frame f{};
    f.can_id = wire::ident(wire::serialData, seq, n, static_cast<uint32_t>(opt.node), 0);
    f.len = static_cast<uint8_t>(n);
    memcpy(f.data, data, n);
    logLine("tx", seq, data, n);
    sent++;
    return send(&f, sizeof f);
}

// One frame from the bus: only the bridge's frames to this node matter.
bool handleFrame(const canfd_frame &f, ssize_t got)
{
    // Ignored and malformed frames return true as well; false comes only from an echo that could
    // not be written.
    uint32_t id = f.can_id;
    if (!(id & CAN_EFF_FLAG) || wire::source(id) != 0 || wire::destination(id) != static_cast<uint32_t>(opt.node))
        return true;
    if (wire::type(id) == wire::acknowledgeAnnounce) {
        if (!acknowledged && opt.log)
            fputs("acknowledged\n", opt.log);
        // A repeated acknowledgement is harmless: it sets the flag again and is not logged twice.
        acknowledged = true;
        return true;
    }
    if (wire::type(id) != wire::serialData)
        return true;
    unsigned n = wire::msglen(id);
    // The size read tells the two kinds of frame apart. A classic frame holds at most 8 bytes of
    // data whatever its length field says, and a read of another size counts as carrying none.
    unsigned carried = got == CANFD_MTU ? f.len : got == CAN_MTU ? std::min<unsigned>(f.len, CAN_MAX_DLEN) : 0;
    // A claimed length beyond the data would echo bytes that never arrived. A shorter one is
    // normal, as with 9 of 12 bytes, and the padding is dropped.
    if (n > carried) {
        if (opt.log)
            fprintf(opt.log, "bad %08X %u\n", id, f.len);
        return true;
    }
    received++;
    logLine("rx", wire::sequence(id), f.data, n);
    return !opt.echo || sendSerial(wire::sequence(id), f.data, n);
}

bool parse(int argc, char **argv)
{
    static const option longOpts[] = {
        {"if", required_argument, nullptr, 'i'},      {"node", required_argument, nullptr, 'n'},
        {"echo", no_argument, nullptr, 'e'},          {"random", required_argument, nullptr, 'r'},
        {"max-len", required_argument, nullptr, 'm'}, {"gap-us", required_argument, nullptr, 'g'},
        {"seed", required_argument, nullptr, 's'},    {"no-announce", no_argument, nullptr, 'A'},
        {"exit-after", required_argument, nullptr, 'x'}, {"timeout", required_argument, nullptr, 't'},
        {"log", required_argument, nullptr, 'l'},     {"help", no_argument, nullptr, 'h'},
        {"relay", required_argument, nullptr, 'R'},
        {nullptr, 0, nullptr, 0}};
    int c;
    // The empty string means there are no short options; the letters in the table are just the
    // case labels below.
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'i': opt.ifname = optarg; break;
        case 'n': opt.node = atoi(optarg); break;
        case 'e': opt.echo = true; break;
        case 'r': opt.randomCount = atol(optarg); break;
        case 'm': opt.maxLen = atoi(optarg); break;
        case 'g': opt.gapUs = atol(optarg); break;
        // Base 0 lets the seed be written in hexadecimal or octal too.
        case 's': opt.seed = static_cast<unsigned>(strtoul(optarg, nullptr, 0)); break;
        case 'A': opt.announce = false; break;
        case 'R': opt.relayPort = optarg; break;
        case 'x': opt.exitAfter = atol(optarg); break;
        case 't': opt.timeoutS = atol(optarg); break;
        case 'l':
            opt.log = strcmp(optarg, "-") == 0 ? stdout : fopen(optarg, "w");
            if (!opt.log) {
                perror(optarg);
                return false;
            }
            setvbuf(opt.log, nullptr, _IOLBF, 0); // a killed simulator still leaves whole lines
            break;
        case 'h': fputs(usage, stdout); exit(0);
        // getopt_long has already printed what is wrong by the time an unknown option or a missing
        // value gets here.
        default: return false;
        }
    }
    // The limit on maxLen protects the 64-byte buffer in main, and that on node keeps the address
    // in the range the usage text promises. optind differs from argc when stray words are left
    // over.
    if (!opt.ifname || opt.node < 0 || opt.node > 15 || opt.maxLen < 0 || opt.maxLen > 64 || optind != argc) {
        fputs(usage, stderr);
        return false;
    }
    return true;
}

// Returns a raw CAN socket bound to the chosen interface, or -1 after printing the reason.
int openBus()
{
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("mcusim: socket");
        return -1;
    }
    int on = 1;
    // A raw CAN socket handles only classic frames until this is set, while serial data goes out
    // as CAN FD frames. A failure is reported but does not stop the start.
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0)
        perror("mcusim: CAN_RAW_FD_FRAMES");
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(opt.ifname));
    // Index 0 has to be refused, because binding to it means every CAN interface rather than none.
    if (addr.can_ifindex == 0) {
        fprintf(stderr, "mcusim: no interface %s\n", opt.ifname);
        return -1;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror("mcusim: bind");
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv))
        return 2;
    sock = openBus();
    if (sock < 0)
        return 1;
    // The relay runs on the same socket, and its result becomes the exit status; nothing below
    // applies to it.
    if (opt.relayPort)
        return relay2bus(sock, opt.node, opt.relayPort, opt.log);
    // A fixed seed gives the same lengths and contents on each run, so a failing run can be
    // repeated.
    std::mt19937 rng(opt.seed);
    long long start = nowUs();
    // The first announce is due at once; -1 means never, which both tests of nextAnnounce rely on.
    long long nextAnnounce = opt.announce ? start : -1;
    long long nextRandom = start;
    for (;;) {
        long long now = nowUs();
        // With announcing on, random frames wait for the acknowledgement; with --no-announce none
        // will be asked for, so they start right away.
        bool randomDue = (acknowledged || !opt.announce) && sent < opt.randomCount;
        bool allSent = sent >= opt.randomCount;
        // With --exit-after the number received decides, once sending is finished. Without it,
        // finishing the random frames is enough, unless echoing is on, which has no natural end.
        // So "--random 5" stops after the fifth frame, while adding "--exit-after 5" also waits
        // for five received ones. This comes before the time-out, so a run that finishes just at
        // its limit still succeeds.
        if (allSent && (opt.exitAfter >= 0 ? received >= opt.exitAfter : opt.randomCount > 0 && !opt.echo))
            return 0;
        if (opt.timeoutS >= 0 && now - start > opt.timeoutS * 1000000LL) {
            fprintf(stderr, "mcusim: timed out: received %ld, sent %ld%s\n", received, sent,
                    opt.announce && !acknowledged ? ", never acknowledged" : "");
            return 1;
        }
        if (nextAnnounce >= 0 && !acknowledged && now >= nextAnnounce) {
            if (!sendAnnounce())
                return 1;
            // Counted from now rather than from the planned time, so a delayed loop does not send
            // several announces in a row to catch up.
            nextAnnounce = now + 1000000;
        }
        if (randomDue && now >= nextRandom) {
            uint8_t data[64];
            // The + 1 makes maxLen itself possible: by default the remainder of a division by 60
            // gives 0 to 59. An empty frame is a valid result.
            unsigned n = static_cast<unsigned>(rng() % static_cast<unsigned>(opt.maxLen + 1));
            for (unsigned i = 0; i < n; i++)
                data[i] = static_cast<uint8_t>(rng());
            if (!sendSerial(0x10u | static_cast<uint32_t>(sent & 0xF), data, n))
                return 1;
            nextRandom = now + opt.gapUs;
            // Starts over with a fresh clock, so that after the last frame the exit test runs
            // before any waiting.
            continue;
        }
        // Collects the nearest of up to three due times; -1 remains when there are none, and the
        // wait then lasts until a frame arrives.
        long long wake = -1; // the earliest thing to do without a frame
        if (nextAnnounce >= 0 && !acknowledged)
            wake = nextAnnounce;
        if (randomDue && (wake < 0 || nextRandom < wake))
            wake = nextRandom;
        if (opt.timeoutS >= 0 && (wake < 0 || start + opt.timeoutS * 1000000LL < wake))
            wake = start + opt.timeoutS * 1000000LL + 1;
        // ppoll: the gap between random frames is finer than poll's milliseconds.
        long long waitUs = wake < 0 ? -1 : std::max(0LL, wake - now);
        // Splits the wait into seconds and nanoseconds: 1500000 microseconds become 1 s and
        // 500000000 ns. For -1 the result is not used, as ppoll then gets a null pointer.
        timespec waitFor{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000 * 1000)};
        pollfd p{sock, POLLIN, 0};
        int r = ppoll(&p, 1, waitUs < 0 ? nullptr : &waitFor, nullptr);
        if (r < 0 && errno != EINTR) {
            perror("mcusim: poll");
            return 1;
        }
        // A wait that ran out or was interrupted by a signal has no frame to read; the next pass
        // finds out what is due.
        if (r <= 0)
            continue;
        // Large enough for both kinds of frame. A classic one fills only the first part, and the
        // zeroes cover the rest.
        canfd_frame f{};
        ssize_t got = read(sock, &f, sizeof f);
        if (got < 0) {
            perror("mcusim: read");
            return 1;
        }
        if (!handleFrame(f, got))
            return 1;
    }
}
