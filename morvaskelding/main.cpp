// morvaskelding: relays Klipper's message blocks between a pseudo-terminal and one MCU on CAN FD.
#include <cstdio>

#include "args.h"
#include "can_socket.h"
#include "lifecycle.h"
#include "vport.h"

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IONBF, 0); // keeps printf lines in order with the handler's write
    if (!readArgument(argc, argv)) {
        printRejection(argc, argv);
        return 1;
    }
    printBanner();
    warnWideAddress();
    bool armed = armSigint();
    CanSockInit(); // a failure is reported there; the port is published all the same
    CanVport();
    if (armed) {
        waitWhileRunning();
        CanSockClose();
    }
    return 0;
}
