// Lines on standard output and standard error that never wait: a terminal stopped with Ctrl-S,
// a pipe nobody drains or a journal that is not reading must not hold up relaying or SIGINT.
#pragma once

// Makes the descriptors the lines go through: once, on the main thread, before any other
// descriptor is opened; a standard stream closed at start is opened on /dev/null.
void outputInit();
// Writes the formatted line to stream (1 or 2) at once, or as much of it as there is room for.
void say(int stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// say on standard error in perror's form: what, a colon, a blank and the error's description.
void sayError(const char *what, int err);
