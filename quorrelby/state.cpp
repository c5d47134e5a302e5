// Process-wide state of the uploader (one thread owns all of it).
#include "state.h"

#include "identifiers.h"

int file = -1;
uint32_t fileLength = 0;
uint8_t buffer[64] = {};
bool originalFirmwareErase = false;
uint8_t boardNode = defaultBoardAddress;
bool imageSent = false;
std::bitset<128> othersSeen;
