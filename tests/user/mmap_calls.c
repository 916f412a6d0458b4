// The memory-mapping calls from a program: anonymous mappings placed and
// changed, the range test's errors, msync and madvise flags, mremap in
// place and the break's refusals.  The program touches none of the memory
// it maps: its pages would need the fault handler to come in.

#include "sorvik_user.h"

// A call expected to fail with err: -1 and errno.
#define FAILS(call, err)                                                               \
    do {                                                                               \
        errno = 0;                                                                     \
        long r_ = (long)(call);                                                        \
        if (!(r_ == -1 && errno == (err))) {                                           \
            printf("check failed: %s gave %ld errno %d (line %d)\n", #call, r_, errno, \
                   __LINE__);                                                          \
            failures++;                                                                \
        }                                                                              \
    } while (0)

#define PG 4096u
#define ANON (MAP_ANON | MAP_PRIVATE)
// Where a mapping goes without an address: a gigabyte above the data start
// (page aligned: the linker script's data_start).
extern char data_start[];
#define DEFAULT_AT ((uintptr_t)data_start + 0x40000000u)

static void* map(void* addr, size_t len, int prot, int flags, int fd) {
    return mmap(addr, len, prot, flags, fd, 0, 0);
}

static void check_mmap(void) {
    char* a = map(NULL, 2 * PG, PROT_READ | PROT_WRITE, ANON, -1);
    CHECK((uintptr_t)a == DEFAULT_AT);
    CHECK(mprotect(a, 2 * PG, PROT_READ) == 0);
    CHECK(minherit(a, PG, MAP_INHERIT_NONE) == 0);
    CHECK(madvise(a, 2 * PG, MADV_RANDOM) == 0);
    FAILS(madvise(a, PG, MADV_SPACEAVAIL), EINVAL);
    FAILS(__msync13(a, PG, MS_ASYNC | MS_SYNC), EINVAL);
    FAILS(__msync13(a, PG, 0), EINVAL);
    // Length 0 maps nothing and gives the address back.
    CHECK(map((void*)0x20000000, 0, PROT_READ, ANON | MAP_FIXED, -1) == (void*)0x20000000);
    FAILS(map((void*)0x20000123, PG, PROT_READ, ANON | MAP_FIXED, -1), EINVAL);
    FAILS(map((void*)0, PG, PROT_READ, ANON | MAP_FIXED, -1), EINVAL);
    FAILS(map((void*)(0xeffff000u - PG), 2 * PG, PROT_READ, ANON | MAP_FIXED, -1), EFBIG);
    FAILS(map((void*)0xfffff000u, 2 * PG, PROT_READ, ANON | MAP_FIXED, -1), EOVERFLOW);
    FAILS(map(NULL, PG, PROT_READ, MAP_ANON | MAP_SHARED | MAP_PRIVATE, -1), EINVAL);
    FAILS(map(NULL, PG, PROT_READ, ANON, 0), EINVAL);
    FAILS(map(NULL, PG, PROT_READ, MAP_PRIVATE, 5), EBADF);
    // A length the address space cannot hold is no small mapping.
    FAILS(map(NULL, 0xffffffffu, PROT_READ, ANON, -1), ENOMEM);
    FAILS(map(NULL, 0xfffff001u, PROT_READ, ANON, -1), ENOMEM);

    // In place: the space after the mapping is free.
    CHECK(mremap(a, 2 * PG, NULL, 4 * PG, 0) == a);
    CHECK(mremap(a, 4 * PG, NULL, PG, 0) == a);
    FAILS(mremap(a, PG, NULL, 2 * PG, 0x4), EINVAL);
    CHECK(munmap(a, PG) == 0);
    CHECK(munmap(a, PG) == 0);  // a hole is no error
    FAILS(mlock(a, PG), ENOMEM);
}

static void check_ranges(void) {
    void* const page0 = (void*)0x800;
    void* const kernel = (void*)0xf0000000u;
    FAILS(munmap(page0, PG), EINVAL);
    FAILS(munmap(kernel, PG), EINVAL);
    FAILS(mprotect(kernel, PG, PROT_READ), EINVAL);
    FAILS(mprotect((void*)0xfffff000u, 2 * PG, PROT_READ), EINVAL);
    FAILS(madvise(page0, PG, MADV_NORMAL), EINVAL);
    FAILS(mlock(kernel, PG), EINVAL);
    FAILS(munlock(page0, PG), EINVAL);
    FAILS(minherit(kernel, PG, MAP_INHERIT_COPY), EINVAL);
    FAILS(__msync13(kernel, PG, MS_SYNC), EINVAL);
    FAILS(mincore((void*)0x1010, PG, (char*)0), EINVAL);
    FAILS(mlockall(0), EINVAL);
    FAILS(mlockall(4), EINVAL);
}

static void check_break(void) {
    FAILS(obreak((char*)0), ENOMEM);
    // The data limit (128 MB) from the data start.
    FAILS(obreak((char*)0x10000000), ENOMEM);
    FAILS(sbrk(PG), ENOSYS);
    FAILS(sstk(PG), ENOSYS);
    FAILS(ovadvise(0), EINVAL);
}

// The vm records as a program reads them: 64-bit counters, and a short
// buffer filled with the record's first bytes.
static void check_vm_sysctl(void) {
    int maxaddress[2] = {2, 15};
    int v = 0;
    size_t len = sizeof v;
    CHECK(__sysctl(maxaddress, 2, &v, &len, NULL, 0) == 0 && len == 4 && (uint32_t)v == 0xeffff000u);
    int uvmexp2[2] = {2, 5};
    int64_t rec[77 + 1];
    rec[77] = 0x5a5a;
    len = sizeof rec;
    CHECK(__sysctl(uvmexp2, 2, rec, &len, NULL, 0) == 0 && len == 616);
    CHECK(rec[0] == 4096 && rec[1] == 4095 && rec[2] == 12 && rec[77] == 0x5a5a);
    CHECK(rec[3] > rec[4] && rec[4] > 0);  // more pages than free ones
    int64_t part[14];
    part[13] = 77;
    len = 100;
    CHECK(__sysctl(uvmexp2, 2, part, &len, NULL, 0) == 0 && len == 100 && part[0] == 4096);
    CHECK(part[13] == 77);
}

int main(void) {
    check_vm_sysctl();
    check_mmap();
    check_ranges();
    check_break();
    printf("%d check(s) failed\n", failures);
    return failures;
}
