// The uploader's command line.
#include "args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

const char usage[] =
    "Usage: quorrelby [--if IF] [--image FILE] [--node N] [--mcu M] [--bridge-node M] [--timeout S]\n"
    "                 [--verdict-wait S] [--no-check] [--progress]\n"
    "       quorrelby --list [--if IF]\n"
    "       quorrelby --prepare KLIPPER_BIN [--image FILE]\n"
    "Flashes the Klipper image FILE into the Duet 3 board at node N over the CAN FD interface IF.\n"
    "  --if IF            CAN interface, up and in CAN FD mode (default can0)\n"
    "  --image FILE       firmware image (default /opt/klipper.bin)\n"
    "  --node N           the board's CAN address, 1-126 (default 121; EXP1XD 122, EXP1HCL and\n"
    "                     M23CL 123, SZP 120); frames go to this board only\n"
    "  --mcu M            the board runs this project's Klipper at node M (1-15) of the bridge's\n"
    "                     protocol: stop its bridge, then this sends it the update command, and it\n"
    "                     starts its bootloader without a button (at address 120+M unless --node)\n"
    "  --bridge-node M    the node 1-15 of the bridge's protocol the new firmware announces from\n"
    "                     (default: as the image's data dictionary says); its announce is the verdict\n"
    "  --timeout S        give up after S seconds without a word from the board, or when the bus\n"
    "                     takes no frame for that long (default: wait)\n"
    "  --verdict-wait S   after the whole image, how long the board must stay quiet to count as\n"
    "                     started, 3-600 (default 10, which outlasts every wait of its bootloader)\n"
    "  --no-check         expert: send an image that fails the checks (CRC-32, chip, link address)\n"
    "  --progress         for people: the stages, one bar with time and rate, the verdict and the\n"
    "                     next step instead of a line per frame (plain lines when not a terminal)\n"
    "  --list             listen for 3 s and print every board that announces; sends nothing\n"
    "  --prepare BIN      write BIN as FILE with the vector 7 and CRC-32 the bootloader checks,\n"
    "                     after the flash's own checks; BIN itself is never written\n"
    "  --help, --version\n"
    "Exit status: 0 flashed and the board started it, 1 refused or failed at start-up, 2 a frame\n"
    "could not be sent, 3 the board rejected the image, 4 time-out, 5 silence after --no-check,\n"
    "6 interrupted, 64 bad option.\n";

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
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        long v;
        if (!strcmp(a, "--help")) {
            fputs(usage, stdout);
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
            fprintf(stderr, "quorrelby: unknown option or missing value: %s\n%s", a, usage);
            return statusUsage;
        } else if (!strcmp(a, "--if") && value[0] != '\0' && strlen(value) < 16) {
            options->interface = value, i++;
        } else if (!strcmp(a, "--image")) {
            options->image = value, i++;
        } else if (!strcmp(a, "--prepare")) {
            options->prepare = value, i++;
        } else if (!strcmp(a, "--node") && number(value, 1, 126, &v)) {
            options->node = static_cast<uint8_t>(v), options->nodeGiven = true, i++;
        } else if (!strcmp(a, "--mcu") && number(value, 1, 15, &v)) {
            options->mcu = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--bridge-node") && number(value, 1, 15, &v)) {
            options->bridgeNode = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--timeout") && number(value, 1, 86400, &v)) {
            options->timeoutSeconds = static_cast<int>(v), i++;
        } else if (!strcmp(a, "--verdict-wait") && number(value, verdictMinSeconds, 600, &v)) {
            options->verdictSeconds = static_cast<int>(v), i++;
        } else {
            fprintf(stderr, "quorrelby: bad option or value: %s %s\n%s", a, value, usage);
            return statusUsage;
        }
    }
    if (options->mcu > 0 && !options->nodeGiven)
        options->node = static_cast<uint8_t>(120 + options->mcu);
    return -1;
}
