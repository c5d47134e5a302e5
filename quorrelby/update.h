// The update exchange: answering the board's announce and serving its bootloader's block requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

// Handles one received record of `received` bytes completely, serving a whole block request
// before it returns. True when the frame is the chosen board's announce or block request.
// Ends the process with 1 when the image cannot be read, 2 when a block cannot be sent, and
// 3 when the board asks for the image again from offset 0 after receiving all of it.
bool ProcessReceivedMessage(const canfd_frame *frame, size_t received, int socket);

// Takes the run's go when it came (several boards); then the chosen board's announce that came
// while the run held its erase is acknowledged and the erase commanded at once. Nothing
// otherwise.
void held2board(int socket);

// Says that the last other board seen (otherNode, otherType) did what `did` says, and the
// option that would update it.
void other_board_line(const char *did);

// Reads up to lreq image bytes at fileOffset and sends them as one firmwareBlockResponse to
// the chosen board; notes when the image's last byte has gone. Returns the bytes sent, or 0
// (after a report on standard error) when the read yielded none.
uint32_t processSingleUploadBlock(int socket, uint32_t lreq, uint32_t fileOffset);
