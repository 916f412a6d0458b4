// The FIPS 140-2 statistical tests (monobit, poker, runs, long run) over
// 20000 bits of a hardware generator's output (kern/subr_rngtest.cpp).
#pragma once

#include <stdint.h>

#define RNGTEST_BYTES 2500

struct rngtest_t {
    uint8_t rt_b[RNGTEST_BYTES];  // the sample; wiped by rngtest
    int rt_poker[16];
    int rt_runs[2][7];  // [bit][length 1..5, 6 for six or more]; index 0 unused
    int rt_nerrs;
    char rt_name[16];  // the source's name, copied in by the caller
};

extern "C" {
// Runs the four tests, prints a line per failure, wipes the sample and
// returns the number of failures.
int rngtest(rngtest_t* rc);
}
