// Ending a flash on SIGINT or SIGTERM with a word on where the board stands.
#include "interrupt.h"

#include <cstdio>

#include "args.h"
#include "progress.h"
#include "state.h"

namespace {

// Only records the signal, as little else is allowed in a handler; the message is printed later by
// interrupt_report, in normal flow.
void stop_handler(int signal) { stopSignal = signal; }

} // namespace

int interrupt_arm()
{
    struct sigaction action{};
    action.sa_handler = stop_handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART is left out, so that an interrupted blocking call is not resumed by the system.
    action.sa_flags = 0;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked except during the waits on the bus (waitMask), which a signal then ends.
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
        sigprocmask(SIG_BLOCK, &stops, &waitMask) != 0) {
        perror("sigaction");
        return -1;
    }
    // waitMask received the mask from before the block. Taking both signals out lets them through
    // during the waits even if the program was started with them blocked.
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    return 0;
}

int interrupt_report()
{
    progress_break();
    // The furthest stage is tested first, so imageSent decides the message even when an erase flag
    // is set as well.
    if (imageSent)
        fprintf(stderr, "Interrupted while waiting for the verdict: board %u took all %u bytes and checks them by "
                "itself; it starts them if they pass. Only if quorrelby --list then shows it waiting in its "
                "bootloader, run quorrelby again\n", boardNode, fileLength);
    else if (bootloaderAsked || originalFirmwareErase)
        fprintf(stderr, "Interrupted: board %u is erased and waits in its bootloader at %u of %u bytes; run quorrelby "
                "again (same options) to finish the flash\n", boardNode, servedTo, fileLength);
    else
        fprintf(stderr, "Interrupted before board %u was told to erase: it is not erased, its firmware is as it "
                "was\n", boardNode);
    return statusInterrupted;
}
