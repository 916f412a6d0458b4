// CPU sets: one bit per CPU index, in reference-counted objects.
//
// A kcpuset_t pointer points at the bits; the header (reference count and
// destruction link) lies just before them.  Sets created before
// kcpuset_sysinit come from a small static reserve and are moved into real
// sets by it, through the owner's pointer noted at creation.
//
// The plain operations need the caller's lock or a set no other CPU
// changes; the atomic forms change each word with one atomic operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kcpuset {
    uint32_t bits[1];
};
typedef struct kcpuset kcpuset_t;

struct kcpuset_impl {
    uint32_t kc_refcnt;
    struct kcpuset_impl* kc_next;  // chain of sets to destroy together
    kcpuset_t kc_field;
};

#define KC_SAVE_NITEMS 8

extern size_t kc_bitsize;  // bytes of bits per set
extern size_t kc_nfields;  // 32-bit words per set
extern bool kc_initialised;

struct cpu_info;

extern "C" {
void kcpuset_sysinit(void);
void kcpuset_create(kcpuset_t** retkcp, bool zero);
kcpuset_t* kcpuset_create_raw(bool zero);
void kcpuset_clone(kcpuset_t** retkcp, const kcpuset_t* src);
void kcpuset_destroy(kcpuset_t* kcp);
void kcpuset_use(kcpuset_t* kcp);
void kcpuset_unuse(kcpuset_t* kcp, kcpuset_t** lst);

void kcpuset_export_u32(const kcpuset_t* kcp, uint32_t* words, size_t len);
// len bytes of a set from or to user space: 0, EINVAL when len exceeds
// kc_bitsize, or the copy's error.
int kcpuset_copyin(const void* ucp, kcpuset_t* kcp, size_t len);
int kcpuset_copyout(kcpuset_t* kcp, void* ucp, size_t len);

void kcpuset_zero(kcpuset_t* kcp);
void kcpuset_fill(kcpuset_t* kcp);
void kcpuset_copy(kcpuset_t* dkcp, const kcpuset_t* skcp);
void kcpuset_set(kcpuset_t* kcp, unsigned int i);
void kcpuset_clear(kcpuset_t* kcp, unsigned int i);
bool kcpuset_isset(const kcpuset_t* kcp, unsigned int i);
bool kcpuset_isotherset(const kcpuset_t* kcp, unsigned int i);
bool kcpuset_iszero(const kcpuset_t* kcp);
bool kcpuset_match(const kcpuset_t* a, const kcpuset_t* b);
bool kcpuset_intersecting_p(const kcpuset_t* a, const kcpuset_t* b);
unsigned int kcpuset_ffs(const kcpuset_t* kcp);
unsigned int kcpuset_ffs_intersecting(const kcpuset_t* a, const kcpuset_t* b);
void kcpuset_merge(kcpuset_t* dst, const kcpuset_t* src);
void kcpuset_intersect(kcpuset_t* dst, const kcpuset_t* src);
void kcpuset_remove(kcpuset_t* dst, const kcpuset_t* src);
unsigned int kcpuset_countset(const kcpuset_t* kcp);

void kcpuset_atomic_set(kcpuset_t* kcp, unsigned int i);
void kcpuset_atomic_clear(kcpuset_t* kcp, unsigned int i);
void kcpuset_atomicly_merge(kcpuset_t* dst, const kcpuset_t* src);
void kcpuset_atomicly_intersect(kcpuset_t* dst, const kcpuset_t* src);
void kcpuset_atomicly_remove(kcpuset_t* dst, const kcpuset_t* src);
}
