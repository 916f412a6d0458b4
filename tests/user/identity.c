// The identity calls, uuidgen and profil from a program running as an
// ordinary user: ids in both result registers, set-id calls that change
// nothing or are refused, groups, the login name, and identifiers read
// back field by field.

#include "sorvik_user.h"

// The fields add up to 16 bytes with no padding, so uuidgen can fill an array of these directly;
// keep their order and widths.
struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

int getuid_with_euid(void);
int getppid(void);
int geteuid(void);
int getegid(void);
int getpgrp(void);
int getpgid(int pid);
int getsid(int pid);
int setpgid(int pid, int pgid);
int setuid(uint32_t uid);
int seteuid(uint32_t euid);
int setreuid(uint32_t ruid, uint32_t euid);
int setgid(uint32_t gid);
int setegid(uint32_t egid);
int getgroups(int n, uint32_t* groups);
int setgroups(int n, const uint32_t* groups);
int issetugid(void);
int __getlogin(char* buf, size_t len);
int __setlogin(const char* name);
int uuidgen(struct uuid* store, int count);
int profil(char* samples, size_t size, unsigned long offset, unsigned int scale);

// A call by number with no arguments: both result registers and the carry.
struct pair {
    uint32_t r0, r1, carry;
};
// The number is pasted into the instruction text, so it must be a literal, not a variable. r1
// starts as 0x5a5a5a5a so that a call which leaves it alone can't pass for one returning a second
// value. The status register is read right after the trap, before other code can change the flags;
// bit 29 is the carry, which marks a failed call.
#define PAIR_CALL(num)                                                    \
    ({                                                                    \
        register uint32_t r0_ __asm("r0") = 0;                            \
        register uint32_t r1_ __asm("r1") = 0x5a5a5a5a;                   \
        uint32_t psr_;                                                    \
        __asm volatile("swi " #num "\n\tmrs %2, cpsr"                     \
                       : "+r"(r0_), "+r"(r1_), "=r"(psr_)                 \
                       :                                                  \
                       : "r2", "r3", "r12", "lr", "memory", "cc");        \
        (struct pair){r0_, r1_, (psr_ >> 29) & 1};                        \
    })

// Each paired call returns one id in r0 and its partner in r1: process and parent, real and
// effective user, real and effective group. The partner is compared with what the separate call
// reports.
static void check_ids(void) {
    struct pair pid = PAIR_CALL(20);
    CHECK(pid.carry == 0 && (int)pid.r0 > 0);
    CHECK(pid.r1 == (uint32_t)getppid());
    struct pair uid = PAIR_CALL(24);
    CHECK(uid.carry == 0);
    CHECK(uid.r1 == (uint32_t)geteuid());
    struct pair gid = PAIR_CALL(47);
    CHECK(gid.carry == 0);
    CHECK(gid.r1 == (uint32_t)getegid());
    CHECK(uid.r0 != 0);  // an ordinary user

    const int pg = getpgrp();
    CHECK(getpgid(0) == pg);
    CHECK(getpgid((int)pid.r0) == pg);
    CHECK(getsid(0) >= 0);
    // Cleared before each expected failure, so an error left by an earlier call can't satisfy the
    // comparison. The lookups rely on no process having id 99999.
    errno = 0;
    CHECK(getpgid(99999) == -1 && errno == ESRCH);
    errno = 0;
    CHECK(getsid(99999) == -1 && errno == ESRCH);
    errno = 0;
    CHECK(setpgid(0, -1) == -1 && errno == EINVAL);
}

// One number serves as both user and group id, so the account must have the two equal, and must
// not hold me + 1 in either role.
static void check_setid(uint32_t me) {
    // To the ids already held: nothing changes, nothing is asked, no taint.
    CHECK(issetugid() == 0);
    CHECK(setuid(me) == 0);
    CHECK(seteuid(me) == 0);
    // An argument of -1 leaves that id as it is, so this asks for no change at all.
    CHECK(setreuid((uint32_t)-1, (uint32_t)-1) == 0);
    CHECK(setgid(me) == 0);
    CHECK(issetugid() == 0);
    // Anything else needs the set-id right, which an ordinary user lacks.
    errno = 0;
    CHECK(setuid(0) == -1 && errno == EPERM);
    errno = 0;
    CHECK(seteuid(me + 1) == -1 && errno == EPERM);
    errno = 0;
    CHECK(setreuid(me + 1, (uint32_t)-1) == -1 && errno == EPERM);
    errno = 0;
    CHECK(setegid(me + 1) == -1 && errno == EPERM);
    const uint32_t g[1] = {0};
    errno = 0;
    CHECK(setgroups(1, g) == -1 && errno == EPERM);
    errno = 0;
    CHECK(__setlogin("root") == -1 && errno == EPERM);
    CHECK(issetugid() == 0);
    CHECK((uint32_t)getuid_with_euid() == me && geteuid() == (int)me);

    const int n = getgroups(0, 0);
    CHECK(n >= 1);
    uint32_t groups[16];
    // The fill shows how far the call wrote: with n = 2, groups[2] must still hold 0xdeadbeef. The
    // array therefore has to stay larger than the group count.
    for (int i = 0; i < 16; i++) groups[i] = 0xdeadbeef;
    CHECK(getgroups(16, groups) == n);
    CHECK(groups[0] != 0xdeadbeef && groups[n] == 0xdeadbeef);
    if (n > 1) {  // a count of 0 only asks for the number
        errno = 0;
        CHECK(getgroups(n - 1, groups) == -1 && errno == EINVAL);
    }
    char login[20];
    memset(login, 'x', sizeof login);
    CHECK(__getlogin(login, sizeof login) == 0);
    // Although 20 bytes are offered, the name may occupy only the first 16, so byte 16 keeps its
    // fill.
    CHECK(login[16] == 'x');
    errno = 0;
    CHECK(__getlogin((char*)0xf0000000, 4) == -1 && errno == EFAULT);
}

// Joins the 60-bit timestamp, masking off the version in the top four bits. Fields 0x11B2, 0x1DD2
// and 0x13814000 give 0x01B21DD213814000.
static uint64_t time_of(const struct uuid* u) {
    return (uint64_t)(u->time_hi_and_version & 0x0fff) << 48 | (uint64_t)u->time_mid << 32 | u->time_low;
}

static void check_uuids(void) {
    struct uuid u[3];
    memset(u, 0, sizeof u);
    CHECK(uuidgen(u, 3) == 0);
    for (int i = 0; i < 3; i++) {
        // Version 1 is the time-based form, and the top bits 10 checked next are the standard
        // variant.
        CHECK((u[i].time_hi_and_version >> 12) == 1);
        CHECK((u[i].clock_seq_hi_and_reserved & 0xc0) == 0x80);
        CHECK(u[i].clock_seq_hi_and_reserved == u[0].clock_seq_hi_and_reserved);
        CHECK(u[i].clock_seq_low == u[0].clock_seq_low);
        // Identifiers from one call share a clock sequence and take consecutive ticks, which keeps
        // them distinct.
        CHECK(time_of(&u[i]) == time_of(&u[0]) + (uint64_t)i);
        // The low bit of the first byte is the multicast bit, which a real card's own address
        // leaves clear.
        CHECK((u[i].node[0] & 1) == 1);  // no network interface: a random node
    }
    // A time after 1970 (the count starts in 1582).
    CHECK(time_of(&u[0]) > 0x01B21DD213814000ull);
    errno = 0;
    CHECK(uuidgen(u, 0) == -1 && errno == EINVAL);
    errno = 0;
    // The array holds three entries, so this count has to be refused before anything is copied
    // out.
    CHECK(uuidgen(u, 2049) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(uuidgen((struct uuid*)0xf0000000, 1) == -1 && errno == EFAULT);
}

// Scale 0x10000 is the largest accepted and 0x10001 is just past it. The final call, with scale 0,
// switches profiling off again, so it must come last.
static void check_profil(void) {
    static char buf[64];
    errno = 0;
    CHECK(profil(buf, sizeof buf, 0x1000, 0x10001) == -1 && errno == EINVAL);
    CHECK(profil(buf, sizeof buf, 0x1000, 0x10000) == 0);
    CHECK(profil(buf, sizeof buf, 0x1000, 0) == 0);
}

int main(int argc, char** argv, char** envp) {
    (void)argc;
    (void)argv;
    (void)envp;
    check_ids();
    check_setid((uint32_t)getuid_with_euid());
    check_uuids();
    check_profil();
    printf("%d check(s) failed\n", failures);
    // The failure count doubles as the exit status, zero meaning that no check failed.
    return failures;
}
