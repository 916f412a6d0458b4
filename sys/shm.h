// System V shared memory: the user record (shmid_ds), the limits record,
// the attachment state an address space keeps in vm_shm, and the calls
// (kern/sysv_shm.cpp).
//
// Locking: shm_lock guards the segment table, the counters, the limits and
// every attachment state; it is dropped around memory-object creation,
// mapping, unmapping and wiring.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/ipc.h"

struct lwp;
struct proc;
struct uvm_object;
struct vmspace;

// shmat flags.
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
// shmget flag: a removed segment stays attachable by id while attached.
#define SHM_LINGER 0x4000

// Attach addresses given with SHM_RND are rounded down to this.
#define SHMLBA 4096

// shmctl commands beyond the common IPC_RMID, IPC_SET and IPC_STAT.
#define SHM_WIRE 3
#define SHM_UNWIRE 4
#define SHM_LOCK SHM_WIRE
#define SHM_UNLOCK SHM_UNWIRE

// Mode state bits of a segment slot, above the 0777 permission bits.
#define SEG_FREE 0x0200
#define SEG_REMOVED 0x0400
#define SEG_ALLOCATED 0x0800
#define SEG_WANTED 0x1000
#define SEG_LINGER 0x2000
#define SEG_WIRED 0x4000

// The segment record, also the user's 80-byte stat/set record;
// _shm_internal is the segment's memory object (kernel side only: zero on
// copy-out).
struct shmid_ds {
    struct ipc_perm shm_perm;
    uint32_t shm_segsz;
    int32_t shm_lpid;
    int32_t shm_cpid;
    uint32_t shm_nattch;
    int64_t shm_atime;
    int64_t shm_dtime;
    int64_t shm_ctime;
    struct uvm_object* _shm_internal;
};
static_assert(offsetof(struct shmid_ds, shm_segsz) == 28);
static_assert(offsetof(struct shmid_ds, shm_lpid) == 32);
static_assert(offsetof(struct shmid_ds, shm_cpid) == 36);
static_assert(offsetof(struct shmid_ds, shm_nattch) == 40);
static_assert(offsetof(struct shmid_ds, shm_atime) == 48);
static_assert(offsetof(struct shmid_ds, shm_dtime) == 56);
static_assert(offsetof(struct shmid_ds, shm_ctime) == 64);
static_assert(offsetof(struct shmid_ds, _shm_internal) == 72);
static_assert(sizeof(struct shmid_ds) == 80);

// The limits (24 bytes, also the header of the kern.ipc.sysvipc_info
// export).
struct shminfo {
    uint64_t shmmax;
    uint32_t min_seg_size;
    uint32_t shmmni;
    uint32_t shmseg;
    uint32_t total_pages;
};
static_assert(sizeof(struct shminfo) == 24);

// One attachment of an address space.
struct shmmap_entry {
    struct shmmap_entry* next;
    vaddr_t va;
    int shmid;
};

// An address space's attachments (vm_shm); shared by parent and child
// after fork (nrefs) until one of them changes it.
struct shmmap_state {
    unsigned int nitems;
    unsigned int nrefs;
    struct shmmap_entry* entries;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct shmmap_entry) == 12);
static_assert(sizeof(struct shmmap_state) == 12);
#endif

extern "C" {
extern struct shminfo shminfo;
extern int shm_use_phys;

void shminit(void);
// The address-space hooks: the child shares the parent's attachments;
// an exiting space drops (and unmaps) its own.
void shmfork(struct vmspace* vm1, struct vmspace* vm2);
void shmexit(struct vmspace* vm);
// kern.ipc.sysvipc_info, name 6: see kern/sysv_ipc.cpp.
size_t sysvipc_export_shm(void* buf, size_t len, size_t* needed);

// The control engine: buf is the kernel copy of the record (in for
// IPC_SET, out for IPC_STAT).
int shmctl1(struct lwp* l, int shmid, int cmd, struct shmid_ds* buf);
}
