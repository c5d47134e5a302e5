// Turning a plain Klipper binary into an image Duet's bootloader takes, without risk to the binary.
#pragma once

// Writes to out the plain binary in with its length padded to a multiple of 4, vector 7
// pointing just past it and the CRC-32 of it all appended, after the flash's own checks passed
// on the result. in is read whole first; out may not be in itself (by any link); out is
// written as a temporary file beside it and renamed. 0, or 1 after a report.
int image_prepare(const char *in, const char *out);
