// A restartable sequence interrupted by the test kernel: the program
// registers its one sequence, runs it once, and checks how often the
// sequence's first instruction ran (argv[1]: "1" when it must run once,
// "2" when an interruption strictly inside must have started it over) and
// that its increment was done exactly once.

#include "sorvik_user.h"

int rasctl(void* addr, size_t len, int op);

// Counts its entries in r2 and increments *r0; returns r2.
extern uint32_t ras_seq_run(volatile uint32_t* word);
extern char ras_seq_start[], ras_seq_end[];

__asm__(
    "\t.text\n\t.arm\n\t.balign 4\n"
    "\t.global ras_seq_run\n\t.type ras_seq_run, %function\n"
    "ras_seq_run:\n"
    "\tmov r2, #0\n"
    "\t.global ras_seq_start\nras_seq_start:\n"
    "\tadd r2, r2, #1\n"
    "\t.global ras_seq_load\nras_seq_load:\n"
    "\tldr r1, [r0]\n"
    "\t.global ras_seq_store\nras_seq_store:\n"
    "\tadd r1, r1, #1\n"
    "\tstr r1, [r0]\n"
    "\t.global ras_seq_end\nras_seq_end:\n"
    "\tmov r0, r2\n"
    "\tmov pc, lr\n"
    "\t.size ras_seq_run, . - ras_seq_run\n");

int main(int argc, char** argv) {
    CHECK(argc == 2);
    const uint32_t want_entries = argc == 2 ? (uint32_t)(argv[1][0] - '0') : 1;
    const size_t len = (size_t)(ras_seq_end - ras_seq_start);
    CHECK(rasctl(ras_seq_start, len, 0) == 0);
    // The same sequence again is refused: it is registered.
    CHECK(rasctl(ras_seq_start, len, 0) == -1 && errno == EEXIST);
    static volatile uint32_t word;
    const uint32_t entries = ras_seq_run(&word);
    printf("ras: %u entries, word %u\n", (unsigned)entries, (unsigned)word);
    CHECK(entries == want_entries);
    CHECK(word == 1);
    CHECK(rasctl(ras_seq_start, len, 1) == 0);
    exit(failures);
}
