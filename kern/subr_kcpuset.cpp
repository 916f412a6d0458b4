// CPU sets.  See sys/kcpuset.h.
#include "sys/kcpuset.h"

#include <machine/atomic.h>
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/pool.h"
#include "sys/systm.h"

// Represents CPU sets as arrays of 32-bit words, where CPU i is bit i % 32 of word i / 32. Sets
// created before kcpuset_sysinit live in a fixed reserve; that call moves them to pool objects and
// redirects their owners' pointers, and later sets come straight from the pool. A pool set carries
// a hidden header with a reference count and a link, which kcpuset_use, kcpuset_unuse and
// kcpuset_destroy reach from the public pointer. The plain set operations work word by word
// without locking, while the atomic variants update each word atomically but not the set as a
// whole.
size_t kc_bitsize = sizeof(kcpuset_t);
size_t kc_nfields = sizeof(kcpuset_t) / sizeof(uint32_t);
bool kc_initialised;

namespace {

pool_cache_t kc_cache;

// The early reserve: bits of sets created before kcpuset_sysinit, and the
// owners' pointers to rewrite then.
kcpuset_t kc_bits_early[KC_SAVE_NITEMS];
// Holds the address of each owner's pointer, not its value, so that variable must stay in place
// until kcpuset_sysinit writes through it.
kcpuset_t** kc_noted_early[KC_SAVE_NITEMS];
unsigned kc_last_idx;

inline kcpuset_impl* impl_of(kcpuset_t* kcp) {
    // Steps back from the bits to the enclosing header. This holds only for sets from
    // kcpuset_create_raw; entries of kc_bits_early are bare bits with no header in front.
    return reinterpret_cast<kcpuset_impl*>(reinterpret_cast<char*>(kcp) - offsetof(kcpuset_impl, kc_field));
}

}  // namespace

void kcpuset_sysinit(void) {
    kc_bitsize = sizeof(kcpuset_t);
    kc_nfields = sizeof(kcpuset_t) / sizeof(uint32_t);
    kc_cache = pool_cache_init(sizeof(kcpuset_impl), COHERENCY_UNIT, 0, 0, "kcpuset", nullptr, SPL_NONE, nullptr,
                               nullptr, nullptr);
    kcpuset_t* real[KC_SAVE_NITEMS];
    unsigned n = kc_last_idx;
    // The pool get may sleep, so all replacements are allocated before splhigh raises the
    // interrupt level.
    for (unsigned i = 0; i < n; i++) real[i] = kcpuset_create_raw(true);
    int s = splhigh();
    for (unsigned i = 0; i < n; i++) {
        kcpuset_copy(real[i], &kc_bits_early[i]);
        *kc_noted_early[i] = real[i];
    }
    // From here on kcpuset_create takes the pool path and no longer touches the reserve.
    kc_initialised = true;
    kc_last_idx = 0;
    splx(s);
}

void kcpuset_create(kcpuset_t** retkcp, bool zero) {
    if (kc_initialised) {
        *retkcp = kcpuset_create_raw(zero);
        return;
    }
    int s = splhigh();
    if (kc_last_idx >= KC_SAVE_NITEMS) {
        splx(s);
        panic("kcpuset(9): all early-use entries exhausted; increase KC_SAVE_NITEMS\n");
    }
    unsigned i = kc_last_idx++;
    kc_noted_early[i] = retkcp;
    kcpuset_zero(&kc_bits_early[i]);  // early sets always start empty
    splx(s);
    *retkcp = &kc_bits_early[i];
}

kcpuset_t* kcpuset_create_raw(bool zero) {
    auto* kc = static_cast<kcpuset_impl*>(pool_cache_get(kc_cache, PR_SLEEPOK));
    kc->kc_refcnt = 1;
    kc->kc_next = nullptr;
    // Without zero the bits are whatever the pool object held, so the caller must overwrite them
    // all, as kcpuset_clone does.
    if (zero) kcpuset_zero(&kc->kc_field);
    return &kc->kc_field;
}

void kcpuset_clone(kcpuset_t** retkcp, const kcpuset_t* src) {
    kcpuset_create(retkcp, false);
    kcpuset_copy(*retkcp, src);
}

void kcpuset_destroy(kcpuset_t* kcp) {
    kcpuset_impl* kc = impl_of(kcp);
    // Frees the whole kc_next chain without looking at reference counts. A set never put on a
    // deferred list has a null link, so only it is freed.
    do {
        // The link must be read before the object goes back to the pool.
        kcpuset_impl* next = kc->kc_next;
        pool_cache_put(kc_cache, kc);
        kc = next;
    } while (kc != nullptr);
}

void kcpuset_use(kcpuset_t* kcp) { atomic_inc_32(&impl_of(kcp)->kc_refcnt); }

void kcpuset_unuse(kcpuset_t* kcp, kcpuset_t** lst) {
    kcpuset_impl* kc = impl_of(kcp);
    if (kc->kc_refcnt == 0) panic("kcpuset_unuse: set %p has no references", kcp);
    // Only the caller that drops the last reference goes on to free or queue the set.
    if (atomic_dec_32_nv(&kc->kc_refcnt) != 0) return;
    if (lst == nullptr) {
        kcpuset_destroy(kcp);
        return;
    }
    // Defers the free by pushing the set on the front of the caller's list: releasing A, then B,
    // from an empty list leaves B linked to A. One kcpuset_destroy on the head later frees both.
    kc->kc_next = (*lst != nullptr) ? impl_of(*lst) : nullptr;
    *lst = kcp;
}

void kcpuset_export_u32(const kcpuset_t* kcp, uint32_t* words, size_t len) {
    // A longer buffer keeps its old contents past kc_bitsize; a shorter one gets only the leading
    // bytes.
    libkern::memcpy(words, kcp->bits, len < kc_bitsize ? len : kc_bitsize);
}

// Sets cross the user boundary as their raw bits; a length beyond the
// kernel's set would read or write past it.
int kcpuset_copyin(const void* ucp, kcpuset_t* kcp, size_t len) {
    if (len > kc_bitsize) return EINVAL;
    return copyin(ucp, kcp->bits, len);
}

int kcpuset_copyout(kcpuset_t* kcp, void* ucp, size_t len) {
    if (len > kc_bitsize) return EINVAL;
    return copyout(kcp->bits, ucp, len);
}

void kcpuset_zero(kcpuset_t* kcp) {
    for (size_t j = 0; j < kc_nfields; j++) kcp->bits[j] = 0;
}
void kcpuset_fill(kcpuset_t* kcp) {
    for (size_t j = 0; j < kc_nfields; j++) kcp->bits[j] = ~0u;
}
void kcpuset_copy(kcpuset_t* dkcp, const kcpuset_t* skcp) {
    for (size_t j = 0; j < kc_nfields; j++) dkcp->bits[j] = skcp->bits[j];
}

void kcpuset_set(kcpuset_t* kcp, unsigned int i) {
    if (i / 32 >= kc_nfields) panic("kcpuset_set: CPU %u out of range", i);
    // CPU 37 lands in word 1, bit 5.
    kcp->bits[i / 32] |= 1u << (i % 32);
}
void kcpuset_clear(kcpuset_t* kcp, unsigned int i) {
    if (i / 32 >= kc_nfields) panic("kcpuset_clear: CPU %u out of range", i);
    kcp->bits[i / 32] &= ~(1u << (i % 32));
}
bool kcpuset_isset(const kcpuset_t* kcp, unsigned int i) {
    // A query past the end answers false, whereas setting or clearing there panics.
    if (i / 32 >= kc_nfields) return false;
    return (kcp->bits[i / 32] >> (i % 32)) & 1;
}
bool kcpuset_isotherset(const kcpuset_t* kcp, unsigned int i) {
    for (size_t j = 0; j < kc_nfields; j++) {
        uint32_t w = kcp->bits[j];
        // Masks out CPU i itself, so only other members count; an i beyond the set matches no word
        // and masks nothing.
        if (j == i / 32) w &= ~(1u << (i % 32));
        if (w != 0) return true;
    }
    return false;
}
bool kcpuset_iszero(const kcpuset_t* kcp) {
    for (size_t j = 0; j < kc_nfields; j++)
        if (kcp->bits[j] != 0) return false;
    return true;
}
bool kcpuset_match(const kcpuset_t* a, const kcpuset_t* b) {
    for (size_t j = 0; j < kc_nfields; j++)
        if (a->bits[j] != b->bits[j]) return false;
    return true;
}
bool kcpuset_intersecting_p(const kcpuset_t* a, const kcpuset_t* b) {
    for (size_t j = 0; j < kc_nfields; j++)
        if (a->bits[j] & b->bits[j]) return true;
    return false;
}
unsigned int kcpuset_ffs(const kcpuset_t* kcp) {
    for (size_t j = 0; j < kc_nfields; j++)
        if (kcp->bits[j] != 0) return static_cast<unsigned>(32 * j) + __builtin_ffs(kcp->bits[j]);
    return 0;
}
unsigned int kcpuset_ffs_intersecting(const kcpuset_t* a, const kcpuset_t* b) {
    for (size_t j = 0; j < kc_nfields; j++) {
        uint32_t w = a->bits[j] & b->bits[j];
        if (w != 0) return static_cast<unsigned>(32 * j) + __builtin_ffs(w);
    }
    return 0;
}
void kcpuset_merge(kcpuset_t* dst, const kcpuset_t* src) {
    for (size_t j = 0; j < kc_nfields; j++) dst->bits[j] |= src->bits[j];
}
void kcpuset_intersect(kcpuset_t* dst, const kcpuset_t* src) {
    for (size_t j = 0; j < kc_nfields; j++) dst->bits[j] &= src->bits[j];
}
void kcpuset_remove(kcpuset_t* dst, const kcpuset_t* src) {
    for (size_t j = 0; j < kc_nfields; j++) dst->bits[j] &= ~src->bits[j];
}
unsigned int kcpuset_countset(const kcpuset_t* kcp) {
    unsigned n = 0;
    for (size_t j = 0; j < kc_nfields; j++) n += __builtin_popcount(kcp->bits[j]);
    return n;
}

void kcpuset_atomic_set(kcpuset_t* kcp, unsigned int i) {
    if (i / 32 >= kc_nfields) panic("kcpuset_atomic_set: CPU %u out of range", i);
    atomic_or_32(&kcp->bits[i / 32], 1u << (i % 32));
}
void kcpuset_atomic_clear(kcpuset_t* kcp, unsigned int i) {
    if (i / 32 >= kc_nfields) panic("kcpuset_atomic_clear: CPU %u out of range", i);
    atomic_and_32(&kcp->bits[i / 32], ~(1u << (i % 32)));
}
void kcpuset_atomicly_merge(kcpuset_t* dst, const kcpuset_t* src) {
    // An empty source word would change nothing, so the atomic operation is skipped.
    for (size_t j = 0; j < kc_nfields; j++)
        if (src->bits[j] != 0) atomic_or_32(&dst->bits[j], src->bits[j]);
}
void kcpuset_atomicly_intersect(kcpuset_t* dst, const kcpuset_t* src) {
    // No word may be skipped here, since an empty source word has to clear the destination's.
    for (size_t j = 0; j < kc_nfields; j++) atomic_and_32(&dst->bits[j], src->bits[j]);
}
void kcpuset_atomicly_remove(kcpuset_t* dst, const kcpuset_t* src) {
    for (size_t j = 0; j < kc_nfields; j++)
        if (src->bits[j] != 0) atomic_and_32(&dst->bits[j], ~src->bits[j]);
}
