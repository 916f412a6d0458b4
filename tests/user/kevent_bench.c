// kevent returning one queued event, timed from outside: a queue holds one
// level-triggered read knote on a file of the current directory with
// unread data, so every call finds it queued and reports it at once; each
// pass's SWI is at kevent_bench_swi and it is back at kevent_bench_done
// (tools/bench-kernel.sh profiles from the one to the other).

#include "fs_user.h"
#include "ipc_user.h"

// The same call with its SWI at a known place.
int kevent_bench_pass(int fd, const struct kevent* changes, size_t nchanges, struct kevent* events, size_t nevents,
                      const struct timespec* timeout);

__asm(".text\n"
      ".global kevent_bench_pass\n"
      ".global kevent_bench_swi\n"
      ".global kevent_bench_done\n"
      ".balign 4\n"
      "kevent_bench_pass:\n"
      "kevent_bench_swi:\n"
      "  swi 435\n"
      "kevent_bench_done:\n"
      "  mov pc, lr\n");

int main(void) {
    const int w = open("kevent_bench.data", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(w >= 0);
    CHECK(write(w, "ready", 5) == 5);
    const int r = open("kevent_bench.data", O_RDONLY);
    const int kq = kqueue();
    CHECK(r >= 0 && kq >= 0);
    const struct kevent add = {(uint32_t)r, 0 /* read */, 0x1 /* add */, 0, 0, 0, 0};
    CHECK(__kevent50(kq, &add, 1, NULL, 0, NULL) == 0);
    struct kevent ev;
    for (int i = 0; i < 50; i++) CHECK(kevent_bench_pass(kq, NULL, 0, &ev, 1, NULL) == 1);
    CHECK(ev.ident == (uint32_t)r && ev.data == 5);
    CHECK(close(kq) == 0 && close(r) == 0 && close(w) == 0);
    CHECK(unlink("kevent_bench.data") == 0);
    exit(failures);
}
