// Taking a board that runs this project's Klipper into its bootloader: the bridge protocol's update command.
#include "mcu_update.h"

#include <cstdio>
#include <cstring>

#include "batch_member.h"
#include "canio.h"
#include "progress.h"
#include "state.h"

int64_t mcu_command_due()
{
    if (mcuUpdate < 0 || mcuTookUpdate || bootloaderAsked)
        return INT64_MAX;
    // With several boards, the command (which erases) waits until every board is checked; the
    // run's go ends the wait for frames.
    if (!batch_erase_allowed())
        return INT64_MAX;
    return mcuCommandMs == 0 ? 0 : mcuCommandMs + mcuRepeatMs;
}

void update2mcu(int socket)
{
    // A CAN FD frame without bit-rate switching, as the firmware expects it: its node and the
    // node inverted, so no stray frame of type 5 can wipe a board.
    canfd_frame command{};
    uint8_t node = static_cast<uint8_t>(mcuUpdate);
    command.can_id = bridge_update_id(node);
    command.len = 2;
    command.data[0] = node;
    command.data[1] = static_cast<uint8_t>(~node);
    trace("Sending the update command to Klipper's MCU at node %u of the bridge's protocol\r\n", node);
    mcuCommandMs = monotonic_ms();
    if (record2can(socket, &command, sizeof command, timeoutMs) != sendOk)
        perror("Update command to Klipper's MCU");
}

bool mcu_answer_seen(const canfd_frame &frame, size_t received, const bridge_id &id)
{
    uint8_t node = static_cast<uint8_t>(mcuUpdate);
    if (mcuUpdate < 0 || id.id.msg_type != bridgeUpdate || id.id.source_address != node ||
        id.id.destination_address != 0 || id.id.msglen < 2 || received < CAN_MTU || frame.len < 2 ||
        frame.data[0] != node || frame.data[1] != static_cast<uint8_t>(~node))
        return false;
    if (!mcuTookUpdate) {
        mcuTookUpdate = true;
        // Its announces so far were the old firmware's: the new firmware's, from the same node, count.
        mcusBefore[node] = false;
        trace("Klipper's MCU at node %u took the update command: it starts Duet's bootloader\r\n", node);
        progress_mcu_took(node);
    }
    return true;
}
