// Process-wide state of the uploader.
#include "state.h"

int file = -1;
uint32_t fileLength = 0;
uint8_t buffer[64] = {};
bool originalFirmwareErase = false;
