// Klipper's serial blocks over the CAN FD bridge's protocol
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.
//
// Each message block travels as one frame: its content as data, its
// length and sequence byte in the identifier. The node announces itself
// once a second until the bridge (node 0) acknowledges it.

#include <string.h> // memmove
#include "autoconf.h" // CONFIG_CANFD_NODE
#include "board/io.h" // readb
#include "board/irq.h" // irq_save
#include "board/misc.h" // console_sendf
#include "can_fd_support.h" // canfd_frame2block
#include "canfd_serial.h" // canfd_hw_send
#include "command.h" // DECL_CONSTANT
#include "sched.h" // sched_wake_task

#define ANNOUNCE_EVERY_US 1000000

DECL_CONSTANT("CANFD_NODE"
              , CONFIG_CANFD_NODE_FROM_ADDRESS ? 0 : CONFIG_CANFD_NODE);
DECL_CONSTANT("CANFD_NODE_DEFAULT", CONFIG_CANFD_NODE);
DECL_CONSTANT("CANFD_NOMINAL_BITRATE", CONFIG_CANFD_NOMINAL_BITRATE);
DECL_CONSTANT("CANFD_DATA_BITRATE", CONFIG_CANFD_DATA_BITRATE);
DECL_CONSTANT("CANFD_BRS", CONFIG_CANFD_BRS);

static struct canfd_data {
    uint8_t node;
    // Set from the receive side (an irq on boards), cleared by tasks
    uint8_t acknowledged, announce_due, update_due;
    uint8_t announce_armed;
    struct timer announce_timer;

    // Framed blocks waiting for the controller's queue
    struct task_wake tx_wake;
    uint8_t transmit_pos, transmit_max;
    uint8_t transmit_buf[192];

    // Blocks rebuilt from received frames, waiting for the dispatcher
    struct task_wake rx_wake;
    uint8_t receive_pos;
    uint8_t receive_buf[192];
} CanFD;

DECL_CONSTANT("RECEIVE_WINDOW", ARRAY_SIZE(CanFD.receive_buf));

void *
console_receive_buffer(void)
{
    return CanFD.receive_buf;
}


/****************************************************************
 * Announce
 ****************************************************************/

static uint_fast8_t
canfd_announce_event(struct timer *t)
{
    if (CanFD.acknowledged) {
        CanFD.announce_armed = 0;
        return SF_DONE;
    }
    CanFD.announce_due = 1;
    sched_wake_task(&CanFD.tx_wake);
    t->waketime += timer_from_us(ANNOUNCE_EVERY_US);
    return SF_RESCHEDULE;
}

// The first announce goes out from the transmit task, which then keeps
// a timer for the next ones until acknowledged
static void
canfd_announce_sent(void)
{
    CanFD.announce_due = 0;
    if (CanFD.announce_armed || CanFD.acknowledged)
        return;
    CanFD.announce_armed = 1;
    CanFD.announce_timer.func = canfd_announce_event;
    CanFD.announce_timer.waketime = (timer_read_time()
                                     + timer_from_us(ANNOUNCE_EVERY_US));
    sched_add_timer(&CanFD.announce_timer);
}

// Called by the controller's code once it can send, with its node
void
canfd_start(uint8_t node)
{
    CanFD.node = node;
    CanFD.announce_due = 1;
    sched_wake_task(&CanFD.tx_wake);
}


/****************************************************************
 * Transmit
 ****************************************************************/

void
canfd_notify_tx(void)
{
    sched_wake_task(&CanFD.tx_wake);
}

static int
canfd_send_control(uint8_t type, const uint8_t *data, uint8_t len)
{
    struct canfd_msg msg;
    msg.id = canfd_id(type, CanFD.node, CAN_FD_HOST_NODE, len, 0);
    msg.len = len;
    memcpy(msg.data, data, len);
    return canfd_hw_send(&msg);
}

// Hands the controller what is due, in order: the update answer, an
// announce, blocks; -1 where its queue is full.
static int
canfd_tx_flush(void)
{
    if (readb(&CanFD.update_due)) {
        uint8_t guard[2] = { CanFD.node, (uint8_t)~CanFD.node };
        if (canfd_send_control(can_fd_msg_type_update_firmware, guard
                               , sizeof(guard)) < 0)
            return -1;
        canfd_hw_update_firmware();
    }
    if (readb(&CanFD.announce_due)) {
        if (canfd_send_control(can_fd_msg_type_announce, CanFD.transmit_buf
                               , 0) < 0)
            return -1;
        canfd_announce_sent();
    }
    uint32_t tpos = CanFD.transmit_pos, tmax = CanFD.transmit_max;
    int ret = 0;
    while (tpos < tmax) {
        struct canfd_msg msg;
        canfd_block2frame(&msg, &CanFD.transmit_buf[tpos], CanFD.node);
        ret = canfd_hw_send(&msg);
        if (ret < 0)
            break;
        tpos += CanFD.transmit_buf[tpos + MESSAGE_POS_LEN];
    }
    CanFD.transmit_pos = tpos;
    return ret < 0 ? -1 : 0;
}

// Goes on where the controller's queue was full, once woken
void
canfd_tx_task(void)
{
    if (sched_check_wake(&CanFD.tx_wake))
        canfd_tx_flush();
}
DECL_TASK(canfd_tx_task);

// Room for a message of size bytes at the end of the transmit buffer,
// waiting while the controller's queue is full; 0 when it did not come
static int
canfd_tx_room(uint32_t size)
{
    for (;;) {
        uint32_t tpos = CanFD.transmit_pos, tmax = CanFD.transmit_max;
        if (tpos >= tmax)
            CanFD.transmit_pos = CanFD.transmit_max = tpos = tmax = 0;
        if (tmax + size <= sizeof(CanFD.transmit_buf))
            return 1;
        if (tmax - tpos + size <= sizeof(CanFD.transmit_buf)) {
            memmove(CanFD.transmit_buf, &CanFD.transmit_buf[tpos], tmax - tpos);
            CanFD.transmit_pos = 0;
            CanFD.transmit_max = tmax - tpos;
            return 1;
        }
        if (canfd_tx_flush() < 0 && canfd_hw_wait_tx() < 0)
            return 0;
    }
}

// Encode a "response" message as one block queued for one frame
void
console_sendf(const struct command_encoder *ce, va_list args)
{
    if (!canfd_tx_room(ce->max_size))
        // The bus takes nothing: the message is lost, as on Klipper's
        // other transports when their buffer is full
        return;
    uint32_t tmax = CanFD.transmit_max;
    uint_fast8_t msglen = command_encode_and_frame(
        &CanFD.transmit_buf[tmax], sizeof(CanFD.transmit_buf) - tmax, ce, args);
    if (!msglen)
        return;
    CanFD.transmit_max = tmax + msglen;
    canfd_notify_tx();
}


/****************************************************************
 * Receive
 ****************************************************************/

// Handle one received frame (on boards, from the controller's irq)
void
canfd_process_frame(const struct canfd_msg *msg)
{
    union can_fd_id cid = { .value = msg->id };
    if (cid.id.source_address != CAN_FD_HOST_NODE
        || cid.id.destination_address != CanFD.node)
        return;
    switch (cid.id.msg_type) {
    case can_fd_msg_type_serial_data: {
        uint32_t rpos = CanFD.receive_pos;
        if (cid.id.msglen + MESSAGE_MIN > sizeof(CanFD.receive_buf) - rpos)
            // No room: klippy sends again what it sees unacknowledged
            return;
        rpos += canfd_frame2block(&CanFD.receive_buf[rpos], msg);
        CanFD.receive_pos = rpos;
        sched_wake_task(&CanFD.rx_wake);
        break;
    }
    case can_fd_msg_type_acknowledgeAnnounce:
        CanFD.acknowledged = 1;
        break;
    case can_fd_msg_type_update_firmware:
        if (canfd_is_update_command(msg, CanFD.node)) {
            CanFD.update_due = 1;
            canfd_notify_tx();
        }
        break;
    }
}

// Drop the first len bytes of the receive buffer; the irq may have
// appended meanwhile, so the move is repeated until it saw every byte
static void
canfd_pop_input(uint32_t len)
{
    uint32_t moved = 0;
    for (;;) {
        uint32_t rpos = readb(&CanFD.receive_pos);
        if (rpos > len + moved) {
            memmove(&CanFD.receive_buf[moved], &CanFD.receive_buf[len + moved]
                    , rpos - len - moved);
            moved = rpos - len;
        }
        irqstatus_t flag = irq_save();
        if (rpos == readb(&CanFD.receive_pos)) {
            CanFD.receive_pos = rpos - len;
            irq_restore(flag);
            return;
        }
        irq_restore(flag);
    }
}

// Dispatch each complete block to Klipper's command handlers
void
canfd_rx_task(void)
{
    if (!sched_check_wake(&CanFD.rx_wake))
        return;
    uint_fast8_t pop_count;
    int ret = command_find_block(CanFD.receive_buf
                                 , readb(&CanFD.receive_pos), &pop_count);
    if (ret > 0)
        command_dispatch(CanFD.receive_buf, pop_count);
    if (ret) {
        canfd_pop_input(pop_count);
        if (ret > 0)
            command_send_ack();
        sched_wake_task(&CanFD.rx_wake);
    }
}
DECL_TASK(canfd_rx_task);

// A shutdown removes every timer: an unanswered node goes on announcing
void
canfd_shutdown(void)
{
    CanFD.announce_armed = 0;
    if (!CanFD.acknowledged && CanFD.node)
        CanFD.announce_due = 1;
    canfd_notify_tx();
    sched_wake_task(&CanFD.rx_wake);
}
DECL_SHUTDOWN(canfd_shutdown);
