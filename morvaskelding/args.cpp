// The bridge's command line: reading the argument into the process-wide state, banner and help.
#include "args.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace {

const char ruleLine[] = "****************************************************************";
const char titleLine[] = "************************ morvaskelding *************************";

// True when journalStream, systemd's JOURNAL_STREAM ("device:inode" of the stream it connected
// to the journal), names the file with that device and inode.
bool namesStream(const char *journalStream, dev_t dev, ino_t ino)
{
    if (journalStream == nullptr)
        return false;
    char *end;
    unsigned long long d = strtoull(journalStream, &end, 10);
    if (end == journalStream || *end != ':')
        return false;
    const char *inode = end + 1;
    unsigned long long i = strtoull(inode, &end, 10);
    return end != inode && *end == '\0' && d == dev && i == ino;
}

// Lines end "\n\r", as on a serial console, except in the journal: it stores a line that starts
// with a carriage return as binary data, which hides it from systemctl status and journalctl.
// JOURNAL_STREAM alone is not enough: a child of a service inherits it with other descriptors.
const char *lineEnd()
{
    struct stat st;
    bool journal = fstat(STDOUT_FILENO, &st) == 0 && namesStream(getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
    return journal ? "\n" : "\n\r";
}

void printLine(const char *text)
{
    printf("%s%s", text, lineEnd());
}

// arg as text for one line: control characters as \xHH; cut with "..." where out is full.
void showArgument(const char *arg, char *out, size_t size)
{
    size_t n = 0;
    for (; *arg != '\0'; arg++) {
        unsigned char c = static_cast<unsigned char>(*arg);
        char one[5];
        snprintf(one, sizeof one, c < 0x20 || c == 0x7f ? "\\x%02x" : "%c", c);
        if (n + strlen(one) + 4 > size) { // room for "..." and the terminator
            memcpy(out + n, "...", 3);
            n += 3;
            break;
        }
        memcpy(out + n, one, strlen(one));
        n += strlen(one);
    }
    out[n] = '\0';
}

void printHead()
{
    printLine(ruleLine);
    printLine(titleLine);
    printLine(ruleLine);
    printLine(ruleLine);
}

// The interface part becomes a path under /tmp: refuse what no interface could be named.
bool fitsInterfaceName(const char *text, int len)
{
    for (int i = 0; i < len; i++)
        if (text[i] == '/' || isspace(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

int strpos(const char *text, const char *find, int offset)
{
    if (offset < 0 || static_cast<size_t>(offset) > strlen(text))
        return -1;
    const char *hit = strstr(text + offset, find);
    return hit ? static_cast<int>(hit - text) : -1;
}

namespace {

// Finds "mcu" at pos and "fd" at posFd in arg; what is wrong with arg, or nullptr.
const char *cutArgument(const char *arg, int &pos, int &posFd)
{
    pos = strpos(arg, "mcu", 0);
    if (pos < 0)
        return "no \"mcu\" in it, e.g. can0mcu1fd";
    if (pos <= 3)
        return "the interface name before \"mcu\" is shorter than 4 characters";
    posFd = strpos(arg, "fd", 0);
    if (posFd < 0)
        return "no \"fd\" in it: only CAN FD is supported, e.g. can0mcu1fd";
    if (posFd < pos)
        return "its first \"fd\" lies inside the interface name";
    if (posFd <= 7) // only "????mcufd": an empty address after a 4-character name
        return "no MCU address between \"mcu\" and \"fd\"";
    if (pos > 15)
        return "the interface name before \"mcu\" is longer than 15 characters";
    if (posFd - pos - 3 > 19)
        return "the MCU address between \"mcu\" and \"fd\" is longer than 19 characters";
    if (!fitsInterfaceName(arg, pos))
        return "the interface name holds a \"/\" or white space";
    return nullptr;
}

} // namespace

const char *argumentFault(int argc, char *argv[])
{
    if (argc != 2)
        return "one argument expected, e.g. can0mcu1fd";
    int pos, posFd;
    return cutArgument(argv[1], pos, posFd);
}

bool readArgument(int argc, char *argv[])
{
    int pos, posFd;
    if (argc != 2 || cutArgument(argv[1], pos, posFd) != nullptr)
        return false;
    const char *arg = argv[1];
    int nrLen = posFd - pos - 3;

    memcpy(portName, arg, static_cast<size_t>(pos));
    portName[pos] = '\0';
    for (int i = 0; i <= pos; i++) {
        char c = portName[i];
        portNameUpper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    memcpy(mcuNr, arg + pos + 3, static_cast<size_t>(nrLen));
    mcuNr[nrLen] = '\0';
    mcuAddress = static_cast<uint8_t>(atoi(mcuNr));
    // At most 15 + 3 digits: fills ttyName exactly, never truncated.
    snprintf(ttyName, sizeof ttyName, "/tmp/tty%.15sMCU%u", portNameUpper, static_cast<unsigned>(mcuAddress));
    return true;
}

void printHelp()
{
    printHead();
    printLine("*                    Usage: morvaskelding canxmcuxfd - CAN FD  *");
    printLine("*                    Usage: morvaskelding canxmcuxsd - CAN 2.0 *");
    printLine("*                  Example: morvaskelding can0mcu1fd           *");
    printLine("* Use from systemd service: morvaskelding@can0mcu1fd           *");
    printLine("*               Currently only CAN FD is supported!            *");
    printLine(ruleLine);
}

bool printAnswer(int argc, char *argv[])
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--help") == 0) {
        printHelp();
        return true;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("morvaskelding %s\n", MORVASKELDING_VERSION);
        return true;
    }
    return false;
}

void printBanner()
{
    printHead();
    printf("     CAN port: %s%s", portName, lineEnd());
    printf("  Virtual tty: %s%s", ttyName, lineEnd());
    printf("  MCU address: %u%s", static_cast<unsigned>(mcuAddress), lineEnd());
    printLine(ruleLine);
}

void printRejection(int argc, char *argv[])
{
    printLine("Incorrectly entered parameters!");
    printHelp();
    // The box says how the argument is made, not what is wrong with this one: that goes to
    // standard error, last, so that it is the line systemctl status shows under the box.
    const char *fault = argumentFault(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "Rejected command line of %d arguments: %s\n", argc - 1, fault);
        return;
    }
    char shown[128];
    showArgument(argv[1], shown, sizeof shown);
    fprintf(stderr, "Rejected argument \"%s\": %s\n", shown, fault);
}

void warnWideAddress()
{
    if (mcuAddress > 15)
        fprintf(stderr, "Warning: MCU address %u does not fit 4 bits: frames go to node %u and none can be received from %u\n",
                static_cast<unsigned>(mcuAddress), static_cast<unsigned>(mcuAddress & 15),
                static_cast<unsigned>(mcuAddress));
}
