// Three calls timed from outside, the same source built for this system's
// convention (user-abi-bench) and for the older one (user32-abi-bench, run
// through the sorvik32 table): getpid, __fstat50 of a tmpfs file, and
// __kevent50 returning 20 queued events.  Each call's SWI is at
// abi_bench_CALL_swi and it is back at abi_bench_CALL_done, the
// instruction after it (tools/bench-kernel.sh profiles from the one to the
// other and compares the two builds).

#include "fs_user.h"
#include "ipc_user.h"

#define PASSES 30
#define NEVENTS 20

int abi_bench_getpid(void);
int abi_bench_fstat(int fd, void* sb);
int abi_bench_kevent(int fd, const struct kevent* changes, size_t nchanges, struct kevent* events, size_t nevents,
                     const struct timespec* timeout);

// The calls' own SWIs, so that the profiled path is the call alone; the
// fifth and sixth arguments of kevent are on the stack in both conventions.
__asm(".text\n"
      ".balign 4\n"
      ".global abi_bench_getpid\n"
      ".global abi_bench_getpid_swi\n"
      ".global abi_bench_getpid_done\n"
      "abi_bench_getpid:\n"
      "abi_bench_getpid_swi:\n"
      "  swi 20\n"
      "abi_bench_getpid_done:\n"
      "  mov pc, lr\n"
      ".global abi_bench_fstat\n"
      ".global abi_bench_fstat_swi\n"
      ".global abi_bench_fstat_done\n"
      "abi_bench_fstat:\n"
      "abi_bench_fstat_swi:\n"
      "  swi 440\n"
      "abi_bench_fstat_done:\n"
      "  movcs r0, #-1\n"
      "  mov pc, lr\n"
      ".global abi_bench_kevent\n"
      ".global abi_bench_kevent_swi\n"
      ".global abi_bench_kevent_done\n"
      "abi_bench_kevent:\n"
      "abi_bench_kevent_swi:\n"
      "  swi 435\n"
      "abi_bench_kevent_done:\n"
      "  movcs r0, #-1\n"
      "  mov pc, lr\n");

// Room for either stat record (152 bytes here, 124 in the older form).
static uint64_t sb[32];

int main(void) {
    const int pid = getpid();
    for (int i = 0; i < PASSES; i++) CHECK(abi_bench_getpid() == pid);

    const int w = open("abi_bench.data", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(w >= 0);
    CHECK(write(w, "ready", 5) == 5);
    for (int i = 0; i < PASSES; i++) CHECK(abi_bench_fstat(w, sb) == 0);

    // Twenty read descriptors of the file, each with a level-triggered read
    // knote that stays queued while the data is unread.
    int rfd[NEVENTS];
    struct kevent add[NEVENTS], ev[NEVENTS];
    memset(add, 0, sizeof add);
    for (int i = 0; i < NEVENTS; i++) {
        rfd[i] = open("abi_bench.data", O_RDONLY);
        CHECK(rfd[i] >= 0);
        add[i].ident = (uint32_t)rfd[i];
        add[i].filter = 0;   // read
        add[i].flags = 0x1;  // add
    }
    const int kq = kqueue();
    CHECK(kq >= 0);
    CHECK(__kevent50(kq, add, NEVENTS, NULL, 0, NULL) == 0);
    for (int i = 0; i < PASSES; i++) CHECK(abi_bench_kevent(kq, NULL, 0, ev, NEVENTS, NULL) == NEVENTS);
    for (int i = 0; i < NEVENTS; i++) CHECK(ev[i].data == 5);

    CHECK(close(kq) == 0);
    for (int i = 0; i < NEVENTS; i++) CHECK(close(rfd[i]) == 0);
    CHECK(close(w) == 0);
    CHECK(unlink("abi_bench.data") == 0);
    printf("abi_bench: %d failures\n", failures);
    exit(failures);
}
