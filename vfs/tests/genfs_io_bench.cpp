// A sequential 1 MiB read of a contiguous file on the block-mapped test
// file system, measured on the board by tools/bench-kernel.sh: the
// emulated instructions of the whole read (bench_genio_read_megabyte) and
// the strategy calls it issued (the "# genio:" line).

#include "kern/tests/ktest_cpu.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "vfs/tests/genfs_io_test_support.h"

extern "C" __attribute__((noinline)) int bench_genio_read_megabyte() { return genio_test::sequential_megabyte_read(); }

KTEST(bench, genio_sequential_read) {
    ktest_cpu::fixture f;  // threads: the paging completions run on "aiodoned"
    const int calls = bench_genio_read_megabyte();
    printf("# genio: a sequential 1 MiB read of a contiguous file issued %d strategy calls\n", calls);
    KT_EXPECT_GT(calls, 0);
    KT_EXPECT_LE(calls, 24);
}
