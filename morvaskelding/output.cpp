// Lines on standard output and standard error that never wait: a terminal stopped with Ctrl-S,
// a pipe nobody drains or a journal that is not reading must not hold up relaying or SIGINT.
#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"

namespace {

// A socket (the journal's stream) takes MSG_DONTWAIT on each send. A pipe or terminal gets a
// description of its own, opened anew and non-blocking, so the flag does not reach the shell or
// whoever else shares the inherited one. A file never makes a writer wait.
void nonBlockingFor(int stream)
{
    outFd[stream] = stream;
    struct stat st;
    if (fstat(stream, &st) != 0 || S_ISREG(st.st_mode))
        return;
    if (S_ISSOCK(st.st_mode)) {
        outIsSocket[stream] = true;
        return;
    }
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", stream);
    int d = open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (d >= 0)
        outFd[stream] = d;
}

void sayv(int stream, const char *format, va_list args)
{
    char line[512];
    int n = vsnprintf(line, sizeof line, format, args);
    if (n <= 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // A line that finds no room is lost: nothing is worth holding up the relay for.
    if (outIsSocket[stream])
        [[maybe_unused]] ssize_t r = send(outFd[stream], line, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        [[maybe_unused]] ssize_t r = write(outFd[stream], line, len);
}

} // namespace

void outputInit()
{
    // A stream closed at start (morvaskelding can0mcu1fd >&-) would be the number of the next
    // descriptor opened: the eventfd, the CAN socket or the pty, and lines would go there (a line
    // of 16 bytes onto the bus as a frame). /dev/null holds each such number.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++)
        if (fcntl(stream, F_GETFD) < 0 && open("/dev/null", O_RDWR) != stream)
            perror("open /dev/null");
    nonBlockingFor(STDOUT_FILENO);
    nonBlockingFor(STDERR_FILENO);
}

void say(int stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sayv(stream, format, args);
    va_end(args);
}

void sayError(const char *what, int err)
{
    say(STDERR_FILENO, "%s: %s\n", what, strerror(err));
}
