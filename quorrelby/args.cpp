// The uploader's command line.
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// Turns the command line into an UploaderOptions and refuses what does not fit before the caller
// acts on it. parse_args walks argv once, left to right, storing each accepted value straight into
// the options; numbers and number check the numeric ones. Rules that span several options wait
// until the walk is over, because options may come in either order. The limits in this help text
// are typed by hand, so a change to batchLimit, verdictMinSeconds or a range passed below needs
// the same change here.
const char usage[] =
    "Usage: quorrelby [--if IF] [--image FILE] [--node N[,N...]] [--mcu M[,M...]] [--bridge-node M] [--timeout S]\n"
    "                 [--verdict-wait S] [--no-check] [--progress]\n"
    "       quorrelby --list [--if IF]\n"
    "       quorrelby --prepare KLIPPER_BIN [--image FILE]\n"
    "Flashes the Klipper image FILE into the Duet 3 board at node N over the CAN FD interface IF.\n"
    "  --if IF            CAN interface, up and in CAN FD mode (default can0)\n"
    "  --image FILE       firmware image (default /opt/klipper.bin)\n"
    "  --node N[,N...]    the board's CAN address, 1-126 (default 121; EXP1XD 122, EXP1HCL and\n"
    "                     M23CL 123, SZP 120); frames go to this board only. Up to 8 boards of a\n"
    "                     tool changer: all checked before any is erased, then flashed side by side\n"
    "  --mcu M[,M...]     the board runs this project's Klipper at node M (1-15) of the bridge's\n"
    "                     protocol: stop its bridge, then this sends it the update command, and it\n"
    "                     starts its bootloader without a button (at address 120+M unless --node)\n"
    "  --bridge-node M    the node 1-15 of the bridge's protocol the new firmware announces from\n"
    "                     (default: as the image's data dictionary says); its announce is the verdict\n"
    "  --timeout S        1-86400: give up after S seconds without a word from the board, or when\n"
    "                     the bus takes no frame for that long; after the whole image, S seconds (or\n"
    "                     the verdict wait, if longer) after its last block (default: wait)\n"
    "  --verdict-wait S   after the whole image, how long the board must stay quiet to count as\n"
    "                     started, 3-600 (default 10, which outlasts every wait of its bootloader)\n"
    "  --no-check         expert: send an image that fails the checks (CRC-32, chip, link address)\n"
    "  --progress         for people: the stages, one bar with time and rate, the verdict and the\n"
    "                     next step instead of a line per frame (plain lines when not a terminal)\n"
    "  --list             listen for 3 s and print every board that announces; sends nothing\n"
    "  --prepare BIN      write BIN as FILE with the vector 7 and CRC-32 the bootloader checks,\n"
    "                     after the flash's own checks; BIN itself is never written\n"
    "  --help, --version\n"
    "Exit status (of several boards: 0 when every one is flashed, else that of the first to fail):\n"
    "0 flashed and the board started it, 1 refused or failed at start-up, 2 a frame\n"
    "could not be sent, 3 the board rejected the image, 4 time-out, 5 silence after --no-check,\n"
    "6 interrupted, 64 bad option.\n";

// A comma-separated list of numbers low-high, at most batchLimit, none twice; its count, or 0.
int numbers(const char *text, long low, long high, long (&out)[batchLimit])
{
    // strtok_r writes terminators into the string it splits, so it works on a copy; the caller
    // still prints the untouched argument when the list is refused.
    char copy[128];
    // Eight three-digit numbers with seven commas take 31 characters, so a plain valid list fits
    // easily; 127 is the longest text that leaves room for the terminator.
    if (strlen(text) >= sizeof copy)
        return 0;
    strcpy(copy, text);
    int n = 0;
    char *save = nullptr;
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char *end;
        // strtol sets errno on overflow but never clears it, so an old error would make a good
        // number look bad.
        errno = 0;
        long v = strtol(item, &end, 10);
        // The count is tested before the store below, so a ninth number is refused instead of
        // written past out[7]. Trailing characters, as in "12x", leave end on the x and refuse the
        // whole list.
        if (errno || *item == '\0' || *end != '\0' || v < low || v > high || n == batchLimit)
            return 0;
        for (int i = 0; i < n; i++)
            if (out[i] == v)
                return 0;
        out[n++] = v;
    }
    return text[strlen(text) - 1] == ',' ? 0 : n;
}

// Reads one whole decimal number from low to high; out is written only on success, so the caller
// may use it only after true.
bool number(const char *text, long low, long high, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *text == '\0' || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

} // namespace

int parse_args(int argc, char **argv, UploaderOptions *options)
{
    long list[batchLimit];
    int nodes = 0, mcus = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Null when the option is the last argument; the branches that need no value come first
        // for that reason.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v;
        if (!strcmp(a, "--help")) {
            fputs(usage, stdout);
            // Returns at once, so arguments after it are never examined, while a bad one before it
            // has already ended the parse.
            return 0;
        } else if (!strcmp(a, "--version")) {
            printf("quorrelby %s\n", PROJECT_VERSION);
            return 0;
        } else if (!strcmp(a, "--list")) {
            options->list = true;
        } else if (!strcmp(a, "--no-check")) {
            options->check = false;
        } else if (!strcmp(a, "--progress")) {
            options->progress = true;
        } else if (!value) {
            // Past this branch value is non-null, which the strlen, strcmp and strtol calls below
            // depend on.
            fprintf(stderr, "quorrelby: unknown option or missing value: %s\n%s", a, usage);
            return statusUsage;
        } else if (!strcmp(a, "--if") && value[0] != '\0' && strlen(value) < 16) {
            // Keeps a pointer into argv rather than a copy, as do --image and --prepare, so argv
            // must outlive the options. The extra i++ steps over the value.
            options->interface = value, i++;
        } else if (!strcmp(a, "--image")) {
            options->image = value, i++;
        } else if (!strcmp(a, "--prepare")) {
            options->prepare = value, i++;
        } else if (!strcmp(a, "--node") && (nodes = numbers(value, 1, 126, list)) > 0) {
            // The count is assigned inside the condition: a refused list gives 0 and falls through
            // to the error at the end of the chain. The range check keeps each value within
            // uint8_t.
            for (int k = 0; k < nodes; k++)
                options->nodes[k] = static_cast<uint8_t>(list[k]);
            options->nodeGiven = true, i++;
        } else if (!strcmp(a, "--mcu") && (mcus = numbers(value, 1, 15, list)) > 0) {
            for (int k = 0; k < mcus; k++)
                options->mcus[k] = static_cast<int>(list[k]);
            i++;
        } else if (!strcmp(a, "--bridge-node") && number(value, 1, 15, &v)) {
            options->bridgeNode = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--timeout") && number(value, 1, 86400, &v)) {
            options->timeoutSeconds = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--verdict-wait") && number(value, verdictMinSeconds, 600, &v)) {
            options->verdictSeconds = static_cast<int>(v), i++;
        } else {
            // Reached by an unknown option with something after it and by a known option whose
            // value was refused, so both words are printed.
            fprintf(stderr, "quorrelby: bad option or value: %s %s\n%s", a, value, usage);
            return statusUsage;
        }
    }
    // The lists are paired by position, so when both are given their lengths must agree: --node
    // 121,122 with --mcu 1 is refused as 2 against 1.
    if (mcus > 0 && nodes > 0 && mcus != nodes) {
        fprintf(stderr, "quorrelby: --node names %d boards, --mcu %d: give one node of the bridge's protocol per "
                "board, in the same order\n%s", nodes, mcus, usage);
        return statusUsage;
    }
    // With neither list this is 1, and the default in nodes[0] is the board.
    options->boards = std::max({1, nodes, mcus});
    if (options->boards > 1 && options->bridgeNode >= 0) {
        fprintf(stderr, "quorrelby: --bridge-node names one node, but this run flashes %d boards: leave it out, "
                "the images' dictionaries give each board's\n%s", options->boards, usage);
        return statusUsage;
    }
    // Runs after the loop because --node may follow --mcu, and an explicit --node wins. With --mcu
    // 2,3 alone the nodes become 122 and 123; nodeGiven stays false.
    for (int k = 0; k < mcus && nodes == 0; k++)
        options->nodes[k] = static_cast<uint8_t>(120 + options->mcus[k]);
    // The single fields mirror the first entry for a one-board run; in a batch, board_process sets
    // them again for each board.
    options->node = options->nodes[0];
    options->mcu = options->mcus[0];
    // Distinct from 0, which already means that help or version was printed and the program should
    // exit.
    return -1;
}
