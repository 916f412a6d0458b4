// System V IPC: the permission record every message queue, semaphore set
// and shared-memory segment starts with, identifiers, the access check and
// its authorization listener, the kern.ipc subtree and the table export.
//
// Locking: each facility guards its permission records with its own
// adaptive lock (msgmutex, semlock, shm_lock); ipcperm is called with it
// held and takes no lock of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/sysctl.h"

typedef int32_t key_t;
typedef uint32_t mode_t;  // as sys/stat.h

// The user-visible permission record; the stat and set requests copy it
// as it is, so it holds no pointer and is the same on every build.
struct ipc_perm {
    uid_t uid;       // owner
    gid_t gid;
    uid_t cuid;      // creator
    gid_t cgid;
    mode_t mode;     // 0777 access bits; facility state above them
    uint16_t seq;    // raised each time the slot is allocated
    uint16_t _pad;
    key_t key;       // IPC_PRIVATE for private objects
};
static_assert(sizeof(struct ipc_perm) == 28, "ipc_perm is 28 bytes");
static_assert(offsetof(struct ipc_perm, mode) == 16);
static_assert(offsetof(struct ipc_perm, seq) == 20);
static_assert(offsetof(struct ipc_perm, key) == 24);

#define IPC_PRIVATE ((key_t)0)

// Flag words of the get calls and the blocking calls.
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800

// Control commands.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2

// Access modes asked of ipcperm.
#define IPC_READ 0x100   // against 0400/040/04
#define IPC_WRITE 0x80   // against 0200/020/02
#define IPC_ADMIN 0x1000 // owner or creator only

// An id is the slot's sequence over its index; a removed and reused slot
// has a new sequence, so an old id no longer names it.
constexpr int ipc_id(unsigned seq, unsigned index) {
    return static_cast<int>(((seq & 0xffffu) << 16) | (index & 0xffffu));
}
constexpr unsigned ipc_index(int id) { return static_cast<unsigned>(id) & 0xffffu; }
constexpr unsigned ipc_seq(int id) { return (static_cast<unsigned>(id) >> 16) & 0xffffu; }

// kern.ipc and the export's names under kern.ipc.sysvipc_info.
#define KERN_SYSVIPC 82
#define KERN_SYSVIPC_INFO 1
#define KERN_SYSVIPC_MSG_INFO 4
#define KERN_SYSVIPC_SEM_INFO 5
#define KERN_SYSVIPC_SHM_INFO 6

// Export records: the common first 32 bytes of every record, serialised
// little-endian from a permission record (key sign-extended to 64 bits).
#define SYSVIPC_PERM_RECSIZE 32
#define SYSVIPC_MSG_HDRSIZE 24
#define SYSVIPC_MSG_RECSIZE 96
#define SYSVIPC_SEM_HDRSIZE 40
#define SYSVIPC_SEM_RECSIZE 56
#define SYSVIPC_SHM_HDRSIZE 24
#define SYSVIPC_SHM_RECSIZE 80

static inline void sysvipc_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
static inline void sysvipc_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline void sysvipc_put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline void sysvipc_put_perm(uint8_t* p, const struct ipc_perm* perm) {
    sysvipc_put64(p + 0, static_cast<uint64_t>(static_cast<int64_t>(perm->key)));
    sysvipc_put32(p + 8, perm->uid);
    sysvipc_put32(p + 12, perm->gid);
    sysvipc_put32(p + 16, perm->cuid);
    sysvipc_put32(p + 20, perm->cgid);
    sysvipc_put32(p + 24, perm->mode);
    sysvipc_put16(p + 28, perm->seq);
}

extern "C" {
// 0 when cred may have mode (IPC_READ | IPC_WRITE, or IPC_ADMIN) on perm;
// a refused IPC_ADMIN gives the authorization's error (EPERM), any other
// refusal EACCES.  Called with the facility's lock held; does not sleep.
[[nodiscard]] int ipcperm(kauth_cred_t cred, struct ipc_perm* perm, int mode);

// The listener on the system scope answering action 19 request 27.
int sysvipc_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1,
                        void* arg2, void* arg3);

// Registers the listener once; each facility's set-up calls it, and
// ipcperm again while the system scope did not exist yet.
void sysvipcinit(void);
extern kauth_listener_t sysvipc_listener;

// Makes kern.ipc and kern.ipc.sysvipc_info once; each facility calls it
// before adding its tunables under kern.ipc.  0 or the creation error.
[[nodiscard]] int sysctl_ipc_setup(struct sysctllog** clog);

// A read-write tunable of one facility under kern.ipc.
struct sysctl_ipc_tunable {
    int type;  // SYSCTL_T_INT or SYSCTL_T_QUAD
    const char* name;
    const char* desc;
    sysctlfn func;  // null: the value is stored as written
    void* data;
};
// Adds the n nodes under kern.ipc, which sysctl_ipc_setup made.  A node
// that cannot be made is left out: a set-up step has no one to tell.
void sysctl_ipc_tunables(const struct sysctl_ipc_tunable* t, size_t n);

// The handler of kern.ipc.sysvipc_info.
int sysctl_kern_sysvipc(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                        size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
// The old-layout answer for names 1-3; -4 when the request is not one.
int sysctl_kern_sysvipc50(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                          size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Export hooks, one per facility, each in the facility's own file.  Under
// the facility's lock: *needed = header + slots x record size; with buf
// non-null (len bytes, zero-filled, len >= header) writes the header and
// as many whole records as fit and returns the bytes written (0 without
// buf).
size_t sysvipc_export_msg(void* buf, size_t len, size_t* needed);
size_t sysvipc_export_sem(void* buf, size_t len, size_t* needed);
size_t sysvipc_export_shm(void* buf, size_t len, size_t* needed);
}
