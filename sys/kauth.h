// Credentials and authorization: the credential record and its
// operations, the scopes that every privileged or cross-process operation
// asks, the action and request numbers callers pass, and the security
// models that answer (registry, superuser, securelevel, extensions and the
// umbrella model).
//
// Credentials are reference counted and never changed once shared: a
// change is made on a private copy (kauth_cred_copy) and installed through
// the process's credential-change bracket.  Setters require a reference
// count of 1.
//
// Locking: kauth_lock (writer) guards the scope list and every listener
// list; requests take no lock, so listeners run concurrently and take no
// lock of the asking subsystem.  secmodels_lock guards the model registry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/module.h"
#include "sys/proplib.h"

struct proc;
struct lwp;
struct tty;
struct vnode;
struct cwdinfo;

typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef uint64_t dev_t;  // as sys/conf.h

// Where the other side of a group-list copy lives.
enum uio_seg : int {
    UIO_USERSPACE = 0,
    UIO_SYSSPACE = 1,
};

typedef struct kauth_cred* kauth_cred_t;
typedef struct kauth_scope* kauth_scope_t;
typedef struct kauth_listener* kauth_listener_t;
typedef struct kauth_key* kauth_key_t;
typedef int kauth_action_t;

// Listener callback: (credential, action, the scope's cookie, arguments
// 0..3) -> KA_ALLOW, KA_DENY or KA_DEFER (anything else counts as defer).
// Small integers travel in the argument words by value.
typedef int (*kauth_scope_callback_t)(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0,
                                      void* arg1, void* arg2, void* arg3);

// The kernel acting for itself: never a record, never held or freed;
// every request made with either is allowed.
#define KAUTH_CRED_NONE ((kauth_cred_t)(intptr_t)-1)
#define KAUTH_CRED_INTERNAL ((kauth_cred_t)(intptr_t)-2)

#define KAUTH_NGROUPS 16          // supplementary groups per credential
#define KAUTH_CRED_SIZE 164       // the pool record
#define KAUTH_NOGROUP 0xffffffffu  // the filler of unused group slots

// Listener answers.
#define KA_ALLOW 0
#define KA_DENY 1
#define KA_DEFER 2
#define KAUTH_RESULT_ALLOW 0
#define KAUTH_RESULT_DENY 1
#define KAUTH_RESULT_DEFER 2

// Scope identifiers.
#define KAUTH_SCOPE_CRED "org.sorvik.kauth.cred"
#define KAUTH_SCOPE_GENERIC "org.sorvik.kauth.generic"
#define KAUTH_SCOPE_SYSTEM "org.sorvik.kauth.system"
#define KAUTH_SCOPE_PROCESS "org.sorvik.kauth.process"
#define KAUTH_SCOPE_NETWORK "org.sorvik.kauth.network"
#define KAUTH_SCOPE_MACHDEP "org.sorvik.kauth.machdep"
#define KAUTH_SCOPE_DEVICE "org.sorvik.kauth.device"
#define KAUTH_SCOPE_VNODE "org.sorvik.kauth.vnode"

// Credential scope: notifications (the answer is ignored).
#define KAUTH_CRED_INIT 1    // the new record
#define KAUTH_CRED_FORK 2    // the shared record; parent, child
#define KAUTH_CRED_COPY 3    // the source; the destination
#define KAUTH_CRED_FREE 4    // the dying record
#define KAUTH_CRED_CHROOT 5  // the process's credential; the new root

// Generic scope.
#define KAUTH_GENERIC_ISROOT 2
#define KAUTH_GENERIC_LAST 2

// System scope: argument 0 is the request.
#define KAUTH_SYSTEM_ACCOUNTING 1
#define KAUTH_SYSTEM_CHROOT 2
#define KAUTH_REQ_SYSTEM_CHROOT_CHROOT 1
#define KAUTH_REQ_SYSTEM_CHROOT_FCHROOT 2
#define KAUTH_SYSTEM_ACTION3 3
#define KAUTH_SYSTEM_CPU 4
#define KAUTH_REQ_SYSTEM_CPU_SETSTATE 3
#define KAUTH_SYSTEM_ACTION5 5
#define KAUTH_REQ_SYSTEM_REQ4 4
#define KAUTH_SYSTEM_FILEHANDLE 6
#define KAUTH_SYSTEM_MKNOD 7
#define KAUTH_SYSTEM_MOUNT 8
#define KAUTH_REQ_SYSTEM_MOUNT_GET 5
#define KAUTH_REQ_SYSTEM_MOUNT_NEW 6      // argument 1 = directory vnode, 2 = new flags
#define KAUTH_REQ_SYSTEM_MOUNT_UNMOUNT 7  // argument 1 = mount
#define KAUTH_REQ_SYSTEM_MOUNT_UPDATE 8   // argument 1 = mount, 2 = new flags
#define KAUTH_REQ_SYSTEM_MOUNT_UMAP 38
#define KAUTH_REQ_SYSTEM_MOUNT_DEVICE 39
#define KAUTH_SYSTEM_PSET 9
#define KAUTH_REQ_SYSTEM_PSET_ASSIGN 9
#define KAUTH_REQ_SYSTEM_PSET_BIND 10
#define KAUTH_REQ_SYSTEM_PSET_CREATE 11
#define KAUTH_REQ_SYSTEM_PSET_DESTROY 12
#define KAUTH_SYSTEM_REBOOT 10
#define KAUTH_SYSTEM_SETIDCORE 11
#define KAUTH_SYSTEM_SWAPCTL 12
#define KAUTH_SYSTEM_SYSCTL 13
#define KAUTH_REQ_SYSTEM_SYSCTL_ADD 13
#define KAUTH_REQ_SYSTEM_SYSCTL_DELETE 14
#define KAUTH_REQ_SYSTEM_SYSCTL_DESC 15
#define KAUTH_REQ_SYSTEM_SYSCTL_MODIFY 16
#define KAUTH_REQ_SYSTEM_SYSCTL_PRVT 17
#define KAUTH_SYSTEM_TIME 14
#define KAUTH_REQ_SYSTEM_TIME_ADJTIME 18
#define KAUTH_REQ_SYSTEM_TIME_NTPADJTIME 19
#define KAUTH_REQ_SYSTEM_TIME_RTCOFFSET 20
#define KAUTH_REQ_SYSTEM_TIME_SYSTEM 21  // argument 1 = new time, 2 = change from now
#define KAUTH_REQ_SYSTEM_TIME_TIMECOUNTERS 22
#define KAUTH_SYSTEM_MODULE 15
#define KAUTH_REQ_SYSTEM_MODULE 0
#define KAUTH_SYSTEM_FS_RESERVEDSPACE 16
#define KAUTH_SYSTEM_FS_QUOTA 17
#define KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23 23
#define KAUTH_REQ_SYSTEM_FS_QUOTA_REQ24 24
#define KAUTH_REQ_SYSTEM_FS_QUOTA_NOLIMIT 25
#define KAUTH_REQ_SYSTEM_FS_QUOTA_REQ26 26
#define KAUTH_SYSTEM_SEMAPHORE 18
#define KAUTH_SYSTEM_SYSVIPC 19
#define KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS 27
#define KAUTH_REQ_SYSTEM_SYSVIPC_REQ28 28
#define KAUTH_REQ_SYSTEM_SYSVIPC_REQ29 29
#define KAUTH_REQ_SYSTEM_SYSVIPC_MSGQ_OVERSIZE 30
#define KAUTH_SYSTEM_MQUEUE 20
#define KAUTH_SYSTEM_ACTION21 21
#define KAUTH_REQ_SYSTEM_ACTION21_REQ31 31
#define KAUTH_REQ_SYSTEM_ACTION21_REQ32 32
#define KAUTH_SYSTEM_ACTION22 22
#define KAUTH_SYSTEM_MAP_VA_ZERO 23
#define KAUTH_SYSTEM_LFS 24
#define KAUTH_REQ_SYSTEM_LFS_MARKV 33
#define KAUTH_REQ_SYSTEM_LFS_BMAPV 34
#define KAUTH_REQ_SYSTEM_LFS_SEGCLEAN 35
#define KAUTH_REQ_SYSTEM_LFS_SEGWAIT 36
#define KAUTH_REQ_SYSTEM_LFS_FCNTL 37
#define KAUTH_SYSTEM_FS_EXTATTR 25
#define KAUTH_SYSTEM_FS_SNAPSHOT 26
#define KAUTH_SYSTEM_LAST 26

// Process scope: argument 0 is the target process, argument 1 the
// request or value.
#define KAUTH_PROCESS_CANSEE 1
#define KAUTH_REQ_PROCESS_CANSEE_ARGS 1
#define KAUTH_REQ_PROCESS_CANSEE_ENTRY 2
#define KAUTH_REQ_PROCESS_CANSEE_ENV 3
#define KAUTH_REQ_PROCESS_CANSEE_OPENFILES 4
#define KAUTH_PROCESS_CORENAME 2
#define KAUTH_REQ_PROCESS_CORENAME_GET 5
#define KAUTH_REQ_PROCESS_CORENAME_SET 6  // argument 2 = new name
#define KAUTH_PROCESS_FORK 3               // argument 1 = current number of processes
#define KAUTH_PROCESS_KEVENT_FILTER 4
#define KAUTH_PROCESS_KTRACE 5
#define KAUTH_REQ_PROCESS_KTRACE_PERSISTENT 7
#define KAUTH_PROCESS_NICE 6    // argument 1 = new nice value (0..40)
#define KAUTH_PROCESS_PROCFS 7  // argument 1 = the node, argument 2 = one of the requests below
#define KAUTH_REQ_PROCESS_PROCFS_CTL 8  // ctl attach
#define KAUTH_REQ_PROCESS_PROCFS_READ 9
#define KAUTH_REQ_PROCESS_PROCFS_RW 10
#define KAUTH_REQ_PROCESS_PROCFS_WRITE 11
#define KAUTH_PROCESS_PTRACE 8  // argument 1 = the ptrace request
#define KAUTH_PROCESS_RLIMIT 9  // argument 2 = limit record, 3 = which limit
#define KAUTH_REQ_PROCESS_RLIMIT_GET 12
#define KAUTH_REQ_PROCESS_RLIMIT_SET 13
#define KAUTH_REQ_PROCESS_RLIMIT_BYPASS 14
#define KAUTH_PROCESS_SCHED_GETAFFINITY 10
#define KAUTH_PROCESS_SCHED_SETAFFINITY 11
#define KAUTH_PROCESS_SCHED_GETPARAM 12
#define KAUTH_PROCESS_SCHED_SETPARAM 13
#define KAUTH_PROCESS_SETID 14
#define KAUTH_PROCESS_SIGNAL 15    // argument 1 = signal number
#define KAUTH_PROCESS_STOPFLAG 16  // argument 1 = the stop flag
#define KAUTH_PROCESS_LAST 16

// Network scope: argument 0 is the request, argument 1 usually the
// socket or interface.
#define KAUTH_NETWORK_ACTION1 1
#define KAUTH_REQ_NETWORK_ACTION1_FIRST 1
#define KAUTH_REQ_NETWORK_ACTION1_LAST 12
#define KAUTH_NETWORK_BIND 2
#define KAUTH_REQ_NETWORK_BIND_PORT 13
#define KAUTH_REQ_NETWORK_BIND_PRIVPORT 14
#define KAUTH_NETWORK_FIREWALL 3
#define KAUTH_REQ_NETWORK_FIREWALL_FW 15
#define KAUTH_REQ_NETWORK_FIREWALL_REQ16 16
#define KAUTH_NETWORK_INTERFACE 4
#define KAUTH_REQ_NETWORK_INTERFACE_REQ17 17
#define KAUTH_REQ_NETWORK_INTERFACE_GETPRIV 18
#define KAUTH_REQ_NETWORK_INTERFACE_REQ19 19
#define KAUTH_REQ_NETWORK_INTERFACE_SETPRIV 20
#define KAUTH_REQ_NETWORK_INTERFACE_REQ42 42
#define KAUTH_NETWORK_FORWSRCRT 5
#define KAUTH_NETWORK_NFS 6
#define KAUTH_REQ_NETWORK_NFS_EXPORT 21
#define KAUTH_REQ_NETWORK_NFS_SVC 22
#define KAUTH_NETWORK_ROUTE 7  // argument 0 = routing-message type
#define KAUTH_NETWORK_SOCKET 8
#define KAUTH_REQ_NETWORK_SOCKET_OPEN 23
#define KAUTH_REQ_NETWORK_SOCKET_RAWSOCK 24
#define KAUTH_REQ_NETWORK_SOCKET_CANSEE 25  // argument 1 = the socket
#define KAUTH_REQ_NETWORK_SOCKET_IDENT 26
#define KAUTH_REQ_NETWORK_SOCKET_SETPRIV 27
#define KAUTH_NETWORK_INTERFACE_PPP 9
#define KAUTH_REQ_NETWORK_INTERFACE_PPP_ADD 28
#define KAUTH_NETWORK_INTERFACE_SLIP 10
#define KAUTH_REQ_NETWORK_INTERFACE_SLIP_ADD 29
#define KAUTH_NETWORK_INTERFACE_STRIP 11
#define KAUTH_REQ_NETWORK_INTERFACE_STRIP_ADD 30
#define KAUTH_NETWORK_INTERFACE_TUN 12
#define KAUTH_REQ_NETWORK_INTERFACE_TUN_ADD 31
#define KAUTH_NETWORK_INTERFACE_BRIDGE 13
#define KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_GETPRIV 33
#define KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_SETPRIV 34
#define KAUTH_NETWORK_ACTION14 14
#define KAUTH_REQ_NETWORK_ACTION14_REQ35 35
#define KAUTH_NETWORK_ACTION15 15
#define KAUTH_REQ_NETWORK_ACTION15_REQ37 37
#define KAUTH_NETWORK_ACTION16 16
#define KAUTH_REQ_NETWORK_ACTION16_REQ32 32
#define KAUTH_REQ_NETWORK_ACTION16_REQ36 36
#define KAUTH_NETWORK_ACTION17 17
#define KAUTH_REQ_NETWORK_ACTION17_FIRST 38
#define KAUTH_REQ_NETWORK_ACTION17_LAST 41
#define KAUTH_NETWORK_LAST 17

// Machine-dependent scope.
#define KAUTH_MACHDEP_ACTION1 1
#define KAUTH_MACHDEP_ACTION2 2
#define KAUTH_MACHDEP_ACTION3 3
#define KAUTH_MACHDEP_ACTION4 4
#define KAUTH_MACHDEP_ACTION5 5
#define KAUTH_MACHDEP_ACTION6 6
#define KAUTH_MACHDEP_ACTION7 7
#define KAUTH_MACHDEP_ACTION8 8
#define KAUTH_MACHDEP_ACTION9 9
#define KAUTH_MACHDEP_ACTION10 10
#define KAUTH_MACHDEP_PCI_MMAP 11
#define KAUTH_MACHDEP_ACTION12 12
#define KAUTH_MACHDEP_LAST 12

// Device scope.
#define KAUTH_DEVICE_TTY_OPEN 1  // argument 0 = terminal
#define KAUTH_DEVICE_TTY2 2
#define KAUTH_DEVICE_TTY3 3
#define KAUTH_DEVICE_RAWIO_SPEC 4  // argument 0 = request, 1 = vnode
#define KAUTH_REQ_DEVICE_RAWIO_SPEC_READ 1
#define KAUTH_REQ_DEVICE_RAWIO_SPEC_WRITE 2
#define KAUTH_REQ_DEVICE_RAWIO_SPEC_RW 3
#define KAUTH_DEVICE_RAWIO_PASSTHRU 5  // argument 0 = request bits, 1 = device, 2 = data
#define KAUTH_REQ_DEVICE_RAWIO_PASSTHRU_REQ4 0x4  // the one bit the securelevel model lets through
#define KAUTH_DEVICE_ACTION6 6
#define KAUTH_DEVICE_RND7 7
#define KAUTH_DEVICE_RND8 8
#define KAUTH_DEVICE_RND9 9
#define KAUTH_DEVICE_RND10 10
#define KAUTH_DEVICE_ACTION11 11
#define KAUTH_DEVICE_ACTION12 12
#define KAUTH_DEVICE_ACTION13 13
#define KAUTH_DEVICE_ACTION14 14
#define KAUTH_DEVICE_ACTION15 15
#define KAUTH_DEVICE_TTY16 16
#define KAUTH_DEVICE_WSKBD17 17
#define KAUTH_DEVICE_WSKBD18 18
#define KAUTH_DEVICE_LAST 18

// Vnode scope: the action is a bit mask.
#define KAUTH_VNODE_READ_DATA 0x00000001u
#define KAUTH_VNODE_WRITE_DATA 0x00000002u
#define KAUTH_VNODE_EXECUTE 0x00000004u
#define KAUTH_VNODE_DELETE 0x00000008u
#define KAUTH_VNODE_WRITE_TIMES 0x00000040u
#define KAUTH_VNODE_WRITE_FLAGS 0x00000100u
#define KAUTH_VNODE_CHANGE_FLAGS 0x00000400u  // added for every flags change
#define KAUTH_VNODE_REPARENT 0x00000800u      // a directory renamed into another
#define KAUTH_VNODE_CHANGE_OWNERSHIP 0x00001000u
#define KAUTH_VNODE_CHANGE_MODE 0x00004000u
#define KAUTH_VNODE_READ_EXTATTRIBUTES 0x00020000u
#define KAUTH_VNODE_WRITE_EXTATTRIBUTES 0x00040000u
#define KAUTH_VNODE_RETAIN_SUID 0x00080000u
#define KAUTH_VNODE_RETAIN_SGID 0x00100000u
#define KAUTH_VNODE_REVOKE 0x00200000u
#define KAUTH_VNODE_IS_EXEC 0x20000000u       // a directory, or some execute bit set
#define KAUTH_VNODE_HAS_SYSFLAGS 0x40000000u  // immutable or append-only flags

// A file system that cannot decide before acting (remote ones) passes
// this as its decision to kauth_authorize_vnode.
#define KAUTH_VNODE_FS_UNDECIDED (-1)

// User-visible credential record (80 bytes).
struct uucred {
    uint16_t cr_unused;
    uint32_t cr_uid;
    uint32_t cr_gid;
    int16_t cr_ngroups;
    uint32_t cr_groups[KAUTH_NGROUPS];
};

// Credential blocks of the old-style process records.
struct ki_ucred {
    uint32_t cr_ref;
    uint32_t cr_uid;  // effective
    uint32_t cr_gid;  // effective
    uint32_t cr_ngroups;
    uint32_t cr_groups[KAUTH_NGROUPS];
};

struct ki_pcred {
    void* p_pad;  // always 0
    uint32_t p_ruid;
    uint32_t p_svuid;
    uint32_t p_rgid;
    uint32_t p_svgid;
    uint32_t p_refcnt;
};

// A security model's evaluation routine: (query, argument, result) ->
// 0 when answered, ENOENT for a query it does not know.
typedef int (*secmodel_eval_t)(const char* what, void* arg, void* ret);
typedef struct secmodel* secmodel_t;

// Model identifiers and names.
#define SECMODEL_QEL44_ID "org.sorvik.secmodel.qel44"
#define SECMODEL_QEL44_NAME "Traditional Sorvik: 4.4Qel"
#define SECMODEL_SUSER_ID "org.sorvik.secmodel.suser"
#define SECMODEL_SUSER_NAME "Traditional Sorvik: Superuser"
#define SECMODEL_SECURELEVEL_ID "org.sorvik.secmodel.securelevel"
#define SECMODEL_SECURELEVEL_NAME "Traditional Sorvik: Securelevel"
#define SECMODEL_EXTENSIONS_ID "org.sorvik.secmodel.extensions"
#define SECMODEL_EXTENSIONS_NAME "Traditional Sorvik: Extensions"

extern "C" {

// ---- Credentials ----

// A new private record (reference 1, ids and group count 0); may sleep.
kauth_cred_t kauth_cred_alloc(void);
void kauth_cred_hold(kauth_cred_t cred);
// Drops a reference; the last one frees the record.
void kauth_cred_free(kauth_cred_t cred);
u_int kauth_cred_getrefcnt(kauth_cred_t cred);
// Copies ids and groups into `to` (which the caller holds alone).
void kauth_cred_clone(kauth_cred_t from, kauth_cred_t to);
kauth_cred_t kauth_cred_dup(kauth_cred_t cred);
// A record the caller may modify: cred itself when unshared, else a
// private copy, the caller's reference on cred being dropped.
kauth_cred_t kauth_cred_copy(kauth_cred_t cred);
// The current LWP's credential, not referenced; valid while it runs.
kauth_cred_t kauth_cred_get(void);

uid_t kauth_cred_getuid(kauth_cred_t cred);
uid_t kauth_cred_geteuid(kauth_cred_t cred);
uid_t kauth_cred_getsvuid(kauth_cred_t cred);
gid_t kauth_cred_getgid(kauth_cred_t cred);
gid_t kauth_cred_getegid(kauth_cred_t cred);
gid_t kauth_cred_getsvgid(kauth_cred_t cred);
void kauth_cred_setuid(kauth_cred_t cred, uid_t uid);
void kauth_cred_seteuid(kauth_cred_t cred, uid_t uid);
void kauth_cred_setsvuid(kauth_cred_t cred, uid_t uid);
void kauth_cred_setgid(kauth_cred_t cred, gid_t gid);
void kauth_cred_setegid(kauth_cred_t cred, gid_t gid);
void kauth_cred_setsvgid(kauth_cred_t cred, gid_t gid);
u_int kauth_cred_ngroups(kauth_cred_t cred);
// Slot idx, unchecked: loop below kauth_cred_ngroups.
gid_t kauth_cred_group(kauth_cred_t cred, u_int idx);

// 0, EINVAL for more than KAUTH_NGROUPS (record unchanged), or the
// copy-in's error (the record is then left with no groups).
[[nodiscard]] int kauth_cred_setgroups(kauth_cred_t cred, const gid_t* groups, size_t ngroups, uid_t unused,
                                       enum uio_seg seg);
// Copies the first ngroups groups; EINVAL when it has fewer.
[[nodiscard]] int kauth_cred_getgroups(kauth_cred_t cred, gid_t* groups, size_t ngroups, enum uio_seg seg);
// Always 0; *resultp is whether gid is a supplementary group (the real
// and effective group ids are not looked at).
int kauth_cred_ismember_gid(kauth_cred_t cred, gid_t gid, int* resultp);
// 1 when a real or effective uid of one equals a real or effective uid of
// the other.
int kauth_cred_uidmatch(kauth_cred_t a, kauth_cred_t b);

void kauth_uucred_to_cred(kauth_cred_t cred, const struct uucred* uc);
void kauth_cred_to_uucred(struct uucred* uc, kauth_cred_t cred);
int kauth_cred_uucmp(kauth_cred_t cred, const struct uucred* uc);
void kauth_cred_toucred(kauth_cred_t cred, struct ki_ucred* uc);
void kauth_cred_topcred(kauth_cred_t cred, struct ki_pcred* pc);

// Per-credential data of the security models.
[[nodiscard]] int kauth_register_key(const char* name, kauth_key_t* keyp);
int kauth_deregister_key(kauth_key_t key);
void* kauth_cred_getdata(kauth_cred_t cred, kauth_key_t key);
void kauth_cred_setdata(kauth_cred_t cred, kauth_key_t key, void* data);

// Process side: the child shares the parent's record (parent's p_lock
// taken); the chroot notification; a group change through the process's
// credential-change bracket (ncred holds the new groups; EPERM refused).
void kauth_proc_fork(struct proc* parent, struct proc* child);
void kauth_proc_chroot(kauth_cred_t cred, struct cwdinfo* cwdi);
[[nodiscard]] int kauth_proc_setgroups(struct lwp* l, kauth_cred_t ncred);

// ---- Scopes and listeners ----

// NULL for a NULL or already registered identifier (not copied).
kauth_scope_t kauth_register_scope(const char* id, kauth_scope_callback_t cb, void* cookie);
void kauth_deregister_scope(kauth_scope_t scope);
// Appends a listener; NULL when the scope is unknown.  Listeners receive
// the scope's cookie, not this one.
kauth_listener_t kauth_listen_scope(const char* id, kauth_scope_callback_t cb, void* cookie);
// Waits for requests still inside the listener before freeing it.
void kauth_unlisten_scope(kauth_listener_t listener);

// Requests: 0 when allowed, else EPERM (EACCES for vnodes).
[[nodiscard]] int kauth_authorize_action(kauth_scope_t scope, kauth_cred_t cred, kauth_action_t action, void* arg0,
                                         void* arg1, void* arg2, void* arg3);
[[nodiscard]] int kauth_authorize_generic(kauth_cred_t cred, kauth_action_t action, void* arg0);
int kauth_authorize_system(kauth_cred_t cred, kauth_action_t action, int req, void* arg1, void* arg2, void* arg3);
[[nodiscard]] int kauth_authorize_process(kauth_cred_t cred, kauth_action_t action, struct proc* p, void* arg1,
                                          void* arg2, void* arg3);
[[nodiscard]] int kauth_authorize_network(kauth_cred_t cred, kauth_action_t action, int req, void* arg1, void* arg2,
                                          void* arg3);
[[nodiscard]] int kauth_authorize_machdep(kauth_cred_t cred, kauth_action_t action, void* arg0, void* arg1,
                                          void* arg2, void* arg3);
[[nodiscard]] int kauth_authorize_device(kauth_cred_t cred, kauth_action_t action, void* arg0, void* arg1,
                                         void* arg2, void* arg3);
[[nodiscard]] int kauth_authorize_device_tty(kauth_cred_t cred, kauth_action_t action, struct tty* tty);
[[nodiscard]] int kauth_authorize_device_spec(kauth_cred_t cred, int req, struct vnode* vp);
[[nodiscard]] int kauth_authorize_device_passthru(kauth_cred_t cred, dev_t dev, u_long bits, void* data);
// fs_decision: the file system's own answer (0, EPERM, EACCES, or
// KAUTH_VNODE_FS_UNDECIDED, returned as 0) used when every listener defers.
[[nodiscard]] int kauth_authorize_vnode(kauth_cred_t cred, kauth_action_t action, struct vnode* vp,
                                        struct vnode* dvp, int fs_decision);
kauth_action_t kauth_mode_to_action(uint32_t mode);
kauth_action_t kauth_extattr_action(uint32_t mode);

// Start-up: the lock, the credential pool and the eight built-in scopes.
void kauth_init(void);
// Panics unless a security model is registered: called before the first
// user program starts, so that a kernel whose models failed to start does
// not run programs under the no-model rule (everything not denied allowed).
void kauth_require_models(void);

// ---- Security-model registry ----

void secmodel_init(void);
// 0 or EEXIST (identifiers compare case-insensitively; *sm NULL then).
[[nodiscard]] int secmodel_register(secmodel_t* sm, const char* id, const char* name, prop_dictionary_t behaviour,
                                    secmodel_eval_t eval, void* cookie);

// A model as a module: init registers it and then attaches its listeners
// and nodes (a failed registration attaches nothing); fini takes its nodes
// down, detaches and deregisters it.
struct secmodel_module {
    const char* cmdname;  // for the messages, "suser_modcmd"
    secmodel_t* smp;
    const char* id;
    const char* name;
    secmodel_eval_t eval;
    void (*attach)(void);  // after registering; may be null
    void (*detach)(void);  // before deregistering; may be null
    struct sysctllog** log;
    bool refuse_autounload;  // EPERM to the auto-unload query (else ENOTTY)
};
int secmodel_module_cmd(const struct secmodel_module* m, int cmd);
// 0, EFAULT for NULL, ENOENT when not registered.
[[nodiscard]] int secmodel_deregister(secmodel_t sm);
// Callers hold secmodels_lock.
secmodel_t secmodel_lookup(const char* id);
int secmodel_nsecmodels(void);
// EINVAL unknown model, ENOENT no routine, EFAULT NULL result; else the
// routine's answer negated (0: answered).
int secmodel_eval(const char* id, const char* what, void* arg, void* ret);
// Always EOPNOTSUPP.
int secmodel_setinfo(const char* id, void* v, int* err);

// ---- The models ----

int secmodel_qel44_modcmd(modcmd_t cmd, void* arg);
void secmodel_qel44_init(void);
void secmodel_qel44_start(void);
void secmodel_qel44_stop(void);

int suser_modcmd(modcmd_t cmd, void* arg);
void secmodel_suser_init(void);
void secmodel_suser_start(void);
void secmodel_suser_stop(void);
// "is-root": *(bool*)ret = effective uid of the credential arg is 0.
int suser_eval(const char* what, void* arg, void* ret);

extern int securelevel;
int securelevel_modcmd(modcmd_t cmd, void* arg);
void secmodel_securelevel_init(void);
void secmodel_securelevel_start(void);
void secmodel_securelevel_stop(void);
// "is-securelevel-above": *(bool*)ret = (int)(intptr_t)arg < securelevel.
int securelevel_eval(const char* what, void* arg, void* ret);
// False also when the securelevel model is absent.
bool is_securelevel_above(int level);

extern int dovfsusermount;
extern int curtain;
extern int user_set_cpu_affinity;
int extensions_modcmd(modcmd_t cmd, void* arg);

}  // extern "C"
