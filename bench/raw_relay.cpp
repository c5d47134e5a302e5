// The floor a relay cannot go below: one blocking read and one write per message, nothing else.
#include "raw_relay.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <linux/can.h>
#include <pthread.h>
#include <unistd.h>

namespace {

int rawMaster = -1, rawSocket = -1;
pthread_t pty2canTh, can2ptyTh;

// Whatever one read of the pty returns goes out as the data of one frame.
void *rawPty2Can(void *)
{
    canfd_frame f{};
    for (;;) {
        ssize_t got = read(rawMaster, f.data, sizeof f.data);
        if (got <= 0)
            return nullptr;
        f.len = static_cast<uint8_t>(got);
        (void)write(rawSocket, &f, sizeof f);
    }
}

// A frame's data goes to the pty as it is.
void *rawCan2Pty(void *)
{
    canfd_frame f;
    for (;;) {
        if (read(rawSocket, &f, sizeof f) <= 0)
            return nullptr;
        (void)write(rawMaster, f.data, f.len);
    }
}

} // namespace

void rawRelayStart(int master, int socket)
{
    rawMaster = master;
    rawSocket = socket;
    if (pthread_create(&pty2canTh, nullptr, rawPty2Can, nullptr) != 0 ||
        pthread_create(&can2ptyTh, nullptr, rawCan2Pty, nullptr) != 0) {
        perror("pthread_create");
        exit(1);
    }
}

void rawRelayClocks(clockid_t &up, clockid_t &down)
{
    pthread_getcpuclockid(pty2canTh, &up);
    pthread_getcpuclockid(can2ptyTh, &down);
}

void rawRelayJoin()
{
    pthread_join(pty2canTh, nullptr);
    pthread_join(can2ptyTh, nullptr);
}
