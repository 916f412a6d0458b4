// The random devices (dev/rnd.cpp): character major 52, minor 0 the
// random device, 1 the urandom device.  Opening either clones a file with
// its own operations and context.
#pragma once

#include <stdint.h>

#include "sys/conf.h"
#include "sys/file.h"
#include "sys/rnd.h"
#include "sys/rndio.h"

struct cprng_strong;

// An open file's context.
struct rnd_ctx {
    struct cprng_strong* rc_cprng;  // made on first need
    bool rc_hard;                   // the random device
};

extern "C" {
extern const struct cdevsw rnd_cdevsw;
extern const struct fileops rnd_fileops;

void rndattach(int count);
int rndopen(dev_t dev, int flags, int mode, struct lwp* l);
void krndsource_to_rndsource(krndsource_t* rs, rndsource_t* r);
void krs_setflags(krndsource_t* rs, uint32_t flags, uint32_t mask);
// The release-5.0 request codes; ENOTTY for any other.
int compat_50_rnd_ioctl(struct file* fp, unsigned long cmd, void* data);

// A context as rndopen makes it (the tests' way to a file without a
// descriptor table).
struct rnd_ctx* rnd_ctx_alloc(bool hard);
// Whether rndattach has run (for tests that start before the pseudo-devices
// attach).
bool rnd_attached(void);
}
