// The monotonic clock in milliseconds, for the bridge's waits and its one-a-second lines.
#include "monotonic.h"

#include <ctime>

long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}
