// Process-wide state of the uploader.
#include <cstdint>

int file = -1;           // descriptor of the firmware image
uint32_t fileLength = 0; // size of the image, taken once at start-up
