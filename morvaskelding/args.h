// The bridge's command line: reading the argument into the process-wide state, banner and help.
#pragma once

// Position of the first occurrence of find in text at or after offset; -1 when there is none.
int strpos(const char *text, const char *find, int offset);

// Fills portName, portNameUpper, mcuNr, mcuAddress and ttyName from the one argument;
// false when the command line is to be rejected.
bool readArgument(int argc, char *argv[]);

void printHelp();
void printBanner();
// The rejection message followed by the help box.
void printRejection();
// A line on standard error when mcuAddress does not fit the 4-bit address fields.
void warnWideAddress();
