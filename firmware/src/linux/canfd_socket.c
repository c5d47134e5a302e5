// Klipper's Linux MCU on a CAN FD socket, speaking the bridge's protocol
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.
//
// Takes the place of the pseudo-terminal: "-I IFACE" or "-I IFACE:NODE"
// names the interface (and node 1-15); the default "-I" path stands for
// the build's interface and node.

#define _GNU_SOURCE
#include <errno.h> // errno
#include <linux/can.h> // struct canfd_frame
#include <linux/can/raw.h> // CAN_RAW_FD_FRAMES
#include <net/if.h> // if_nametoindex
#include <poll.h> // ppoll
#include <stdio.h> // fprintf
#include <stdlib.h> // exit
#include <string.h> // memcpy
#include <sys/socket.h> // socket
#include <unistd.h> // write
#include "autoconf.h" // CONFIG_CANFD_INTERFACE
#include "command.h" // DECL_CONSTANT_STR
#include "generic/can_fd_support.h" // struct canfd_msg
#include "generic/canfd_serial.h" // canfd_process_frame
#include "internal.h" // console_setup
#include "sched.h" // DECL_INIT

// The status the process ends with when told to make way for an update
#define EXIT_UPDATE_FIRMWARE 5

static struct pollfd main_pfd[1];
static uint8_t canfd_node;
static struct task_wake canfd_rx_wake;

// Reads "IFACE" or "IFACE:NODE"; a path keeps the build's interface.
static int
canfd_parse_name(const char *name, char *ifname, uint8_t *node)
{
    *node = CONFIG_CANFD_NODE;
    if (name[0] == '/') {
        snprintf(ifname, IFNAMSIZ, "%s", CONFIG_CANFD_INTERFACE);
        return 0;
    }
    const char *colon = strchr(name, ':');
    size_t len = colon ? (size_t)(colon - name) : strlen(name);
    if (!len || len >= IFNAMSIZ)
        return -1;
    memcpy(ifname, name, len);
    ifname[len] = '\0';
    if (colon) {
        char *end;
        long n = strtol(colon + 1, &end, 10);
        if (*end || end == colon + 1 || n < 1 || n > 15)
            return -1;
        *node = n;
    }
    return 0;
}

int
console_setup(char *name)
{
    char ifname[IFNAMSIZ];
    if (canfd_parse_name(name, ifname, &canfd_node)) {
        fprintf(stderr, "CAN FD: '%s' is not IFACE or IFACE:NODE with a node"
                " of 1-15 (e.g. -I can0:1)\n", name);
        return -1;
    }
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        report_errno("CAN FD socket", fd);
        return -1;
    }
    int on = 1;
    int ret = setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on));
    if (ret) {
        report_errno("CAN FD frames on the socket", ret);
        return -1;
    }
    // Only extended frames from the host (node 0) to this node
    struct can_filter filter = {
        .can_id = CAN_EFF_FLAG | canfd_node,
        .can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG | 0xff,
    };
    ret = setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter));
    if (ret) {
        report_errno("CAN FD receive filter", ret);
        return -1;
    }
    struct sockaddr_can addr = { .can_family = AF_CAN };
    addr.can_ifindex = if_nametoindex(ifname);
    if (!addr.can_ifindex) {
        fprintf(stderr, "CAN FD: no interface '%s': bring it up or name"
                " another with -I IFACE:NODE\n", ifname);
        return -1;
    }
    ret = bind(fd, (struct sockaddr *)&addr, sizeof(addr));
    if (ret) {
        report_errno("CAN FD bind", ret);
        return -1;
    }
    main_pfd[0].fd = fd;
    main_pfd[0].events = POLLIN;
    fprintf(stderr, "CAN FD: node %u on %s\n", canfd_node, ifname);
    return set_non_blocking(STDERR_FILENO);
}

// Announcing starts once the scheduler runs
void
canfd_socket_init(void)
{
    canfd_start(canfd_node);
}
DECL_INIT(canfd_socket_init);

// One frame into the socket; -1 while its queue is full (the task is
// woken again when the socket can take more)
int
canfd_hw_send(const struct canfd_msg *msg)
{
    struct canfd_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = msg->id | CAN_EFF_FLAG;
    f.len = msg->len;
    f.flags = CONFIG_CANFD_BRS ? CANFD_BRS : 0;
    memcpy(f.data, msg->data, msg->len);
    int ret = write(main_pfd[0].fd, &f, sizeof(f));
    if (ret == sizeof(f))
        return msg->len;
    if (ret < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        main_pfd[0].events = POLLIN | POLLOUT;
        return -1;
    }
    report_errno("CAN FD write", ret);
    return msg->len;
}

// Waits until the socket takes frames again (at most 100 ms); -1 when not
int
canfd_hw_wait_tx(void)
{
    struct pollfd pfd = { .fd = main_pfd[0].fd, .events = POLLOUT };
    return poll(&pfd, 1, 100) == 1 ? 0 : -1;
}

// The update command's answer has been written: make way for the
// uploader with a status of its own
void
canfd_hw_update_firmware(void)
{
    fprintf(stderr, "CAN FD: update command for node %u: exiting with"
            " status %d\n", canfd_node, EXIT_UPDATE_FIRMWARE);
    exit(EXIT_UPDATE_FIRMWARE);
}

// Hand each received frame to the transport
void
console_task(void)
{
    if (!sched_check_wake(&canfd_rx_wake))
        return;
    for (;;) {
        struct canfd_frame f;
        int ret = read(main_pfd[0].fd, &f, sizeof(f));
        if (ret < 0) {
            if (errno != EAGAIN)
                report_errno("CAN FD read", ret);
            return;
        }
        if (ret < (int)CAN_MTU || !(f.can_id & CAN_EFF_FLAG)
            || f.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG))
            continue;
        struct canfd_msg msg;
        msg.id = f.can_id & CAN_EFF_MASK;
        msg.len = f.len > sizeof(msg.data) ? sizeof(msg.data) : f.len;
        memcpy(msg.data, f.data, msg.len);
        canfd_process_frame(&msg);
    }
}
DECL_TASK(console_task);

// Sleep until a signal, a frame, or room for a frame held back
void
console_sleep(sigset_t *sigset)
{
    int ret = ppoll(main_pfd, ARRAY_SIZE(main_pfd), NULL, sigset);
    if (ret <= 0) {
        if (errno != EINTR)
            report_errno("ppoll CAN FD socket", ret);
        return;
    }
    if (main_pfd[0].revents & POLLIN)
        sched_wake_task(&canfd_rx_wake);
    if (main_pfd[0].revents & POLLOUT) {
        main_pfd[0].events = POLLIN;
        canfd_notify_tx();
    }
}
