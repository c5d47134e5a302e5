// The built programs themselves on the test bus (vcan): the bridge beside the trivial relay, its
// peak memory, and the uploader serving a simulated board. Prints table rows.
//   bench_bus BRIDGE UPLOADER [SAMPLES [BLOCKS]]    (as root on the bus: writes /opt/klipper.bin)
#include <sys/wait.h>

#include "board.h"
#include "fixtures.h"
#include "raw_relay.h"
#include "relay_report.h"
#include "traffic.h"

using namespace fixture;

namespace {

constexpr int window = 32; // blocks on their way at once, like a host's receive window
constexpr int rounds = 5;
constexpr int receiveBuffer = 8 << 20; // the bench's own socket never drops what a relay sent
const char where[] = "test bus, vcan";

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

// The bridge on can0 for MCU 1, the bench playing the host on its port and the MCU on can0;
// beside it the trivial relay, in a process of its own, between a pty and can1.
void relayRows(const char *bridgeProgram, int samples, long blocks)
{
    Child c = spawn({bridgeProgram, "can0mcu1fd"});
    std::string out;
    if (c.pid < 0 || !awaitOutput(c.out, out, " linked to ") || !awaitOutput(c.out, out, "\n")) {
        fprintf(stderr, "bridge did not publish its port: %s\n", out.c_str());
        exit(1);
    }
    size_t at = out.find(" linked to ") + 11;
    std::string link = out.substr(at, out.find('\n', at) - at);
    int mcu = busSocket("can0");
    int host = openPort(link);
    if (!awaitOutput(c.out, out, "Port Open\n")) {
        fprintf(stderr, "bridge did not report the open port: %s\n", out.c_str());
        exit(1);
    }

    Pty pty = raw_pty();
    int relaySocket = busSocket("can1"), floorMcu = busSocket("can1");
    pid_t child = fork();
    if (child == 0) {
        close(pty.slave);
        rawRelayStart(pty.master, relaySocket);
        rawRelayJoin();
        _exit(0);
    }
    close(pty.master);
    close(relaySocket);

    RelayFigures bridge, floor;
    compareRelays({host, mcu, relay_bridge}, {pty.slave, floorMcu, relay_raw}, samples, blocks, window, rounds, bridge,
                  floor);
    long peakKiB = peakRssKiB(c.pid);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pty.slave);
    close(floorMcu);
    close(host);
    close(mcu);
    kill(c.pid, SIGINT);
    if (wait_exit(c, 10000) != 0)
        fprintf(stderr, "bridge did not end with status 0 on SIGINT\n");
    kill_child(c);

    printRelayRows(text("%s; the bridge process on can0, the trivial one on can1", where), bridge, floor, blocks, window,
                   false);
    printRow("bridge peak RSS", text("%s; VmHWM of the bridge process after the runs above", where),
             text("%.2f MiB", static_cast<double>(peakKiB) / 1024.0), "-", "<= 4 MiB",
             peakKiB < 0 ? "NO (unread)" : verdict(static_cast<double>(peakKiB) / 1024.0, 4.0, true));
}

// One whole update by the uploader, its output thrown away, this process the board on can0.
UploadRun uploadRun(const char *uploader, const std::vector<uint8_t> &image, uint32_t requestLength)
{
    int board = busSocket("can0");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(uploader), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, uploader, &fa, nullptr, argv, environ) != 0) {
        perror(uploader);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    UploadRun r = boardUpload(board, image, requestLength);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.complete = false;
    close(board);
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_bus BRIDGE UPLOADER [SAMPLES [BLOCKS]]\n");
        return 2;
    }
    int samples = argc > 3 ? atoi(argv[3]) : 2000;
    long blocks = argc > 4 ? atol(argv[4]) : 20000;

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
    return 0;
}
