// The bridge's command line: reading the argument into the process-wide state, banner and help.
#include "args.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"

namespace {

const char ruleLine[] = "****************************************************************\n\r";
const char titleLine[] = "************************ morvaskelding *************************\n\r";

void printHead()
{
    fputs(ruleLine, stdout);
    fputs(titleLine, stdout);
    fputs(ruleLine, stdout);
    fputs(ruleLine, stdout);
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

bool readArgument(int argc, char *argv[])
{
    if (argc != 2)
        return false;
    const char *arg = argv[1];
    int pos = strpos(arg, "mcu", 0);
    if (pos <= 3)
        return false;
    int posFd = strpos(arg, "fd", 0);
    if (posFd <= 7)
        return false;
    int nrLen = posFd - pos - 3;
    if (posFd < pos || pos > 15 || nrLen > 19)
        return false;
    if (!fitsInterfaceName(arg, pos))
        return false;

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
    fputs("*                    Usage: morvaskelding canxmcuxfd - CAN FD  *\n\r", stdout);
    fputs("*                    Usage: morvaskelding canxmcuxsd - CAN 2.0 *\n\r", stdout);
    fputs("*                  Example: morvaskelding can0mcu1fd           *\n\r", stdout);
    fputs("* Use from systemd service: morvaskelding@can0mcu1fd           *\n\r", stdout);
    fputs("*               Currently only CAN FD is supported!            *\n\r", stdout);
    fputs(ruleLine, stdout);
}

void printBanner()
{
    printHead();
    printf("     CAN port: %s\n\r", portName);
    printf("  Virtual tty: %s\n\r", ttyName);
    printf("  MCU address: %u\n\r", static_cast<unsigned>(mcuAddress));
    fputs(ruleLine, stdout);
}

void printRejection()
{
    fputs("Incorrectly entered parameters!\n\r", stdout);
    printHelp();
}

void warnWideAddress()
{
    if (mcuAddress > 15)
        fprintf(stderr, "Warning: MCU address %u does not fit 4 bits: frames go to node %u and none can be received from %u\n",
                static_cast<unsigned>(mcuAddress), static_cast<unsigned>(mcuAddress & 15),
                static_cast<unsigned>(mcuAddress));
}
