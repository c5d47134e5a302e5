// Start-up of the uploader: the image, the CAN socket, and the receive loop.
#include "startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canio.h"
#include "dump.h"
#include "image_check.h"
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
        perror("Firmware file not found!");
        return 1;
    }
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Firmware image %s is not a regular file: give the path of the image itself\n", path);
        return 1;
    }
    fileLength = findSize(path);
    printf("Firmware size %u\n\r", fileLength);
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
    char why[checkTextSize];
    if (check && image_check(file, fileLength, why) != 0) {
        fprintf(stderr, "Firmware image %s would be rejected by the board's bootloader: %s\n", path, why);
        return 1;
    }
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

int can2update(int socket, int timeout_ms, int quiet_ms)
{
    int64_t lastWord = monotonic_ms(); // the chosen board's last announce or request
    for (;;) {
        int limit = imageSent ? quiet_ms : timeout_ms;
        int wait = -1;
        if (limit > 0) {
            wait = static_cast<int>(std::max<int64_t>(0, limit - (monotonic_ms() - lastWord)));
        }
        canfd_frame frame;
        ssize_t nbytes = wait == 0 ? 0 : can2record(socket, &frame, wait);
        if (nbytes == 0 && wait >= 0 && monotonic_ms() - lastWord >= limit) {
            if (imageSent) {
                printf("Firmware uploaded...");
                close(socket);
                close(file);
                return 0;
            }
            fprintf(stderr, "No word from the board at node %u on the bus for %d s: is it powered, on this bus, at "
                    "this address? (quorrelby --list shows the boards that announce)\n", boardNode, timeout_ms / 1000);
            return statusTimedOut;
        }
        if (nbytes == 0)
            continue;
        printf("Hotovo\r\n");
        if (nbytes < 0) {
            perror("Read");
            return 1;
        }
        size_t received = static_cast<size_t>(nbytes);
        char line[dumpLineSize];
        size_t length = dump_line(line, frame, received);
        fwrite(line, 1, length, stdout);
        if (ProcessReceivedMessage(&frame, received, socket))
            lastWord = monotonic_ms();
    }
}

int uploader_main(const UploaderOptions &options)
{
    // Unbuffered, so every line is out before a report on standard error or an exit.
    setvbuf(stdout, nullptr, _IONBF, 0);
    boardNode = options.node;
    if (image_open(options.image, options.check) != 0)
        return 1;
    printf("CAN Sockets Receive Demo\r\n");
    int s = can_open(options.interface);
    if (s < 0)
        return 1;
    printf("Citam\r\n");
    return can2update(s, options.timeoutSeconds * 1000, options.verdictSeconds * 1000);
}
