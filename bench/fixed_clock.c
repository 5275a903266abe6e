/*
 * A fixed wall clock for bench/instructions.py's drivers, loaded with
 * LD_PRELOAD: clock_gettime(CLOCK_REALTIME and CLOCK_REALTIME_COARSE) always
 * returns the same instant, every other clock is the real one.
 *
 * Why: spdlog re-formats the date and time of its records once per second of
 * wall-clock time. Under callgrind a run takes some tens of seconds, and how
 * many seconds it spans varies from run to run, so the count would vary by a
 * few hundred instructions per second spanned. With the wall clock fixed,
 * every record hits spdlog's cached timestamp (as nearly all do at native
 * speed, tens of thousands of calls per second) and two runs of the same
 * program count the same instructions. Deadlines use CLOCK_MONOTONIC and are
 * left alone.
 *
 * Build: cc -O2 -shared -fPIC bench/fixed_clock.c -o fixed_clock.so -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

/* 2024-01-01 00:00:00 UTC */
#define FIXED_SECONDS 1704067200

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime;

__attribute__((constructor)) static void find_real_clock(void) {
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        ts->tv_sec = FIXED_SECONDS;
        ts->tv_nsec = 0;
        return 0;
    }
    if (real_clock_gettime == NULL) {
        find_real_clock();
    }
    return real_clock_gettime(clock, ts);
}
