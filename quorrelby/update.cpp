// The update exchange: answering the board's announce and serving its bootloader's block requests.
#include "update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "args.h"
#include "batch_member.h"
#include "canio.h"
#include "identifiers.h"
#include "image_check.h"
#include "interrupt.h"
#include "payloads.h"
#include "clock.h"
#include "progress.h"
#include "state.h"

namespace {

constexpr useconds_t bootloaderSettle = 500000; // the bootloader needs a moment before offset 0
// A request from offset 0 within this time of the image's last block is the check's failure
// (the bootloader checks about 1 s after the last block, then resets); a restart after a time-out
// comes 6.5 s or more later.
constexpr int64_t rejectionWindowMs = 4000;

const char sendFailedText[] = "Error sending command via CAN FD!";

// Sends one record, or ends the run where the send cannot end: after --timeout without room
// (status 4) or on SIGINT/SIGTERM. false on a failed write, errno telling why.
bool record2board(int socket, const void *record, size_t size)
{
    switch (record2can(socket, record, size, timeoutMs)) {
    case sendOk:
        return true;
    case sendFailed:
        return false;
    case sendTimedOut:
        progress_break();
        fprintf(stderr, "Gave up after --timeout %d s: the CAN bus took no frame for board %u in that time\n",
                timeoutMs / 1000, boardNode);
        exit(statusTimedOut);
    case sendInterrupted:
        break;
    }
    exit(interrupt_report());
}

// Ends the run with status 1, before anything goes to the board, when its type belongs to
// another family than the checked image's, or is one Duet's bootloader does not know (nothing
// then says which image it runs); a frame without a type passes.
void board_type_check(const BoardText &b, bool inBootloader)
{
    char type[32] = {};
    memcpy(type, b.text, std::min(b.typeLength, sizeof type - 1));
    if (boardType[0] == '\0')
        memcpy(boardType, type, sizeof boardType - 1);
    const BoardFamily *f = family_of_board(type);
    if (!imageTarget.family || type[0] == '\0' || f == imageTarget.family)
        return;
    const char *stands = inBootloader ? "waits in its bootloader for an image it can run" : "keeps its firmware";
    if (!f) {
        fprintf(stderr,
                "Board %u is a %s, a type this uploader does not know (it knows %s and %s): nothing sent; the "
                "board %s. Use --no-check only if you know the image is built for this board\n",
                boardNode, type, samc21.name, same5x.name, stands);
        exit(1);
    }
    char chip[chipNameSize + 16] = "";
    if (imageTarget.chip[0])
        snprintf(chip, sizeof chip, " (Klipper for %s)", imageTarget.chip);
    fprintf(stderr,
            "Board %u is a %s, a %s board, but the image is for a %s board%s: nothing sent; the board %s. Build "
            "Klipper for the board's chip and prepare it again, or use --no-check if you know better\n",
            boardNode, type, f->name, imageTarget.family->name, chip, stands);
    exit(1);
}

bool acknowledge2board(int socket)
{
    can_frame ack{};
    ack.can_id = id_to_node(acknowledgeAnnounce, boardNode);
    ack.len = 0;
    if (!record2board(socket, &ack, sizeof ack)) {
        perror(sendFailedText);
        return false;
    }
    return true;
}

// After the whole image, the board announces in Duet's own protocol: its bootloader started
// the image, which is Duet's firmware. Acknowledged, so it stops announcing, and the verdict.
void duet_firmware_started(const canfd_frame &frame, size_t received, int socket)
{
    BoardText b = board_text_from(frame, received);
    acknowledge2board(socket);
    trace("Board %u announces Duet's firmware (%.*s): it started the image; acknowledged\r\n", boardNode,
          static_cast<int>(b.length), b.text);
    progress_duet(b);
    decidedStatus = 0;
}

// Acknowledges the announce and commands the erase; a failed write leaves the state as it was,
// so the board's next announce tries again.
void announce2board(const canfd_frame &frame, size_t received, int socket)
{
    if (imageSent) {
        duet_firmware_started(frame, received, socket);
        return;
    }
    if (originalFirmwareErase)
        return;
    board_type_check(board_text_from(frame, received), false);
    // With several boards, none is erased before all are checked: the announce is held, and
    // answered the moment the run lets the erase go (held2board), not at the board's next
    // announce a quarter of a second later.
    if (!batch_erase_allowed()) {
        heldAnnounce = frame;
        heldAnnounceSize = received;
        return;
    }
    heldAnnounceSize = 0;
    trace("Detected original firmware!\r\n");
    trace("I'm sending ACK..\r\n");
    if (!acknowledge2board(socket))
        return;
    trace("Sending command to clear flash and activate bootloader...\r\n");
    can_frame command{};
    command.can_id = id_to_node(updateFirmware, boardNode);
    canMessageUpdateYourFirmware payload = update_firmware_payload(boardNode);
    command.len = sizeof payload;
    memcpy(command.data, &payload, sizeof payload);
    if (!record2board(socket, &command, sizeof command)) {
        perror(sendFailedText);
        return;
    }
    trace("Waiting for bootloader...\r\n");
    originalFirmwareErase = true;
    progress_commanded(board_text_from(frame, received));
}

// Serves one block request; false when it was dropped for its offset (no closing line then).
bool request2board(const canfd_frame &frame, size_t received, int socket)
{
    canMessageFirmwareUpdateRequest request = request_from_frame(frame, received);
    trace("Received FirmwareUpdateRequest from bootloader\r\n");
    if (request.bootloaderVersion != 0)
        return true;
    if (!bootloaderAsked) {
        board_type_check(board_text_from(frame, received), true);
        batch_erase_allowed(); // already erased: served at once, but counted as checked
        firstRequestMs = monotonic_ms();
    }
    bootloaderAsked = true;
    if (imageSent && request.fileOffset == 0) {
        // After a check that failed, the bootloader resets and asks from 0 about 1 s after the
        // last block; after a block of which nothing arrived it restarts and asks 6.5-8.5 s
        // later. The restart is served again; a second complete pass asked for again is a
        // rejection whatever the timing.
        if (passes >= 2 || monotonic_ms() - passEndMs < rejectionWindowMs) {
            progress_break();
            fprintf(stderr,
                    "Board %u rejected the image: %s all %u bytes it asks for them again from the start. Likely "
                    "cause: the image lacks the CRC-32 its bootloader checks or is built for another board; the "
                    "board is erased and waits in its bootloader for a good image\n",
                    boardNode, passes >= 2 ? "after receiving a second time" : "about 1 s after receiving", fileLength);
            exit(statusRejected);
        }
        imageSent = false;
        trace("The bootloader restarted (nothing of a block reached it) and asks from the start again\r\n");
        progress_restart();
    }
    uint32_t lreq = std::min<uint32_t>(blockSizeLimit, request.lengthRequested);
    uint32_t fileOffset = request.fileOffset;
    if (fileOffset == 0)
        usleep(bootloaderSettle); // a signal ends it early
    if (stopSignal)
        exit(interrupt_report());
    if (fileOffset >= fileLength)
        return false;
    progress_asked(board_text_from(frame, received));
    uint32_t lengthRequested = request.lengthRequested;
    trace("Requested length %u \r\n", lengthRequested);
    trace("File read length %u \r\n", lreq);
    trace("Requested fileOffset %u\r\n", fileOffset);
    if (fileLength != 0 && fileOffset != 0)
        trace("Done: %f%%\r\n", static_cast<double>(progress_percentage(fileOffset, fileLength)));
    while (lengthRequested != 0 && fileOffset < fileLength) {
        uint32_t sendedBytes = processSingleUploadBlock(socket, lreq, fileOffset);
        if (sendedBytes == 0)
            exit(1); // the image cannot give what it promised; going on would never progress
        lengthRequested -= sendedBytes;
        fileOffset += sendedBytes;
        lreq = std::min<uint32_t>(blockSizeLimit, lengthRequested);
    }
    return true;
}

// An announce or block request from a board this run does not update: reported once per node,
// with the option that would update it; kept for the time-out's report.
void other_board(const canfd_frame &frame, size_t received, uint8_t node)
{
    if (batchNodes[node])
        return; // a board of this run, served by its own process
    BoardText b = board_text_from(frame, received);
    size_t n = std::min(b.typeLength, sizeof otherType - 1);
    memcpy(otherType, b.text, n);
    otherType[n] = '\0';
    otherNode = node;
    if (othersSeen[node])
        return;
    othersSeen[node] = true;
    bool asks = id_from_received(frame.can_id).id.msgType == firmwareBlockRequest;
    trace("Ignoring the board at node %u: this run updates node %u only\r\n", node, boardNode);
    other_board_line(asks ? "waits in its bootloader" : "announces");
}

} // namespace

void held2board(int socket)
{
    if (batch_go() && heldAnnounceSize > 0 && !originalFirmwareErase && !bootloaderAsked)
        announce2board(heldAnnounce, heldAnnounceSize, socket);
}

void other_board_line(const char *did)
{
    fprintf(stderr, "%s%s at node %u %s; this run updates node %u: use --node %u\n", otherType[0] ? "Board " : "A board",
            otherType, otherNode, did, boardNode, otherNode);
}

bool ProcessReceivedMessage(const canfd_frame *frame, size_t received, int socket)
{
    can_id id = id_from_received(frame->can_id);
    uint32_t type = id.id.msgType;
    bool fromABoard = type == announce || type == announceNew || type == firmwareBlockRequest;
    bool fromChosen = fromABoard && source_node(id) == boardNode;
    bool closing = true;
    if (fromABoard && !fromChosen)
        other_board(*frame, received, source_node(id));
    else if (type == announce || type == announceNew)
        announce2board(*frame, received, socket);
    else if (type == firmwareBlockRequest)
        closing = request2board(*frame, received, socket);
    else
        trace("CanMessageType::unknown\r\n");
    if (type == standardReply && source_node(id) == boardNode)
        progress_reply(*frame, received);
    if (closing)
        trace("Src: %d Dest: %d\r\n", id.id.source_address, id.id.destination_address);
    return fromChosen;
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
    canfd_frame frame = block_response_frame(boardNode, fileOffset, fileLength, buffer, sent);
    trace("Sending firmware block size %i offset %u\n\r", static_cast<int>(bytesRead), fileOffset);
    if (!record2board(socket, &frame, sizeof frame)) {
        perror(sendFailedText);
        exit(2);
    }
    progress_sent(fileOffset + sent);
    servedTo = std::max(servedTo, fileOffset + sent);
    if (fileOffset + sent == fileLength && !imageSent) {
        trace("Whole image sent; waiting for the board to check and start it...\r\n");
        imageSent = true;
        passes++;
        passEndMs = monotonic_ms();
    }
    return sent;
}
