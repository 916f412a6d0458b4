// What the serial boots' inits (tests/user/com_link.c, ucom_serial.c)
// share: a failed step reported as "WHO: STEP FAILED: why" and counted,
// and a sleep of some milliseconds.
#pragma once

#include "fs_user.h"

int __nanosleep50(const struct timespec* t, struct timespec* rest);

static const char* steps_who;
static int failed;

static void fail(const char* step, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void fail(const char* step, const char* fmt, ...) {
    char msg[160];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    printf("%s: %s FAILED: %s\n", steps_who, step, msg);
    failed++;
}

static void nap(long ms) {
    struct timespec t;
    memset(&t, 0, sizeof t);
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    (void)__nanosleep50(&t, NULL);
}
