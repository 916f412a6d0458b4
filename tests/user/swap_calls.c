// swapctl from user space, run as the superuser.
//   swap_calls table BIG SMALL   the commands' table over two swap block
//                                devices (SMALL: 8 pages), both left on
//   swap_calls miniroot 0|1      swap on the root device: on and off, or
//                                (1) refused as smaller than the root
//   swap_calls refuse PATH       PATH (a file with a hole) is refused
//   swap_calls user BIG SMALL    as an ordinary user: nothing but reading
//   swap_calls tableoff BIG SMALL  both turned off
//   swap_calls dirty DEV MIB [off]
//                                DEV enabled ("-": already), MIB MiB of
//                                anonymous memory written with a seeded
//                                pattern and read back; with "off", DEV is
//                                turned off over the first 4 MiB kept, which
//                                must read back again.
//   swap_calls exhaust DEV MIB   DEV enabled; two children each write MIB
//                                MiB of anonymous memory and read it back,
//                                together more than memory and swap: at
//                                least one is killed, any other finds its
//                                data whole; DEV off again once both are
//                                gone (no slot left without an owner).

#include "sorvik_user.h"

int swapctl(int cmd, void* arg, int misc);
int __nanosleep50(const struct timespec* rqt, struct timespec* rmt);


#ifndef MAP_FAILED
#define MAP_FAILED ((void*)-1)
#endif

#define SWAP_ON 1
#define SWAP_OFF 2
#define SWAP_NSWAP 3
#define SWAP_STATS13 4
#define SWAP_CTL 5
#define SWAP_STATS50 6
#define SWAP_DUMPDEV 7
#define SWAP_GETDUMPDEV 8
#define SWAP_DUMPOFF 9
#define SWAP_STATS 10
#define SWF_INUSE 1
#define SWF_ENABLE 2

struct swapent {
    uint64_t se_dev;
    int32_t se_flags, se_nblks, se_inuse, se_priority;
    char se_path[1032];
};
struct swapent50 {
    uint32_t se_dev;
    int32_t se_flags, se_nblks, se_inuse, se_priority;
    char se_path[1028];
};
struct swapent13 {
    uint32_t se_dev;
    int32_t se_flags, se_nblks, se_inuse, se_priority;
};
_Static_assert(sizeof(struct swapent) == 1056, "swapent");
_Static_assert(sizeof(struct swapent50) == 1048, "swapent50");
_Static_assert(sizeof(struct swapent13) == 20, "swapent13");

static struct swapent se[3];
static struct swapent50 se50[3];
static struct swapent13 se13[3];

static int streq(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

struct row {
    const char* what;
    int cmd;
    const char* path;  // "BIG", "SMALL" or a path
    int misc;
    int result;  // value, or -1 with errno err
    int err;
};

static const char* big;
static const char* small;

static void* arg_of(const char* p) {
    if (p == NULL) return NULL;
    if (streq(p, "BIG")) return (void*)big;
    if (streq(p, "SMALL")) return (void*)small;
    return (void*)p;
}

static void run_rows(const struct row* rows, int n) {
    for (int i = 0; i < n; i++) {
        const struct row* r = &rows[i];
        void* arg = r->cmd == SWAP_STATS ? (void*)se : arg_of(r->path);
        errno = 0;
        const int got = swapctl(r->cmd, arg, r->misc);
        const int ok = got == r->result && (r->result != -1 || errno == r->err);
        if (!ok) {
            printf("row %s: swapctl(%d) = %d errno %d, expected %d errno %d\n", r->what, r->cmd, got, errno,
                   r->result, r->err);
            failures++;
        }
    }
}

static int table(void) {
    static const struct row first[] = {
        {"none yet", SWAP_NSWAP, NULL, 0, 0, 0},
        {"enable", SWAP_ON, "BIG", 0, 0, 0},
        {"enable twice", SWAP_ON, "BIG", 0, -1, EBUSY},
        {"priority of no area", SWAP_CTL, "SMALL", 3, -1, ENOENT},
        {"disable no area", SWAP_OFF, "SMALL", 0, -1, ENXIO},
        {"no such path", SWAP_ON, "/no/such/swap", 0, -1, ENOENT},
        {"unknown command", 42, "BIG", 0, -1, EINVAL},
        {"stats, misc -1", SWAP_STATS, NULL, -1, -1, EINVAL},
        {"stats, misc 0", SWAP_STATS, NULL, 0, 0, 0},
    };
    run_rows(first, sizeof first / sizeof first[0]);
    CHECK(swapctl(SWAP_ON, (void*)small, 1) == 0);
    CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 2);

    CHECK(swapctl(SWAP_STATS, se, 5) == 2);
    CHECK(streq(se[0].se_path, big) && se[0].se_priority == 0);
    CHECK(streq(se[1].se_path, small) && se[1].se_priority == 1 && se[1].se_nblks == 64);
    CHECK(se[1].se_flags == (SWF_INUSE | SWF_ENABLE) && se[1].se_inuse == 0);
    CHECK(se[0].se_dev != se[1].se_dev);
    CHECK(swapctl(SWAP_STATS50, se50, 5) == 2);
    CHECK(se50[1].se_dev == (uint32_t)se[1].se_dev && streq(se50[1].se_path, small) && se50[1].se_nblks == 64);
    CHECK(swapctl(SWAP_STATS13, se13, 1) == 1);
    CHECK(se13[0].se_dev == (uint32_t)se[0].se_dev && se13[0].se_nblks == se[0].se_nblks);

    // A new priority moves the area behind the other.
    CHECK(swapctl(SWAP_CTL, (void*)big, 5) == 0);
    CHECK(swapctl(SWAP_STATS, se, 5) == 2);
    CHECK(streq(se[0].se_path, small) && streq(se[1].se_path, big) && se[1].se_priority == 5);

    // The crash-dump device.
    uint64_t dump = 0, saved = 0;
    CHECK(swapctl(SWAP_GETDUMPDEV, &saved, 0) == 0);
    CHECK(swapctl(SWAP_DUMPDEV, (void*)small, 0) == 0);
    CHECK(swapctl(SWAP_GETDUMPDEV, &dump, 0) == 0 && dump == se[0].se_dev);
    errno = 0;
    CHECK(swapctl(SWAP_DUMPDEV, "/", 0) == -1 && errno == ENOTBLK);
    CHECK(swapctl(SWAP_DUMPOFF, NULL, 0) == 0);
    CHECK(swapctl(SWAP_GETDUMPDEV, &dump, 0) == 0 && dump == ~(uint64_t)0);
    errno = 0;
    CHECK(swapctl(SWAP_GETDUMPDEV, (void*)8, 0) == -1 && errno == EFAULT);
    printf("dump device was %x:%x\n", (unsigned)(saved >> 32), (unsigned)saved);

    return failures;
}

// As an ordinary user, over the two areas table left: reading only.
static int unprivileged(void) {
    errno = 0;
    CHECK(swapctl(SWAP_ON, (void*)big, 0) == -1 && errno == EPERM);
    errno = 0;
    CHECK(swapctl(SWAP_OFF, (void*)small, 0) == -1 && errno == EPERM);
    errno = 0;
    CHECK(swapctl(SWAP_CTL, (void*)small, 9) == -1 && errno == EPERM);
    errno = 0;
    CHECK(swapctl(SWAP_DUMPOFF, NULL, 0) == -1 && errno == EPERM);
    CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 2);
    CHECK(swapctl(SWAP_STATS, se, 5) == 2);
    uint64_t dump = 0;
    CHECK(swapctl(SWAP_GETDUMPDEV, &dump, 0) == 0);
    return failures;
}

// Both areas off again.
static int table_off(void) {

    static const struct row last[] = {
        {"disable", SWAP_OFF, "SMALL", 0, 0, 0},
        {"disable again", SWAP_OFF, "SMALL", 0, -1, ENXIO},
        {"disable the other", SWAP_OFF, "BIG", 0, 0, 0},
        {"none left", SWAP_NSWAP, NULL, 0, 0, 0},
        {"stats of none", SWAP_STATS, NULL, 5, 0, 0},
    };
    run_rows(last, sizeof last / sizeof last[0]);
    return failures;
}

static uint32_t word_at(uint32_t seed, uint32_t index) {
    uint32_t x = seed ^ (index * 0x9e3779b9u);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

static int dirty(const char* dev, uint32_t mib, int off) {
    const uint32_t seed = 0x5eed0000u + mib;
    if (!streq(dev, "-") && swapctl(SWAP_ON, (void*)dev, 0) != 0) {
        printf("swapctl(SWAP_ON, %s): errno %d\n", dev, errno);
        return failures + 1;
    }
    const size_t bytes = (size_t)mib << 20;
    uint32_t* a = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    CHECK(a != MAP_FAILED);
    if (a == MAP_FAILED) return failures;
    const uint32_t words = (uint32_t)(bytes / 4);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; i++) {
        a[i] = word_at(seed, i);
        sum += a[i] * (i | 1);
    }
    uint32_t again = 0, bad_pages = 0;
    for (uint32_t i = 0; i < words; i++) {
        again += a[i] * (i | 1);
        if (a[i] != word_at(seed, i) && (i % 1024 == 0 || a[i - 1] == word_at(seed, i - 1))) bad_pages++;
    }
    CHECK(again == sum);
    CHECK(bad_pages == 0);
    CHECK(swapctl(SWAP_STATS, se, 1) == 1);
    printf("%u MiB written and read back, checksum %08x; %d blocks of swap in use\n", (unsigned)mib, (unsigned)sum,
           (int)se[0].se_inuse);
    // Most of it cannot have stayed in memory.
    CHECK(se[0].se_inuse * 512u > bytes / 4);
    if (!off) return failures;

    // Only the first 4 MiB stay, much of it in swap: turning swap off
    // brings it back.
    const size_t keep = 4u << 20;
    CHECK(munmap((char*)a + keep, bytes - keep) == 0);
    CHECK(swapctl(SWAP_STATS, se, 1) == 1);
    const int inuse = se[0].se_inuse;
    CHECK(swapctl(SWAP_OFF, (void*)(streq(dev, "-") ? se[0].se_path : dev), 0) == 0);
    CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 0);
    uint32_t kept_bad = 0;
    for (uint32_t i = 0; i < keep / 4; i++)
        if (a[i] != word_at(seed, i)) kept_bad++;
    CHECK(kept_bad == 0);
    printf("swap off with %d blocks in use; the 4 MiB kept read back\n", (int)inuse);
    return failures;
}

// One child's part: its memory written and checked, exit 0 when whole.
static void fill_and_check(uint32_t seed, uint32_t mib) {
    const size_t bytes = (size_t)mib << 20;
    uint32_t* a = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    if (a == MAP_FAILED) raw_exit(2);
    const uint32_t words = (uint32_t)(bytes / 4);
    for (uint32_t i = 0; i < words; i++) a[i] = word_at(seed, i);
    // Held a while, so that both children's memory is wanted at once.
    struct timespec t = {.tv_sec = 0, .tv_nsec = 300000000};
    __nanosleep50(&t, NULL);
    for (uint32_t i = 0; i < words; i++)
        if (a[i] != word_at(seed, i)) raw_exit(3);
    raw_exit(0);
}

static int exhaust(const char* dev, uint32_t mib) {
    if (swapctl(SWAP_ON, (void*)dev, 0) != 0) {
        printf("swapctl(SWAP_ON, %s): errno %d\n", dev, errno);
        return failures + 1;
    }
    CHECK(swapctl(SWAP_STATS, se, 1) == 1);
    const int inuse0 = se[0].se_inuse;
    int pids[2];
    for (int k = 0; k < 2; k++) {
        pids[k] = fork();
        if (pids[k] == 0) fill_and_check(0x5eed1000u + (uint32_t)k, mib);
        CHECK(pids[k] > 0);
    }
    int killed = 0, whole = 0;
    for (int k = 0; k < 2; k++) {
        int status = -1;
        CHECK(pids[k] > 0 && __wait450(pids[k], &status, 0, NULL) == pids[k]);
        const int sig = status & 0x7f, code = (status >> 8) & 0xff;
        printf("exhaust: child %d status 0x%x\n", k, (unsigned)status);
        if (sig == SIGKILL)
            killed++;
        else if (sig == 0 && code == 0)
            whole++;
        else
            CHECK(!"a child ended other than killed or with its data whole");
    }
    CHECK(killed >= 1);
    CHECK(swapctl(SWAP_STATS, se, 1) == 1);
    // What is still in use is this process's own pages, paged out under
    // the pressure: swap off brings them back, and would refuse (EBUSY)
    // over a slot nobody owns.
    printf("exhaust: %d killed, %d whole; %d blocks of swap in use before, %d after\n", killed, whole, inuse0,
           (int)se[0].se_inuse);
    CHECK(swapctl(SWAP_OFF, (void*)dev, 0) == 0);
    CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 0);
    return failures;
}

int main(int argc, char** argv) {
    if (argc >= 4 && streq(argv[1], "table")) {
        big = argv[2];
        small = argv[3];
        return table();
    }
    if (argc >= 3 && streq(argv[1], "refuse")) {
        errno = 0;
        CHECK(swapctl(SWAP_ON, argv[2], 0) == -1 && errno == EINVAL);
        CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 0);
        return failures;
    }
    if (argc >= 3 && streq(argv[1], "miniroot")) {
        // The root device: refused when the root does not fit, else on
        // and off again.
        const int err = argv[2][0] - '0';
        errno = 0;
        const int r = swapctl(SWAP_ON, NULL, 0);
        if (err != 0) {
            CHECK(r == -1 && errno == EINVAL);
            CHECK(swapctl(SWAP_NSWAP, NULL, 0) == 0);
            return failures;
        }
        CHECK(r == 0);
        CHECK(swapctl(SWAP_STATS, se, 1) == 1 && streq(se[0].se_path, "miniroot"));
        CHECK(swapctl(SWAP_OFF, NULL, 0) == 0);
        return failures;
    }
    if (argc >= 4 && streq(argv[1], "user")) {
        big = argv[2];
        small = argv[3];
        return unprivileged();
    }
    if (argc >= 4 && streq(argv[1], "tableoff")) {
        big = argv[2];
        small = argv[3];
        return table_off();
    }
    if (argc >= 4 && streq(argv[1], "dirty")) {
        uint32_t mib = 0;
        for (const char* p = argv[3]; *p; p++) mib = mib * 10 + (uint32_t)(*p - '0');
        return dirty(argv[2], mib, argc >= 5 && streq(argv[4], "off"));
    }
    if (argc >= 4 && streq(argv[1], "exhaust")) {
        uint32_t mib = 0;
        for (const char* p = argv[3]; *p; p++) mib = mib * 10 + (uint32_t)(*p - '0');
        return exhaust(argv[2], mib);
    }
    printf("usage: swap_calls table BIG SMALL | dirty DEV MIB [off] | exhaust DEV MIB\n");
    return 1;
}
