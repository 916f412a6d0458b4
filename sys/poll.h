// Readiness bits of poll and of the device switches' poll entries.
#pragma once

#include <stdint.h>

typedef uint64_t dev_t;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM POLLOUT
#define POLLRDBAND 0x0080
#define POLLWRBAND 0x0100

struct lwp;

// The user record (8 bytes on the board).
struct pollfd {
    int fd;
    short events;
    short revents;
};
#if defined(__arm__)
static_assert(sizeof(struct pollfd) == 8, "pollfd is 8 bytes");
#endif

// poll's timeout: no limit.
#define INFTIM (-1)

extern "C" {
// The poll entry of a device that is always ready: the asked-for read,
// write and normal-read bits.
int seltrue(dev_t dev, int events, struct lwp* l);
}
