// Polling of devices.

#include "sys/poll.h"

extern "C" int seltrue(dev_t, int events, struct lwp*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }
