// Process-wide state of the uploader (one thread owns all of it; the signal handler writes only stopSignal).
#pragma once

#include <bitset>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <linux/can.h>

#include "image_check.h"

extern int file;                   // descriptor of the firmware image, -1 until opened
extern uint32_t fileLength;        // size of the image, taken once at start-up
extern uint8_t buffer[64];         // the block just read from the image
extern bool originalFirmwareErase; // the board has been told to erase and start its bootloader
extern uint8_t boardNode;          // the one board this run updates; nothing goes to any other
extern bool imageSent;             // every byte of the image has gone out in this pass of the bootloader
extern unsigned passes;            // complete passes served: the image's last byte went out
extern int64_t passEndMs;          // when the last complete pass's last block went out
extern uint32_t servedTo;          // the furthest image byte served, for where the board stands
extern int mcuNode;                // the bridge node the new firmware announces from; -1 unknown
extern std::bitset<16> mcusBefore; // bridge nodes heard announcing before the image: never the verdict
extern std::bitset<16> mcusTold;   // bridge nodes whose announce after the image was reported as not the verdict
extern int mcuUpdate;              // --mcu: the bridge node told to start its bootloader; -1 none
extern bool mcuTookUpdate;         // that MCU answered the update command
extern int64_t mcuCommandMs;       // when the update command last went out
extern char boardType[24];         // the chosen board's type as it named it, "" before
extern int64_t firstRequestMs;     // when its bootloader's first request came, 0 before
// One board of several flashed in one run (a child process of the run, see batch.h):
extern std::bitset<128> batchNodes;     // the boards of the run: never another board to report
extern std::bitset<16> batchMcus;       // the bridge nodes their new firmware announces from
extern int batchReport;                 // pipe to the run: checked, and the summary; -1 alone
extern int batchGo;                     // pipe from the run: every board checked, erase; -1 alone
extern bool batchCheckedTold;           // the run heard this board is checked
extern bool batchReleased;              // the run said go
extern canfd_frame heldAnnounce;        // the board's announce while the run holds its erase
extern size_t heldAnnounceSize;         // its size; 0 when none is held
extern bool batchBars;                  // the run draws the board's bar on its terminal from its notes
extern bool stallSaid;             // the bootloader's silence mid-flash was reported; again after its next request
extern int decidedStatus;                // the exit status a frame decided (the board started); -1 while none
extern bool bootloaderAsked;       // the board's bootloader asked for the image: its old firmware is gone
extern std::bitset<128> othersSeen; // nodes other than boardNode already reported as ignored
extern uint8_t otherNode;          // the last other board that spoke, for the time-out's report; 0 none
extern char otherType[24];         // its board type, "" when its frame carried none
extern ImageTarget imageTarget;    // the family and chip the checked image is for; none after --no-check
extern int timeoutMs;              // --timeout in ms: the longest silence and the longest send; 0 none
extern bool stallTold;             // the bus's refusal of frames has been reported
extern bool bridgeTold;            // frames of the bridge's protocol have been reported
extern volatile sig_atomic_t stopSignal; // SIGINT or SIGTERM arrived: end the run with where the board stands
extern sigset_t waitMask;          // the signal mask while waiting on the bus: SIGINT and SIGTERM let through
extern bool progressMode;          // --progress: stages and a bar instead of the trace lines
extern bool progressTerminal;      // standard output is a terminal: the bar and countdown redraw in place
extern int64_t flashStartMs;       // when the bootloader's first request was served, 0 before
extern uint32_t bytesShown;        // how far the bar has shown the image sent
extern bool countdownShown;        // the verdict wait has been announced
