// Kernel tracing: the records a traced process's LWPs write to a trace
// file, the per-process trace flags, the record producers other
// subsystems call, and the process hooks (kern/kern_ktrace.cpp).
//
// Records are built in the traced LWP's own context and queued on the
// process's trace target; one "ktrace" thread per target writes them.
// Every producer acts on curlwp and does nothing unless the facility bit
// of its record type is set in p_traceflag; producers never fail their
// callers (a lost record is counted, not reported).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct file;
struct iovec;
struct ksiginfo;
struct kmutex;
struct lwp;
struct proc;
struct ktrace_target;

// Record types (ktr_type); facility bit = 1 << type.  9, 12 and 13 are
// never produced.
#define KTR_SYSCALL 1
#define KTR_SYSRET 2
#define KTR_NAMEI 3
#define KTR_GENIO 4
#define KTR_PSIG 5
#define KTR_CSW 6
#define KTR_EMUL 7
#define KTR_USER 8
#define KTR_EXEC_ARG 10
#define KTR_EXEC_ENV 11
#define KTR_MIB 14
#define KTR_EXEC_FD 15

// p_traceflag: facility bits (1 << record type) ...
#define KTRFAC_MASK 0x00ffffff
#define KTRFAC_SYSCALL 0x00000002
#define KTRFAC_SYSRET 0x00000004
#define KTRFAC_NAMEI 0x00000008
#define KTRFAC_GENIO 0x00000010
#define KTRFAC_PSIG 0x00000020
#define KTRFAC_CSW 0x00000040
#define KTRFAC_EMUL 0x00000080
#define KTRFAC_USER 0x00000100
#define KTRFAC_EXEC_ARG 0x00000400
#define KTRFAC_EXEC_ENV 0x00000800
#define KTRFAC_MIB 0x00004000
#define KTRFAC_EXEC_FD 0x00008000
// ... and the header version (bits 24-27), the pending emulation record,
// inheritance at fork and the persistent bit (granted only to callers the
// process scope allows request KAUTH_REQ_PROCESS_KTRACE_PERSISTENT).
#define KTRFAC_VER_MASK 0x0f000000
#define KTRFAC_VER_SHIFT 24
#define KTRFAC_TRC_EMUL 0x10000000
#define KTRFAC_INHERIT 0x40000000
#define KTRFAC_PERSISTENT 0x80000000

// Header versions.
#define KTRFACv0 (0 << KTRFAC_VER_SHIFT)
#define KTRFACv1 (1 << KTRFAC_VER_SHIFT)
#define KTRFACv2 (2 << KTRFAC_VER_SHIFT)
#define KTRFAC_VERSION(tf) (((tf) & KTRFAC_VER_MASK) >> KTRFAC_VER_SHIFT)

// The operation word of ktrace/fktrace: bits 0-1 the operation, bit 2
// descend to all descendants, bits 24-27 the header version.
#define KTROP_SET 0
#define KTROP_CLEAR 1
#define KTROP_CLEARFILE 2
#define KTROP_MASK 0x3
#define KTROP(o) ((o) & KTROP_MASK)
#define KTRFLAG_DESCEND 4

// l_pflag bits owned here (changed only by the LWP itself).
#define LP_KTRACTIVE 0x00000001  // inside a trace operation (recursion guard)
#define LP_KTRCSW 0x00000002     // a switch-out record is pending
#define LP_KTRCSWUSER 0x00000004 // ... and that switch was taken from user mode

// Record header as written, version 2 (56 bytes, little-endian).
struct ktr_header {
    uint32_t ktr_len;   // payload bytes, header excluded
    uint16_t ktr_type;
    uint16_t ktr_version;
    int32_t ktr_pid;
    char ktr_comm[17];  // p_comm, NUL-padded
    char ktr_pad0[3];
    int64_t ktr_sec;
    int32_t ktr_nsec;
    int32_t ktr_pad1;
    int32_t ktr_lid;
    int32_t ktr_pad2;
};
static_assert(sizeof(struct ktr_header) == 56, "ktr_header is 56 bytes");
static_assert(offsetof(struct ktr_header, ktr_comm) == 12 && offsetof(struct ktr_header, ktr_sec) == 32);
static_assert(offsetof(struct ktr_header, ktr_nsec) == 40 && offsetof(struct ktr_header, ktr_lid) == 48);

// Versions 1 and 0 (44 bytes): version 1 keeps nanoseconds and the LWP
// id, version 0 microseconds and a zero word.
struct ktr_header_v1 {
    uint32_t ktr_len;
    uint16_t ktr_type;
    uint16_t ktr_version;
    int32_t ktr_pid;
    char ktr_comm[17];
    char ktr_pad0[3];
    int32_t ktr_sec;
    int32_t ktr_nsec;
    int32_t ktr_lid;
};
static_assert(sizeof(struct ktr_header_v1) == 44, "ktr_header_v1 is 44 bytes");
static_assert(offsetof(struct ktr_header_v1, ktr_sec) == 32 && offsetof(struct ktr_header_v1, ktr_lid) == 40);

struct ktr_header_v0 {
    uint32_t ktr_len;
    uint16_t ktr_type;
    uint16_t ktr_version;
    int32_t ktr_pid;
    char ktr_comm[17];
    char ktr_pad0[3];
    int32_t ktr_sec;
    int32_t ktr_usec;
    int32_t ktr_zero;
};
static_assert(sizeof(struct ktr_header_v0) == 44, "ktr_header_v0 is 44 bytes");
static_assert(offsetof(struct ktr_header_v0, ktr_usec) == 36);

// Payloads.  Variable parts follow the fixed head directly.
struct ktr_syscall {
    int32_t ktr_code;
    int32_t ktr_argsize;  // argument count * 4; the arguments follow
};
static_assert(sizeof(struct ktr_syscall) == 8);

struct ktr_sysret {
    int16_t ktr_code;
    int16_t ktr_eosys;  // always 0
    int32_t ktr_error;
    uint32_t ktr_retval;
    uint32_t ktr_retval_1;
};
static_assert(sizeof(struct ktr_sysret) == 16);

struct ktr_genio {
    int32_t ktr_fd;
    int32_t ktr_rw;  // 0 read, 1 write; at most KTR_GENIO_MAXDATA bytes follow
};
static_assert(sizeof(struct ktr_genio) == 8);
#define KTR_GENIO_MAXDATA 4088

struct ktr_psig {
    int32_t signo;    // low 8 bits
    uint32_t action;  // handler address
    uint32_t mask[4];
    int32_t code;     // the trap code for a trap signal, else 0
};
static_assert(sizeof(struct ktr_psig) == 28);
// With signal information the record carries 128 more bytes: the 32-byte
// information block and zeros.
#define KTR_PSIG_INFOSIZE 128

struct ktr_csw {
    int32_t out;   // 1 switching out, 0 back in
    int32_t user;  // 1 when taken from user mode
};
static_assert(sizeof(struct ktr_csw) == 8);

#define KTR_USER_MAXIDLEN 20
#define KTR_USER_MAXLEN 2048
struct ktr_user {
    char ktr_id[KTR_USER_MAXIDLEN];  // NUL-terminated within the 20 bytes; the data follows
};
static_assert(sizeof(struct ktr_user) == 20);

struct ktr_execfd {
    int32_t ktr_fd;
    uint32_t ktr_dtype;
};
static_assert(sizeof(struct ktr_execfd) == 8);

extern "C" {

// Active descriptor references: non-zero while anything may be traced, so
// callers skip tracing work cheaply.
extern int ktrace_on;
// Guards the targets, their queues and counts, the target list and the
// processes' p_tracep/p_traceflag changes (after p_lock).
extern struct kmutex* ktrace_lock;

// Tunables.
extern int ktd_maxentry;   // queue limit (records)
extern int ktd_timeout;    // seconds a producer waits for the queue to drain
extern int ktd_delayqcnt;  // queue length that wakes the writer at once
extern int ktd_wakedelay;  // writer wake-up delay, milliseconds
extern int ktd_intrwakdl;  // the same for interactive targets (pipes)

// Producers.
bool ktr_point(int facility);
void ktr_syscall(int code, const register_t* args, int narg);
void ktr_sysret(int code, int error, const register_t* rval);
void ktr_namei(const char* path, size_t pathlen);
void ktr_namei2(const char* eroot, size_t erootlen, const char* path, size_t pathlen);
void ktr_genio(int fd, int rw, const void* addr, size_t len, int error);
void ktr_geniov(int fd, int rw, const struct iovec* iov, size_t len, int error);
void ktr_mibio(int fd, int rw, const void* addr, size_t len, int error);
// action: the handler's user address; ksi NULL records no information.
void ktr_psig(int sig, uint32_t action, const uint32_t mask[4], const struct ksiginfo* ksi);
void ktr_csw(int out, int user);
void ktr_emul(void);
void ktr_execarg(const void* buf, size_t len);
void ktr_execenv(const void* buf, size_t len);
void ktr_execfd(int fd, unsigned type);
void ktr_mib(const int* name, unsigned namelen);
// id in user space when ustr, else kernel memory; addr in user space.
// 0, ENOSPC (len > 2048) or the copy-in error.
int ktruser(const char* id, const void* addr, size_t len, int ustr);
void ktr_kuser(const char* id, const void* addr, size_t len);
// A record of type from kernel memory; 0 or why nothing was queued.
int ktr_kmem(struct lwp* l, int type, const void* buf, size_t len);

// Process hooks.
void ktradref(struct proc* p);
// Clears p's tracing and drops its target reference (takes ktrace_lock).
void ktrderef(struct proc* p);
// Stops tracing for every process using ktd; with auth, only those the
// caller may trace (EPERM when some were refused, else 0).
int ktrderefall(struct ktrace_target* ktd, int auth);

// The common step of ktrace and fktrace; *fpp is cleared when the target
// took the file over.
int ktrace_common(struct lwp* l, int ops, int facs, int pid, struct file** fpp);

// From main: the lock, the "ktrace" pool cache and the listener.
void ktrinit(void);

}  // extern "C"
