/* Preloaded into a peer tool that polls its capture with a zero timeout in
 * a loop until its own deadline: such a poll waits up to a millisecond for
 * something to become ready instead of returning at once, so the tool
 * sleeps in the host kernel where it spun through it (millions of calls
 * a run).  A frame that arrives ends the wait at once; what the tool sends,
 * when, and what it sees are unchanged but for that millisecond. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>

typedef int (*poll_fn)(struct pollfd*, nfds_t, int);

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static poll_fn real;
    if (!real) real = (poll_fn)dlsym(RTLD_NEXT, "poll");
    return real(fds, n, timeout == 0 ? 1 : timeout);
}
