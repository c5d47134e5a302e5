// uploader_soak: the real uploader on the test bus against a simulated tool board: whole
// flashes checked byte for byte, repeated announces mid-flash, requests past the end, and the
// interface going down mid-flash. Prints figures and exits 1 on any violation.
#include <getopt.h>
#include <random>

#include "soak_support.h"

using namespace soak;

namespace {

const char usage[] =
    "Usage: uploader_soak MODE [options]   (on the test bus: testbus/testbus -- uploader_soak ...)\n"
    "  flash      announce, then the whole image in requests of random sizes; checked byte for byte\n"
    "  announces  the same with an announce before every request: acknowledged once, flash unharmed\n"
    "  pastend    requests at and past the end first (no answer), then one reaching past the end\n"
    "  linkdown   one request for the whole image; the interface goes down while it is served\n"
    "             (use an image of some MB, so serving it outlasts the start of 'ip link')\n"
    "Options: --size BYTES (200000)  --runs N (1)  --seed S (1)\n"
    "The uploader is $QUORRELBY (or --uploader PATH); it flashes /opt/klipper.bin over can0.\n";

struct Options {
    std::string mode;
    std::string uploader;
    uint32_t size = 200000;
    int runs = 1;
    unsigned seed = 1;
};
Options opt;

constexpr const char *imagePath = "/opt/klipper.bin";
constexpr const char *busName = "can0";
constexpr uint32_t boardNode = 121;

uint32_t draw(std::mt19937 &rng) { return static_cast<uint32_t>(rng()); }

uint32_t board_id(uint32_t type, uint32_t source, uint32_t destination)
{
    return CAN_EFF_FLAG | type << 16 | source << 8 | destination;
}

// What the board saw of one run.
struct Board {
    int bus = -1;
    Bytes image;
    Bytes flashed;      // image bytes received, by offset
    Bytes have;         // 1 where flashed holds a received byte
    long responses = 0; // firmwareBlockResponse frames
    long acks = 0, updates = 0, other = 0, bad = 0;
};

void send_announce(Board &b)
{
    can_frame f{};
    f.can_id = board_id(4512, boardNode, 0);
    if (write(b.bus, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        perror("announce");
}

void send_request(Board &b, uint32_t offset, uint32_t length)
{
    can_frame f{};
    f.can_id = board_id(5000, boardNode, 0);
    f.len = 8;
    uint32_t w0 = offset & 0xFFFFFF, w1 = length & 0xFFFFFF;
    memcpy(f.data, &w0, 4);
    memcpy(f.data + 4, &w1, 4);
    if (write(b.bus, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        perror("request");
}

// Takes frames until timeout_ms pass without one; returns the image bytes received meanwhile.
long take_frames(Board &b, int timeout_ms, long upTo = -1)
{
    long got = 0;
    for (;;) {
        if (upTo >= 0 && got >= upTo)
            return got;
        pollfd p{b.bus, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return got;
        canfd_frame f{};
        ssize_t n = read(b.bus, &f, sizeof f);
        if (n < 0)
            return got;
        uint32_t type = (f.can_id & CAN_EFF_MASK) >> 16;
        bool toBoard = (f.can_id & CAN_EFF_FLAG) && (f.can_id & 0xFFFF) == boardNode;
        if (toBoard && type == 6038 && n == CAN_MTU && f.len == 0) {
            b.acks++;
        } else if (toBoard && type == 6025 && n == CAN_MTU && f.len == 4 &&
                   memcmp(f.data, "\x01\x00\x79\x86", 4) == 0) {
            b.updates++;
        } else if (toBoard && type == 5001 && n == CANFD_MTU && f.len >= 9) {
            uint32_t w0, w1;
            memcpy(&w0, f.data, 4);
            memcpy(&w1, f.data + 4, 4);
            uint32_t offset = w0 & 0xFFFFFF, length = w0 >> 24 & 0x3F, err = w0 >> 30;
            // On the bus the length is rounded up to a CAN FD size; the header says how much is data.
            bool sane = err == 0 && w1 == (b.image.size() & 0xFFFFFF) && length >= 1 && length <= 56 &&
                        f.len >= 8 + length && offset + length <= b.image.size();
            if (!sane || memcmp(f.data + 8, b.image.data() + offset, length) != 0) {
                b.bad++;
            } else {
                memcpy(b.flashed.data() + offset, f.data + 8, length);
                memset(b.have.data() + offset, 1, length);
                got += length;
            }
            b.responses++;
        } else {
            b.other++;
        }
    }
}

bool write_image(const Bytes &image)
{
    FILE *f = fopen(imagePath, "wb");
    if (!f || fwrite(image.data(), 1, image.size(), f) != image.size()) {
        perror(imagePath);
        return false;
    }
    fclose(f);
    return true;
}

Child start_uploader(Board &b, std::mt19937 &rng, const std::string &tag)
{
    b.image.resize(opt.size);
    for (auto &x : b.image)
        x = static_cast<uint8_t>(draw(rng));
    b.flashed.assign(opt.size, 0);
    b.have.assign(opt.size, 0);
    if (!write_image(b.image))
        return Child{};
    b.bus = open_bus(busName, CAN_EFF_FLAG | boardNode, CAN_EFF_FLAG | 0xFF);
    // The board here checks no image: the exchange is what is soaked, so the image is random
    // bytes, whose dictionary names no node: --bridge-node says the new firmware announces as
    // node 1, and that announce ends the run, the shortest verdict wait otherwise.
    Child c = spawn({opt.uploader, "--no-check", "--verdict-wait", "3", "--bridge-node", "1"}, "/tmp/uploader-" + tag + ".out", "/tmp/uploader-" + tag + ".err");
    // Its "Citam" line follows the bind: from then on it hears the board (a slow machine may
    // take longer than any fixed pause).
    for (int i = 0; i < 1000 && slurp(c.out).find("Citam") == std::string::npos; i++)
        sleep_ms(10);
    return c;
}

// The bootloader's part: the image up to end in requests of random sizes, each taken whole before the next.
// With announces set, the board announces again before every request.
bool flash_all(Board &b, std::mt19937 &rng, bool announces, uint32_t end, long &requests)
{
    uint32_t at = 0;
    while (at < end) {
        uint32_t length = 1 + draw(rng) % 4096;
        uint32_t want = std::min(length, end - at);
        if (announces)
            send_announce(b);
        send_request(b, at, want);
        requests++;
        long got = take_frames(b, 3000, want);
        if (got != static_cast<long>(want)) {
            fprintf(stderr, "request %u bytes at %u: %ld bytes came\n", length, at, got);
            return false;
        }
        at += want;
    }
    return true;
}

int finish(Child &c, Board &b, int wantStatus, const char *wantErr, double t0, long requests)
{
    if (wantStatus == 0) {
        // The new firmware shows itself as Klipper's MCU 1 in the bridge's protocol (type 2,
        // announce): the verdict on an image sent unchecked, which silence alone is not.
        can_frame f{};
        f.can_id = (2u << 24 | 1u << 4) | CAN_EFF_FLAG;
        if (write(b.bus, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
            perror("MCU announce");
    }
    int status = wait_child(c, 15);
    double took = now_s() - t0;
    if (status < 0)
        kill_child(c);
    take_frames(b, 100);
    std::string out = slurp(c.out), err = slurp(c.err);
    bool complete = std::all_of(b.have.begin(), b.have.end(), [](uint8_t h) { return h == 1; });
    bool ok = status == wantStatus && b.bad == 0 && b.other == 0 && b.acks == 1 && b.updates == 1;
    if (wantStatus == 0) {
        ok = ok && complete && b.flashed == b.image && err.empty();
        ok = ok && out.size() >= 20 && out.compare(out.size() - 20, 20, "Firmware uploaded...") == 0;
    } else {
        ok = ok && err.find(wantErr) != std::string::npos;
    }
    printf("uploader_soak %s: %u-byte image, %ld requests, %ld responses, %s, status %d in %.1f s "
           "(%.0f bytes/s); acks %ld, update commands %ld, bad frames %ld, other frames %ld\n",
           opt.mode.c_str(), opt.size, requests, b.responses, complete && b.flashed == b.image ? "image complete and equal" : "image incomplete",
           status, took, static_cast<double>(opt.size) / took, b.acks, b.updates, b.bad, b.other);
    if (!err.empty())
        printf("  uploader stderr: %s", err.c_str());
    close(b.bus);
    return ok ? 0 : 1;
}

int run_once(std::mt19937 &rng)
{
    Board b;
    Child c = start_uploader(b, rng, opt.mode);
    if (c.pid < 0 || b.bus < 0)
        return 1;
    double t0 = now_s();
    long requests = 0;
    send_announce(b);
    take_frames(b, 700);
    if (opt.mode == "flash" || opt.mode == "announces") {
        if (!flash_all(b, rng, opt.mode == "announces", opt.size, requests))
            kill_child(c);
        return finish(c, b, 0, nullptr, t0, requests);
    }
    if (opt.mode == "pastend") {
        // At and past the end: no answer, and the uploader keeps waiting.
        send_request(b, opt.size, 100);
        send_request(b, opt.size + 1000, 56);
        requests += 2;
        long got = take_frames(b, 500);
        if (got != 0 || b.responses != 0 || wait_child(c, 0) != -1) {
            fprintf(stderr, "a request at or past the end was answered, or ended the uploader\n");
            kill_child(c);
            return 1;
        }
        // Everything but the last 100 bytes, then one request reaching 1000 bytes past the end.
        if (!flash_all(b, rng, false, opt.size - 100, requests)) {
            kill_child(c);
            return 1;
        }
        send_request(b, opt.size - 100, 1100);
        requests++;
        return finish(c, b, 0, nullptr, t0, requests);
    }
    // linkdown: the whole image in one request; down once some blocks have come.
    send_request(b, 0, opt.size);
    requests++;
    take_frames(b, 3000, 50 * 56);
    link_set(busName, false);
    int result = finish(c, b, 2, "Error sending command via CAN FD!: Network is down", t0, requests);
    link_set(busName, true);
    return result;
}

bool parse(int argc, char **argv)
{
    if (argc < 2)
        return false;
    opt.mode = argv[1];
    static const option longOpts[] = {{"size", required_argument, nullptr, 'z'},
                                      {"runs", required_argument, nullptr, 'r'},
                                      {"seed", required_argument, nullptr, 's'},
                                      {"uploader", required_argument, nullptr, 'U'},
                                      {nullptr, 0, nullptr, 0}};
    optind = 2;
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'z': opt.size = static_cast<uint32_t>(atol(optarg)); break;
        case 'r': opt.runs = atoi(optarg); break;
        case 's': opt.seed = static_cast<unsigned>(atol(optarg)); break;
        case 'U': opt.uploader = optarg; break;
        default: return false;
        }
    }
    if (opt.uploader.empty() && getenv("QUORRELBY"))
        opt.uploader = getenv("QUORRELBY");
    bool known = opt.mode == "flash" || opt.mode == "announces" || opt.mode == "pastend" || opt.mode == "linkdown";
    return known && !opt.uploader.empty() && opt.size > 200 && opt.size < (1u << 24) && optind == argc;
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
    std::mt19937 rng(opt.seed);
    int failures = 0;
    for (int r = 0; r < opt.runs; r++)
        failures += run_once(rng);
    printf("uploader_soak %s: %d runs, %d failed: %s\n", opt.mode.c_str(), opt.runs, failures, failures ? "FAIL" : "PASS");
    return failures ? 1 : 0;
}
