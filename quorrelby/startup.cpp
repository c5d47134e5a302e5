// Start-up of the uploader: the image, the CAN socket, and the receive loop.
#include "startup.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bitrates.h"
#include "canio.h"
#include "dump.h"
#include "identifiers.h"
#include "image_check.h"
#include "interrupt.h"
#include "klipper_image.h"
#include "mcu_update.h"
#include "progress.h"
#include "state.h"
#include "update.h"

namespace {

constexpr uint32_t sizeUnknown = 0xFFFFFFFF;
constexpr uint32_t offsetLimit = 1u << 24; // block messages carry 24-bit offsets and sizes

} // namespace

uint32_t findSize(const char *file_name)
{
    struct stat st;
    if (stat(file_name, &st) != 0)
        return sizeUnknown;
    // A size beyond 32 bits must not wrap into a small, flashable one.
    if (static_cast<uint64_t>(st.st_size) >= sizeUnknown)
        return sizeUnknown;
    return static_cast<uint32_t>(st.st_size);
}

int image_open(const char *path, bool check)
{
    file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        fprintf(stderr, "Firmware file not found! %s: %s: give the image's path with --image, or make it with "
                "quorrelby --prepare out/klipper.bin --image %s\n", path, strerror(errno), path);
        return 1;
    }
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Firmware image %s is not a regular file: give the path of the image itself\n", path);
        return 1;
    }
    fileLength = findSize(path);
    trace("Firmware size %u\n\r", fileLength);
    // Refused before the bus is touched: the board erases itself on command and would be left
    // without firmware.
    if (fileLength == 0) {
        fprintf(stderr, "Firmware image %s is empty: nothing to flash\n", path);
        return 1;
    }
    if (fileLength == sizeUnknown) {
        fprintf(stderr, "Firmware image %s: size unreadable or beyond 4 GiB, cannot flash\n", path);
        return 1;
    }
    if (fileLength >= offsetLimit) {
        fprintf(stderr, "Firmware image %s is too large to flash: %u bytes, the board takes below %u\n", path,
                fileLength, offsetLimit);
        return 1;
    }
    std::vector<uint8_t> image(fileLength);
    char why[checkTextSize];
    if (pread(file, image.data(), fileLength, 0) != static_cast<ssize_t>(fileLength)) {
        fprintf(stderr, "Firmware image %s: reading its %u bytes failed: %s\n", path, fileLength, strerror(errno));
        return 1;
    }
    if (!check) {
        imageTarget.facts = klipper_facts_from(image.data(), fileLength);
        return 0;
    }
    if (!image_check(image.data(), fileLength, &imageTarget, why)) {
        fprintf(stderr, "Firmware image %s would be rejected by the board's bootloader: %s\n", path, why);
        return 1;
    }
    if (progressMode)
        printf("Image %s: %u bytes for a %s board%s%s\n", path, fileLength, imageTarget.family->name,
               imageTarget.chip[0] ? ", Klipper for " : "", imageTarget.chip);
    return 0;
}

int can_open(const char *ifname)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        perror("Socket");
        return -1;
    }
    int sndbuf = 0; // the smallest send buffer the system allows: the socket sets the pace
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
        perror("setsockopt");
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) {
        perror(ifr.ifr_name);
        close(s);
        return -1;
    }
    // Refused here, before the board hears anything: once commanded it erases its firmware, and
    // a down or classic-mode interface could not carry the blocks that put it back.
    int index = ifr.ifr_ifindex;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP)) {
        fprintf(stderr, "%s is not up: bring it up in CAN FD mode first, e.g. ip link set %s up type can bitrate "
                "1000000 dbitrate 1000000 fd on\n", ifname, ifname);
        close(s);
        return -1;
    }
    if (ioctl(s, SIOCGIFMTU, &ifr) != 0 || ifr.ifr_mtu != CANFD_MTU) {
        fprintf(stderr, "%s is not in CAN FD mode (MTU %d, needs %zu): set it up with fd on, e.g. ip link set %s "
                "down; ip link set %s up type can bitrate 1000000 dbitrate 1000000 fd on\n", ifname, ifr.ifr_mtu,
                CANFD_MTU, ifname, ifname);
        close(s);
        return -1;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror("Bind");
        close(s);
        return -1;
    }
    int enable = 1;
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable, sizeof enable);
    return s;
}

namespace {

// The verdict of a silence after the whole image: reported as what it is, and success only
// when the image passed the bootloader's check here (a SAMC21 bootloader faults silently on an
// image without the CRC it checks).
int silence_verdict(int quiet_ms)
{
    if (!imageTarget.family) {
        fprintf(stderr, "Board %u stayed quiet for %d s after the whole unchecked image (--no-check): its "
                "bootloader did not ask for it again, but nothing shows that the firmware started (a SAMC21 "
                "bootloader goes silent on an image without its CRC, too)\n", boardNode, quiet_ms / 1000);
        return statusUnconfirmed;
    }
    progress_verdict(-1, quiet_ms / 1000);
    trace("Firmware uploaded...");
    return 0;
}

// A frame of the bridge's protocol. After the whole image, the announce of the node the new
// firmware uses, when that node was not heard before the image, is the verdict; any other
// MCU is reported once. Before the image, the bridge and Klipper still running, reported once.
void bridge_frame_seen(const canfd_frame &frame, size_t received, const bridge_id &id)
{
    unsigned node = id.id.source_address;
    if (mcu_answer_seen(frame, received, id))
        return;
    if (id.id.msg_type == bridgeAnnounce && !imageSent) {
        mcusBefore[node] = true;
    } else if (id.id.msg_type == bridgeAnnounce && static_cast<int>(node) == mcuNode && !mcusBefore[node]) {
        trace("The new firmware announces itself: Klipper's MCU at node %u of the bridge's protocol\r\n", node);
        progress_verdict(static_cast<int>(node), 0);
        decidedStatus = 0;
        return;
    } else if (id.id.msg_type == bridgeAnnounce && !mcusTold[node] && !batchMcus[node]) {
        mcusTold[node] = true;
        progress_break();
        char expected[96] = " (the image names no node of the bridge's protocol; --bridge-node N gives it)";
        if (mcuNode >= 0)
            snprintf(expected, sizeof expected, ", which announces from node %d", mcuNode);
        fprintf(stderr, "Klipper's MCU at node %u of the bridge's protocol announces%s: not board %u's new "
                "firmware%s\n", node, mcusBefore[node] ? ", as before the flash" : "", boardNode, expected);
    }
    // An MCU announcing alone has no bridge, and update commands are another board's flash (of
    // this run): only the bridge's and Klipper's traffic means they run.
    if (!bridgeTold && !imageSent && id.id.msg_type != bridgeAnnounce && id.id.msg_type != bridgeUpdate) {
        bridgeTold = true;
        progress_break();
        fprintf(stderr, "Frames of the bridge's protocol on the bus: the bridge (morvaskelding) and Klipper are "
                "still running; stop them first (their frames are not the board's)\n");
    }
}

// The bootloader asks again for the rest of a block 2 s after the last response it took: a
// silence longer than that mid-flash is worth a word.
constexpr int bootloaderStallMs = 3000;

// The bootloader has asked for nothing for bootloaderStallMs mid-flash: where the board stands and
// what comes next, once per silence.
void stall_report(int timeout_ms)
{
    stallSaid = true;
    progress_break();
    fprintf(stderr, "Board %u has asked for nothing for %d s at %u of %u bytes: it is erased and in its bootloader, "
            "which restarts and asks from the start about 6.5 s after a lost block (served again). If nothing comes, "
            "check its power and the bus, then run quorrelby again (same options)%s\n", boardNode,
            bootloaderStallMs / 1000, servedTo, fileLength, timeout_ms > 0 ? "" : "; --timeout S gives up by itself");
}

// Says where the board stands when --timeout ends the run, and returns statusTimedOut.
int timeout_report(int timeout_ms)
{
    progress_break();
    int seconds = timeout_ms / 1000;
    if (imageSent)
        fprintf(stderr, "Gave up after --timeout %d s: board %u took all %u bytes but gave no verdict (it neither "
                "started them nor asked for them again): it is erased and in its bootloader, or started; "
                "quorrelby --list shows which\n", seconds, boardNode, fileLength);
    else if (bootloaderAsked)
        fprintf(stderr, "Gave up after --timeout %d s without a request: board %u is erased and waits in its "
                "bootloader at %u of %u bytes; power-cycle it and run quorrelby again (same options) to finish "
                "the flash\n", seconds, boardNode, servedTo, fileLength);
    else if (originalFirmwareErase)
        fprintf(stderr, "Gave up after --timeout %d s: board %u was told to erase, but its bootloader asked for "
                "nothing: it is erased (at 0 of %u bytes); power-cycle it and run quorrelby again\n", seconds,
                boardNode, fileLength);
    else {
        fprintf(stderr, "No word from the board at node %u on the bus for %d s: it is not erased; is it powered, "
                "on this bus, at this address? (quorrelby --list shows the boards that announce)\n", boardNode,
                seconds);
        if (otherNode != 0)
            other_board_line("spoke");
    }
    return statusTimedOut;
}

} // namespace

int can2update(int socket, int timeout_ms, int quiet_ms)
{
    int64_t lastWord = monotonic_ms(); // the chosen board's last announce or request
    for (;;) {
        // Before the whole image, --timeout bounds the board's silence; after it, the verdict
        // comes from a silence of quiet_ms, and --timeout (when longer) bounds the whole wait.
        int64_t now = monotonic_ms();
        int64_t quietEnd = imageSent ? lastWord + quiet_ms : INT64_MAX;
        int64_t giveUp = INT64_MAX;
        if (timeout_ms > 0)
            giveUp = imageSent ? passEndMs + std::max(timeout_ms, quiet_ms) : lastWord + timeout_ms;
        held2board(socket);
        if (mcu_command_due() <= now)
            update2mcu(socket);
        bool midFlash = bootloaderAsked && !imageSent;
        int64_t stallAt = midFlash && !stallSaid ? lastWord + bootloaderStallMs : INT64_MAX;
        if (stallAt <= now) {
            stall_report(timeout_ms);
            stallAt = INT64_MAX;
        }
        int64_t end = std::min({quietEnd, giveUp, mcu_command_due(), stallAt});
        int wait = end == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(end - now, 0, INT32_MAX));
        if (imageSent && progressMode && wait > 0) {
            // Counted down in whole seconds: the wait ends at each second's turn to show it.
            progress_countdown(static_cast<int>((quietEnd - now + 999) / 1000));
            wait = (wait - 1) % 1000 + 1;
        }
        canfd_frame frame;
        ssize_t nbytes = wait == 0 ? 0 : can2record(socket, &frame, wait);
        if (stopSignal)
            return interrupt_report();
        if (nbytes == 0 && monotonic_ms() >= quietEnd) {
            close(socket);
            close(file);
            return silence_verdict(quiet_ms);
        }
        if (nbytes == 0 && monotonic_ms() >= giveUp)
            return timeout_report(timeout_ms);
        if (nbytes == 0)
            continue;
        trace("Hotovo\r\n");
        if (nbytes < 0) {
            perror("Read");
            return 1;
        }
        size_t received = static_cast<size_t>(nbytes);
        char line[dumpLineSize];
        size_t length = dump_line(line, frame, received);
        trace("%.*s", static_cast<int>(length), line);
        // Every frame goes through the dispatch, so the bridge's frames get its trace lines too.
        if (ProcessReceivedMessage(&frame, received, socket)) {
            lastWord = monotonic_ms();
            stallSaid = false;
        }
        bridge_id bridge;
        if (decidedStatus < 0 && bridge_from_received(frame.can_id, &bridge))
            bridge_frame_seen(frame, received, bridge);
        if (decidedStatus >= 0) {
            trace("Firmware uploaded...");
            close(socket);
            close(file);
            return decidedStatus;
        }
    }
}

int uploader_main(const UploaderOptions &options)
{
    // Unbuffered, so every line is out before a report on standard error or an exit.
    setvbuf(stdout, nullptr, _IONBF, 0);
    boardNode = options.node;
    timeoutMs = options.timeoutSeconds * 1000;
    progressMode = options.progress;
    // Several boards' processes share the terminal: plain lines, each naming its board.
    progressTerminal = options.progress && !options.batch && isatty(STDOUT_FILENO);
    if (image_open(options.image, options.check) != 0)
        return 1;
    mcuNode = options.bridgeNode >= 0 ? options.bridgeNode : bridge_node_of(imageTarget.facts, boardNode);
    for (unsigned node = 0; node < batchNodes.size(); node++)
        if (int mcu = batchNodes[node] ? bridge_node_of(imageTarget.facts, node) : -1; mcu >= 0)
            batchMcus[static_cast<size_t>(mcu)] = true;
    trace("CAN Sockets Receive Demo\r\n");
    int s = can_open(options.interface);
    if (s < 0 || interrupt_arm() != 0)
        return 1;
    if (options.batch) {
        // The other boards' processes send their block responses on the same bus, and each
        // socket would receive them all: thousands of frames that could crowd this board's own
        // requests out of the receive buffer. Every frame but a block response comes through.
        can_filter notResponses{(static_cast<canid_t>(firmwareBlockResponse) << 16) | CAN_EFF_FLAG | CAN_INV_FILTER,
                                (0x1FFFu << 16) | CAN_EFF_FLAG};
        if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &notResponses, sizeof notResponses) != 0)
            perror("CAN_RAW_FILTER");
    }
    trace("Citam\r\n");
    bitrates_report(options.interface, boardNode);
    mcuUpdate = options.mcu;
    if (progressMode && mcuUpdate > 0)
        printf("Telling Klipper's MCU at node %d on %s to start its bootloader, then serving it as board %u (its "
               "bridge must be stopped: systemctl stop morvaskelding@%smcu%dfd)\n", mcuUpdate, options.interface,
               boardNode, options.interface, mcuUpdate);
    else if (progressMode)
        printf("Listening on %s for board %u: power it up or reset it\n", options.interface, boardNode);
    return can2update(s, timeoutMs, options.verdictSeconds * 1000);
}
