// morvaskelding: relays Klipper's message blocks between a pseudo-terminal and one MCU on CAN FD.
#include <cstdio>

#include "args.h"
#include "can_socket.h"
#include "lifecycle.h"
#include "link_owner.h"
#include "notify.h"
#include "output.h"
#include "state.h"
#include "vport.h"

namespace {

// Exit status when the port cannot be published; 1 is the rejected argument, which the service does not retry.
constexpr int portFailed = 2;
// Exit status when another live bridge serves the link; the service does not retry it either:
// a restart would find the same bridge.
constexpr int linkServed = 3;

} // namespace

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IONBF, 0); // keeps printf lines in order with the later unbuffered ones
    if (printAnswer(argc, argv))
        return 0;
    if (!readArgument(argc, argv)) {
        printRejection(argc, argv);
        return 1;
    }
    printBanner();
    outputInit();
    warnWideAddress();
    // Before anything touches the bus or the link: the bridge that serves it goes on undisturbed.
    pid_t holder = 0;
    if (claimLink(holder) == link_served) {
        tellServed(holder, linkServed);
        return linkServed;
    }
    bool armed = armSignals();
    CanSockInit(); // a failure is reported there; the port is published all the same
    // A bridge without its port is no use to the host: the service manager is to restart it.
    if (CanVport() != 0) {
        fprintf(stderr, "%s: the port cannot be published; the bridge ends with status %d\n", ttyName, portFailed);
        return portFailed;
    }
    // The port is published and watched: the host may open it now.
    bool notifyPending = notifyReady() == 1;
    if (armed) {
        waitWhileRunning(notifyPending);
        CanSockClose();
        printCounters();
    }
    return 0;
}
