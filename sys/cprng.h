// The strong generator (CTR_DRBG instances reseeded from the entropy pool
// through their sinks, kern/subr_cprng.cpp) and the fast per-CPU ChaCha8
// generator (kern/subr_cprng_fast.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CPRNG_INIT_ANY 0x1
#define CPRNG_REKEY_ANY 0x2
#define CPRNG_USE_CV 0x4
#define CPRNG_HARD 0x8

#define CPRNG_MAX_LEN 0x80000

struct cprng_strong;
typedef struct cprng_strong cprng_strong_t;
struct knote;
struct lwp;
struct sysctlnode;

extern "C" {
extern cprng_strong_t* kern_cprng;

// The DRBG constants, and the kern.urandom and kern.arandom nodes.
void cprng_init(void);
// Their handlers (sys/sysctl.h signature): urandom answers an int from
// the "sysctl" instance, made on first use (EIO if it gives fewer than 4
// bytes); arandom fills the caller's length, at most 256 (E2BIG beyond),
// from the fast generator.
int sysctl_kern_urnd(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
                     size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_kern_arnd(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
                     size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
// May sleep.
cprng_strong_t* cprng_strong_create(const char* name, int ipl, int flags);
// Bytes produced, at most CPRNG_MAX_LEN; 0 when it would have to wait and
// may not (flags & 4: the non-blocking bit of a file) or the wait was
// interrupted.
size_t cprng_strong(cprng_strong_t* c, void* buf, size_t bytes, int flags);
void cprng_strong_destroy(cprng_strong_t* c);
// The asked-for read events (POLLIN, POLLRDNORM) once seeded; until then
// 0, with the caller recorded for selection.
int cprng_strong_poll(cprng_strong_t* c, int events);
// A read filter, ready with data CPRNG_MAX_LEN once seeded; any other
// filter EINVAL.
int cprng_strong_kqfilter(cprng_strong_t* c, struct knote* kn);

void cprng_fast_init(void);
// Nonzero once cprng_fast_init has run (in-kernel tests run before it).
int cprng_fast_ready(void);
uint32_t cprng_fast32(void);
uint64_t cprng_fast64(void);
size_t cprng_fast(void* buf, size_t len);
}
