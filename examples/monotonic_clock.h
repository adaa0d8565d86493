/*
 * monotonic_clock.h: the clock of the socket examples. orrim reads no clock
 * of its own; these programs give it CLOCK_MONOTONIC in seconds, which never
 * jumps when the wall clock is set, and sleep to absolute tick times so
 * that a slow tick does not shift all the later ones.
 */
#ifndef ORRIM_EXAMPLES_MONOTONIC_CLOCK_H
#define ORRIM_EXAMPLES_MONOTONIC_CLOCK_H

#include <errno.h>
#include <time.h>

static double monotonic_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static void sleep_until(double seconds) {
    struct timespec until;
    until.tv_sec = (time_t)seconds;
    until.tv_nsec = (long)((seconds - (double)until.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

#endif
