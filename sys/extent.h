// Extent maps: a numeric range [start, end] managed as a sorted list of
// allocated regions.
//
// An extent created with caller storage carries its own supply of region
// descriptors, so it works before the pools do and allocates nothing later.
//
// Locking: ex_lock (a spin mutex at SPL_VM) guards the region list, the
// fixed descriptor list and ex_flags.  Waits drop it through ex_cv.
#pragma once

#include <stddef.h>

#include "sys/condvar.h"
#include "sys/mutex.h"

struct ex_region {
    struct {
        struct ex_region* le_next;
        struct ex_region** le_prev;
    } er_link;
    unsigned long er_start;
    unsigned long er_end;  // inclusive
    int er_flags;
};

#define ER_ALLOC 0x01  // the descriptor came from the pool

struct extent {
    const char* ex_name;
    kmutex_t ex_lock;
    kcondvar_t ex_cv;  // "extent": broadcast when a region or descriptor is freed
    struct {
        struct ex_region* lh_first;
    } ex_regions;
    unsigned long ex_start;
    unsigned long ex_end;  // inclusive
    int ex_flags;
};

// The head of caller storage; region descriptors follow it in whole slots.
struct extent_fixed {
    struct extent fex_extent;
    struct {
        struct ex_region* lh_first;
    } fex_freelist;
    void* fex_storage;
    size_t fex_storagesize;
};

#define EXTENT_FIXED_HDRSIZE ((sizeof(struct extent_fixed) + 7) & ~(size_t)7)
#define EXTENT_FIXED_SLOTSIZE ((sizeof(struct ex_region) + 7) & ~(size_t)7)
// Caller storage holding n descriptors.
#define EXTENT_FIXED_STORAGE_SIZE(n) (EXTENT_FIXED_HDRSIZE + (n) * EXTENT_FIXED_SLOTSIZE)

// ex_flags
#define EXS_FIXED 0x01
#define EXS_NOMERGE 0x02
#define EXS_WANTED 0x08

// Flags of the operations.
#define EX_SLEEPOK 0x01
#define EX_FIRSTFIT 0x02
#define EX_INTR 0x04
#define EX_NOMERGE 0x08
#define EX_POOLOK 0x10
#define EX_WAITROOM 0x20
#define EX_ZEROBOUND 0x40

#define EX_NOALIGN 1
#define EX_NOBOUNDARY 0

extern "C" {
void extent_init(void);
// NULL when the structure cannot be allocated.
struct extent* extent_create(const char* name, unsigned long start, unsigned long end, void* storage,
                             size_t storagesize, int flags);
void extent_destroy(struct extent* ex);
// 0, EINVAL, ENOMEM, EAGAIN or the error of an interrupted wait.
[[nodiscard]] int extent_alloc_region(struct extent* ex, unsigned long start, unsigned long size, int flags);
[[nodiscard]] int extent_alloc_subregion1(struct extent* ex, unsigned long substart, unsigned long subend,
                                          unsigned long size, unsigned long alignment, unsigned long skew,
                                          unsigned long boundary, int flags, unsigned long* result);
[[nodiscard]] int extent_alloc_subregion(struct extent* ex, unsigned long substart, unsigned long subend,
                                         unsigned long size, unsigned long alignment, unsigned long boundary,
                                         int flags, unsigned long* result);
[[nodiscard]] int extent_alloc(struct extent* ex, unsigned long size, unsigned long alignment,
                               unsigned long boundary, int flags, unsigned long* result);
[[nodiscard]] int extent_alloc1(struct extent* ex, unsigned long size, unsigned long alignment, unsigned long skew,
                                unsigned long boundary, int flags, unsigned long* result);
// 0 or ENOMEM; a range that is not within one region panics.
int extent_free(struct extent* ex, unsigned long start, unsigned long size, int flags);
void extent_print(struct extent* ex);
}
