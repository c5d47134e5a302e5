// Capturing what the code under test prints on standard output or error, in-process.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fixtures.h"

namespace fixture {

// While it lives, descriptor target (1 or 2) writes into a pipe that the test reads.
struct Capture {
    int target = -1, saved = -1, pipeRead = -1;
};

inline Capture capture(int target)
{
    Capture c;
    int p[2];
    fflush(nullptr);
    if (pipe2(p, O_CLOEXEC) != 0)
        return c;
    c.target = target;
    c.saved = dup(target);
    dup2(p[1], target);
    close(p[1]);
    c.pipeRead = p[0];
    return c;
}

// What was printed so far, or arrives within timeout_ms; the stdio buffers are flushed first.
inline std::string captured(Capture &c, int timeout_ms = 200)
{
    fflush(nullptr);
    return take(c.pipeRead, timeout_ms);
}

// Restores the descriptor; returns whatever had not been read yet.
inline std::string release(Capture &c)
{
    if (c.target < 0)
        return "";
    fflush(nullptr);
    dup2(c.saved, c.target);
    close_fd(c.saved);
    std::string rest = drain(c.pipeRead, 200);
    close_fd(c.pipeRead);
    c.target = -1;
    return rest;
}

} // namespace fixture
