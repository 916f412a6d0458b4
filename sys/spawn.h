// posix_spawn: the caller's file-action list and attribute record as user
// space lays them out, the kernel copies of them, and the record a
// spawning parent shares with its child while the child sets itself up.
//
// Locks: a spawn_data's spd_error is written by the child and read by the
// parent under spd_mtx; spd_refcnt changes atomically.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/exec.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

struct lwp;
struct proc;

// File-action codes.
#define POSIX_SPAWN_FA_OPEN 0
#define POSIX_SPAWN_FA_DUP2 1
#define POSIX_SPAWN_FA_CLOSE 2

// Attribute flags.
#define POSIX_SPAWN_RESETIDS 0x01
#define POSIX_SPAWN_SETPGROUP 0x02
#define POSIX_SPAWN_SETSCHEDPARAM 0x04
#define POSIX_SPAWN_SETSCHEDULER 0x08
#define POSIX_SPAWN_SETSIGDEF 0x10
#define POSIX_SPAWN_SETSIGMASK 0x20
// The parent waits for the child's exec and gets its error as the call's
// result, instead of a child that exits with status 127.
#define POSIX_SPAWN_RETURNERROR 0x40

// The status a child exits with when its set-up or its exec fails.
#define SPAWN_FAILURE_STATUS 127

// The user's file-action list header: 12 bytes, a 32-bit user address.
struct posix_spawn_file_actions_uhdr {
    uint32_t fah_size;     // capacity; ignored, overwritten with the count
    uint32_t fah_len;      // entries
    uint32_t fah_entries;  // user address of fah_len 20-byte entries
};
static_assert(sizeof(struct posix_spawn_file_actions_uhdr) == 12);

// One user file-action entry: 20 bytes.
struct posix_spawn_file_actions_uentry {
    int32_t fue_action;   // POSIX_SPAWN_FA_*
    int32_t fue_fildes;   // open, close: the target; dup2: the source
    uint32_t fue_arg;     // open: user address of the path; dup2: the new descriptor
    int32_t fue_oflag;    // open only
    uint32_t fue_mode;    // open only
};
static_assert(sizeof(struct posix_spawn_file_actions_uentry) == 20);
static_assert(offsetof(struct posix_spawn_file_actions_uentry, fue_arg) == 8 &&
              offsetof(struct posix_spawn_file_actions_uentry, fue_oflag) == 12 &&
              offsetof(struct posix_spawn_file_actions_uentry, fue_mode) == 16);

// The kernel copy of one entry: an open's path is a kernel string of
// exactly strlen + 1 bytes.
struct posix_spawn_file_actions_entry {
    int fae_action;
    int fae_fildes;
    char* fae_path;      // open only
    int fae_newfildes;   // dup2 only
    int fae_oflag;
    uint32_t fae_mode;
};

// The kernel copy of the list.
struct posix_spawn_file_actions {
    u_int size;  // equals len once copied in
    u_int len;
    struct posix_spawn_file_actions_entry* fae;  // len entries, NULL when 0
};

// The attribute record, 48 bytes, the same for user space and the kernel.
struct posix_spawnattr {
    uint16_t sa_flags;  // POSIX_SPAWN_*
    uint16_t sa_pad;
    int32_t sa_pgroup;  // 0: the child's own pid
    int32_t sa_schedpriority;
    int32_t sa_schedpolicy;
    sigset_t sa_sigdefault;
    sigset_t sa_sigmask;
};
static_assert(sizeof(struct posix_spawnattr) == 48);
static_assert(offsetof(struct posix_spawnattr, sa_pgroup) == 4 &&
              offsetof(struct posix_spawnattr, sa_schedpriority) == 8 &&
              offsetof(struct posix_spawnattr, sa_schedpolicy) == 12 &&
              offsetof(struct posix_spawnattr, sa_sigdefault) == 16 &&
              offsetof(struct posix_spawnattr, sa_sigmask) == 32);

// Shared by the spawning parent and its child; zero-filled at creation.
// The reference count is 1 for the parent alone and 2 once the child
// exists; the last release frees the actions, the attributes and this.
struct spawn_data {
    struct exec_data spd_exec;
    struct posix_spawn_file_actions* spd_actions;  // or NULL
    struct posix_spawnattr* spd_attrs;             // or NULL
    struct proc* spd_parent;
    kcondvar_t spd_cv;                             // "pspawn": the child is ready
    kmutex_t spd_mtx;
    int spd_error;
    volatile u_int spd_refcnt;
    bool spd_done;  // the child has signalled (spd_mtx)
};

extern "C" {
// Admission as for fork: nprocs and the caller's process count are
// raised on success; 0 or EAGAIN.
[[nodiscard]] int check_posix_spawn(struct lwp* l);
// Loads path in the caller, creates the child and waits until it is far
// enough; *pid is the child's pid, *child_ok whether the child was
// created (from then on the child owns fa and sa).  May sleep.
[[nodiscard]] int do_posix_spawn(struct lwp* l, pid_t_k* pid, bool* child_ok, const char* path,
                                 struct posix_spawn_file_actions* fa, struct posix_spawnattr* sa,
                                 char* const* argv, char* const* envp, execve_fetch_element_t fetch);
// The start function of the child's first LWP: returns only into the
// new program, else the child exits with status 127.
void spawn_return(void* arg);
// Drops one reference to spawn data; the last frees it.
void spawn_exec_data_release(struct spawn_data* data);
// Frees a kernel copy of a file-action list, with the paths of the open
// entries among the first n entries.
void posix_spawn_fa_free(struct posix_spawn_file_actions* fa, size_t n);
}
