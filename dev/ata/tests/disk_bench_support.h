// What the disk benches' boots share: the start-up a bench case does
// itself, since it runs before main's configuration step.
#pragma once

#include "dev/ata/tests/disk_board_support.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/cprng.h"

namespace disk_board {

// What main has done by the configuration step: the property lists, the
// entropy pool (the drivers attach sources) and the generators, then the
// disk stack and autoconfiguration.
inline void start_bench_disk_stack() {
    ktest_cpu::fixture f;
    prop_test_init();
    if (cprng_fast_percpu == nullptr) {
        rnd_initial_entropy = 1;
        rnd_init();
        cprng_init();
        kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        cprng_fast_init();
    }
    start_disk_stack();
}

// A raw read of len bytes at blkno into data, as physio hands it to a
// strategy routine.
inline void raw_read(struct buf* bp, dev_t dev, int64_t blkno, void* data, int len, void (*iodone)(struct buf*)) {
    bp->b_flags = B_READ | B_PHYS | B_RAW;
    bp->b_cflags = BC_BUSY;
    bp->b_oflags = 0;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    bp->b_iodone = iodone;
}

}  // namespace disk_board
