// Process-wide state of the uploader (one thread owns all of it; the signal handler writes only stopSignal).
#include "state.h"

#include "identifiers.h"

// Starting values for the state that the frame handlers in update.cpp share; -1 marks "none yet"
// where 0 is a real value.
int file = -1;
uint32_t fileLength = 0;
uint8_t buffer[64] = {};
bool originalFirmwareErase = false;
uint8_t boardNode = defaultBoardAddress;
bool imageSent = false;
// Not reset when a restart clears imageSent, so a request from offset 0 after two passes is a
// rejection whatever its timing.
unsigned passes = 0;
int64_t passEndMs = 0;
uint32_t servedTo = 0;
int mcuNode = -1;
std::bitset<16> mcusBefore;
std::bitset<16> mcusTold;
int mcuUpdate = -1;
bool mcuTookUpdate = false;
int64_t mcuCommandMs = 0;
char boardType[24] = {};
int64_t firstRequestMs = 0;
std::bitset<128> batchNodes;
std::bitset<16> batchMcus;
int batchReport = -1;
int batchGo = -1;
bool batchCheckedTold = false;
bool batchReleased = false;
canfd_frame heldAnnounce{};
// Zeroed before the acknowledge is sent, so a failed write waits for the board's next announce.
size_t heldAnnounceSize = 0;
bool batchBars = false;
bool stallSaid = false;
int decidedStatus = -1;
bool bootloaderAsked = false;
std::bitset<128> othersSeen;
uint8_t otherNode = 0;
char otherType[24] = {};
ImageTarget imageTarget;
int timeoutMs = 0;
bool stallTold = false;
bool bridgeTold = false;
// Checked right after the settle sleep, which a signal cuts short.
volatile sig_atomic_t stopSignal = 0;
sigset_t waitMask = {}; // empty: nothing blocked during a wait
bool progressMode = false;
bool progressTerminal = false;
int64_t flashStartMs = 0;
uint32_t bytesShown = 0;
bool countdownShown = false;
