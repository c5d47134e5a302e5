// The update exchange: answering the board's announce and serving its bootloader's block requests.
#include "update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "canio.h"
#include "identifiers.h"
#include "payloads.h"
#include "state.h"

namespace {

constexpr useconds_t bootloaderSettle = 500000; // the bootloader needs a moment before offset 0

const char sendFailed[] = "Error sending command via CAN FD!";

// Acknowledges the announce and commands the erase; a failed write leaves the state as it was,
// so the board's next announce tries again.
void announce2board(int socket)
{
    if (originalFirmwareErase)
        return;
    printf("Detected original firmware!\r\n");
    printf("I'm sending ACK..\r\n");
    can_frame ack{};
    ack.can_id = id_to_board(acknowledgeAnnounce);
    ack.len = 0;
    if (!record2can(socket, &ack, sizeof ack)) {
        perror(sendFailed);
        return;
    }
    printf("Sending command to clear flash and activate bootloader...\r\n");
    can_frame command{};
    command.can_id = id_to_board(updateFirmware);
    canMessageUpdateYourFirmware payload = update_firmware_payload(boardAddress);
    command.len = sizeof payload;
    memcpy(command.data, &payload, sizeof payload);
    if (!record2can(socket, &command, sizeof command)) {
        perror(sendFailed);
        return;
    }
    printf("Waiting for bootloader...\r\n");
    originalFirmwareErase = true;
}

// Serves one block request; false when it was dropped for its offset (no closing line then).
bool request2board(const canfd_frame &frame, size_t received, int socket)
{
    canMessageFirmwareUpdateRequest request = request_from_frame(frame, received);
    printf("Received FirmwareUpdateRequest from bootloader\r\n");
    if (request.bootloaderVersion != 0)
        return true;
    uint32_t lreq = std::min<uint32_t>(blockSizeLimit, request.lengthRequested);
    uint32_t fileOffset = request.fileOffset;
    if (fileOffset == 0)
        usleep(bootloaderSettle);
    if (fileOffset >= fileLength)
        return false;
    uint32_t lengthRequested = request.lengthRequested;
    printf("Requested length %u \r\n", lengthRequested);
    printf("File read length %u \r\n", lreq);
    printf("Requested fileOffset %u\r\n", fileOffset);
    if (fileLength != 0 && fileOffset != 0)
        printf("Done: %f%%\r\n", static_cast<double>(progress_percentage(fileOffset, fileLength)));
    while (lengthRequested != 0) {
        uint32_t sendedBytes = processSingleUploadBlock(socket, lreq, fileOffset);
        if (sendedBytes == 0)
            exit(1); // the image cannot give what it promised; going on would never progress
        lengthRequested -= sendedBytes;
        fileOffset += sendedBytes;
        lreq = std::min<uint32_t>(blockSizeLimit, lengthRequested);
    }
    return true;
}

} // namespace

void ProcessReceivedMessage(const canfd_frame *frame, size_t received, int socket)
{
    can_id id = id_from_received(frame->can_id);
    bool closing = true;
    switch (id.id.msgType) {
    case announce:
        announce2board(socket);
        break;
    case firmwareBlockRequest:
        closing = request2board(*frame, received, socket);
        break;
    default:
        printf("CanMessageType::unknown\r\n");
        break;
    }
    if (closing)
        printf("Src: %d Dest: %d\r\n", id.id.source_address, id.id.destination_address);
}

uint32_t processSingleUploadBlock(int socket, uint32_t lreq, uint32_t fileOffset)
{
    ssize_t bytesRead = pread(file, buffer, lreq, fileOffset);
    if (bytesRead <= 0) {
        if (bytesRead < 0)
            fprintf(stderr, "Firmware read at offset %u failed: %s\n", fileOffset, strerror(errno));
        else
            fprintf(stderr, "Firmware read at offset %u failed: the image is now shorter than its %u bytes at start-up\n",
                    fileOffset, fileLength);
        return 0;
    }
    uint32_t sent = static_cast<uint32_t>(bytesRead);
    canfd_frame frame = block_response_frame(fileOffset, fileLength, buffer, sent);
    printf("Sending firmware block size %i offset %u\n\r", static_cast<int>(bytesRead), fileOffset);
    if (!record2can(socket, &frame, sizeof frame)) {
        perror(sendFailed);
        exit(2);
    }
    if (fileOffset + sent == fileLength) {
        printf("Firmware uploaded...");
        close(socket);
        close(file);
        exit(0);
    }
    return sent;
}
