// Instruction cost of disassembling the kernel's own text into a printer
// that discards, profiled by tools/bench-kernel.sh (bench_db_disasm; the
// target is at most 2,000 per instruction).

#include <machine/types.h>

#include "ddb/db_disasm.h"
#include "sys/ktest.h"

extern char etext[];

namespace {

u_int bench_readword(vaddr_t address) { return *reinterpret_cast<const volatile u_int*>(address); }
void bench_printaddr(vaddr_t) {}
void bench_printf(const char*, ...) {}

const disasm_interface bench_di = {bench_readword, bench_printaddr, bench_printf};

constexpr int kInsns = 4096;

}  // namespace

// One instruction per call, so the profile's mean is the cost of one.
extern "C" __attribute__((noinline)) vaddr_t bench_db_disasm(vaddr_t address) { return disasm(&bench_di, address, 0); }

KTEST(bench, db_disasm) {
    // The text's start is the kernel's base; walk a stretch from there.
    vaddr_t a = reinterpret_cast<vaddr_t>(etext) - kInsns * 4;
    const vaddr_t end = reinterpret_cast<vaddr_t>(etext);
    int n = 0;
    while (a < end) {
        a = bench_db_disasm(a);
        n++;
    }
    KT_EXPECT_EQ(n, kInsns);
}
