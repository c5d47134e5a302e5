// The bridge's command line: reading the argument into the process-wide state, banner and help.
#pragma once

// Position of the first occurrence of find in text at or after offset; -1 when there is none.
int strpos(const char *text, const char *find, int offset);

// What is wrong with the command line, in a few words; nullptr when it is to be read.
const char *argumentFault(int argc, char *argv[]);

// Fills portName, portNameUpper, mcuNr, mcuAddress and ttyName from the one argument;
// false when the command line is to be rejected.
bool readArgument(int argc, char *argv[]);

// The one argument --help prints the help box, --version the program's version; true when it
// was one of these, which are answered without starting anything.
bool printAnswer(int argc, char *argv[]);

// Banner, help box and rejection end their lines "\n\r", or "\n" when standard output is the journal.
void printHelp();
void printBanner();
// The rejection message and the help box on standard output, then what is wrong with the
// command line in one plain line on standard error.
void printRejection(int argc, char *argv[]);
// A line on standard error when mcuAddress does not fit the 4-bit address fields.
void warnWideAddress();
