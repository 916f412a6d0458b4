// posix_spawn for the test programs on this system: the file-action list
// and attribute records as the kernel reads them, built by the usual
// setter names with room for a fixed number of actions.  The call itself
// is the generated stub: its value is 0 or an error number.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sorvik_user.h"

#define POSIX_SPAWN_FA_OPEN 0
#define POSIX_SPAWN_FA_DUP2 1
#define POSIX_SPAWN_FA_CLOSE 2
#define POSIX_SPAWN_RESETIDS 0x01
#define POSIX_SPAWN_SETPGROUP 0x02
#define POSIX_SPAWN_SETSCHEDPARAM 0x04
#define POSIX_SPAWN_SETSCHEDULER 0x08
#define POSIX_SPAWN_SETSIGDEF 0x10
#define POSIX_SPAWN_SETSIGMASK 0x20
#define POSIX_SPAWN_RETURNERROR 0x40

#define SPAWN_USER_MAX_ACTIONS 16

struct posix_spawn_file_actions_uhdr {
    uint32_t fah_size;
    uint32_t fah_len;
    uint32_t fah_entries;
};
struct posix_spawn_file_actions_uentry {
    int32_t fue_action;
    int32_t fue_fildes;
    uint32_t fue_arg;  // open: the path; dup2: the new descriptor
    int32_t fue_oflag;
    uint32_t fue_mode;
};
_Static_assert(sizeof(struct posix_spawn_file_actions_uhdr) == 12, "12-byte list header");
_Static_assert(sizeof(struct posix_spawn_file_actions_uentry) == 20, "20-byte entry");

// A 128-bit signal set (the runtime's signal support has its own names).
struct spawn_sigset {
    uint32_t bits[4];
};

typedef struct {
    struct posix_spawn_file_actions_uhdr hdr;
    struct posix_spawn_file_actions_uentry e[SPAWN_USER_MAX_ACTIONS];
} posix_spawn_file_actions_t;
typedef struct {
    uint16_t sa_flags;
    uint16_t sa_pad;
    int32_t sa_pgroup;
    int32_t sa_schedpriority;
    int32_t sa_schedpolicy;
    struct spawn_sigset sa_sigdefault;
    struct spawn_sigset sa_sigmask;
} posix_spawnattr_t;
_Static_assert(sizeof(posix_spawnattr_t) == 48, "48-byte attributes");

// fa and attr are passed as the kernel's records.
int posix_spawn(int32_t* pid, const char* path, const struct posix_spawn_file_actions_uhdr* fa,
                const posix_spawnattr_t* attr, char* const* argv, char* const* envp);

static inline int posix_spawn_file_actions_init(posix_spawn_file_actions_t* fa) {
    fa->hdr.fah_size = SPAWN_USER_MAX_ACTIONS;
    fa->hdr.fah_len = 0;
    fa->hdr.fah_entries = (uint32_t)(uintptr_t)fa->e;
    return 0;
}
static inline int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* fa) {
    (void)fa;
    return 0;
}
static inline struct posix_spawn_file_actions_uentry* spawn_user_add(posix_spawn_file_actions_t* fa, int action,
                                                                      int fd) {
    if (fa->hdr.fah_len >= SPAWN_USER_MAX_ACTIONS) return 0;
    struct posix_spawn_file_actions_uentry* e = &fa->e[fa->hdr.fah_len++];
    e->fue_action = action;
    e->fue_fildes = fd;
    e->fue_arg = 0;
    e->fue_oflag = 0;
    e->fue_mode = 0;
    return e;
}
static inline int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* fa, int fd, const char* path,
                                                   int oflag, unsigned mode) {
    struct posix_spawn_file_actions_uentry* e = spawn_user_add(fa, POSIX_SPAWN_FA_OPEN, fd);
    if (e == 0) return ENOMEM;
    e->fue_arg = (uint32_t)(uintptr_t)path;
    e->fue_oflag = oflag;
    e->fue_mode = mode;
    return 0;
}
static inline int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* fa, int fd, int newfd) {
    struct posix_spawn_file_actions_uentry* e = spawn_user_add(fa, POSIX_SPAWN_FA_DUP2, fd);
    if (e == 0) return ENOMEM;
    e->fue_arg = (uint32_t)newfd;
    return 0;
}
static inline int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* fa, int fd) {
    return spawn_user_add(fa, POSIX_SPAWN_FA_CLOSE, fd) == 0 ? ENOMEM : 0;
}

static inline int posix_spawnattr_init(posix_spawnattr_t* a) {
    memset(a, 0, sizeof *a);
    return 0;
}
static inline int posix_spawnattr_destroy(posix_spawnattr_t* a) {
    (void)a;
    return 0;
}
static inline int posix_spawnattr_setflags(posix_spawnattr_t* a, short flags) {
    a->sa_flags = (uint16_t)flags;
    return 0;
}
static inline int posix_spawnattr_setpgroup(posix_spawnattr_t* a, int32_t pgroup) {
    a->sa_pgroup = pgroup;
    return 0;
}
static inline int posix_spawnattr_setsigdefault(posix_spawnattr_t* a, const struct spawn_sigset* s) {
    a->sa_sigdefault = *s;
    return 0;
}
static inline int posix_spawnattr_setsigmask(posix_spawnattr_t* a, const struct spawn_sigset* s) {
    a->sa_sigmask = *s;
    return 0;
}
// Signal n is bit n-1 of the 128-bit set.
static inline void spawn_sigemptyset(struct spawn_sigset* s) { s->bits[0] = s->bits[1] = s->bits[2] = s->bits[3] = 0; }
static inline void spawn_sigaddset(struct spawn_sigset* s, int n) { s->bits[(n - 1) >> 5] |= 1u << ((n - 1) & 31); }
// The call with the runtime's list and attribute forms.
#define SPAWN(pid, path, fa, attr, argv, envp) \
    posix_spawn((pid), (path), (fa) != 0 ? &(fa)->hdr : 0, (attr), (argv), (envp))
