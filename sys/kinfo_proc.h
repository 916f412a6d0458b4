// The process records of kern.proc and kern.proc2, and the requests of
// kern.proc_args (kern/kern_proc_sysctl.cpp).  They are user interfaces:
// fixed-width fields at fixed offsets, the same in every build, filled
// field by field and never copied from a kernel object.  Kernel addresses
// go only to callers with the right to see private nodes; the others read
// zeros there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct proc;
struct lwp;
struct sysctlnode;

// Ops of the listings.
#define KERN_PROC_ALL 0
#define KERN_PROC_PID 1
#define KERN_PROC_PGRP 2
#define KERN_PROC_SESSION 3
#define KERN_PROC_TTY 4
#define KERN_PROC_UID 5
#define KERN_PROC_RUID 6
#define KERN_PROC_GID 7
#define KERN_PROC_RGID 8
// Terminal arguments of KERN_PROC_TTY.
#define KERN_PROC_TTY_NODEV (-1)
#define KERN_PROC_TTY_REVOKE (-2)

// kern.proc_args types.
#define KERN_PROC_ARGV 1
#define KERN_PROC_NARGV 2
#define KERN_PROC_ENV 3
#define KERN_PROC_NENV 4

// Extra flags (offset 104 of the record).
#define EPROC_CTTY 0x1  // the session has a terminal vnode
#define EPROC_SLEADER 0x2

// The exported flag that is always set.
#define KI_P_INMEM 0x4

#define KI_NGROUPS 16
#define KI_MAXCOMLEN 24
#define KI_WMESGLEN 8
#define KI_MAXLOGNAME 24
#define KI_MAXEMULLEN 16

// The slack a size-only listing adds: five kern.proc records.
#define KERN_PROC_SLACK 4280

// The kern.proc2 record (680 bytes).
struct kinfo_proc2 {
    uint64_t k_forw, k_back;
    uint64_t k_paddr, k_addr, k_fd, k_cwdi, k_stats, k_limit, k_vmspace, k_sigacts, k_sess, k_tsess, k_ru;
    int32_t k_eflag;
    int32_t k_exitsig;
    int32_t k_flag;
    int32_t k_pid, k_ppid, k_sid, k_pgid, k_tpgid;
    uint32_t k_uid, k_ruid, k_gid, k_rgid;
    uint32_t k_groups[KI_NGROUPS];
    int16_t k_ngroups;
    int16_t k_jobc;
    uint32_t k_tdev;
    uint32_t k_estcpu;
    uint32_t k_rtime_sec, k_rtime_usec;
    int32_t k_cpticks;
    uint32_t k_pctcpu;
    uint32_t k_swtime, k_slptime;
    int32_t k_schedflags;
    uint64_t k_uticks, k_sticks, k_iticks;
    uint64_t k_tracep;
    int32_t k_traceflag;
    int32_t k_zero292;
    uint32_t k_siglist[4], k_sigmask[4], k_sigignore[4], k_sigcatch[4];
    int8_t k_stat;
    uint8_t k_priority, k_usrpri, k_nice;
    uint16_t k_xstat, k_acflag;
    char k_comm[KI_MAXCOMLEN];
    char k_wmesg[KI_WMESGLEN];
    uint64_t k_wchan;
    char k_login[KI_MAXLOGNAME];
    int32_t k_vm_rssize, k_vm_tsize, k_vm_dsize, k_vm_ssize;
    int64_t k_uvalid;
    uint32_t k_ustart_sec, k_ustart_usec;
    uint32_t k_uutime_sec, k_uutime_usec;
    uint32_t k_ustime_sec, k_ustime_usec;
    uint64_t k_uru[12];  // maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals
    uint64_t k_uru_nvcsw, k_uru_nivcsw;
    uint32_t k_uctime_sec, k_uctime_usec;
    uint64_t k_cpuid;
    uint64_t k_realflag;
    uint64_t k_nlwps, k_nrlwps;
    uint64_t k_realstat;
    uint32_t k_svuid, k_svgid;
    char k_ename[KI_MAXEMULLEN];
    int64_t k_vm_vsize, k_vm_msize;
};
static_assert(sizeof(struct kinfo_proc2) == 680);
static_assert(offsetof(struct kinfo_proc2, k_eflag) == 104);
static_assert(offsetof(struct kinfo_proc2, k_groups) == 152);
static_assert(offsetof(struct kinfo_proc2, k_tdev) == 220);
static_assert(offsetof(struct kinfo_proc2, k_uticks) == 256);
static_assert(offsetof(struct kinfo_proc2, k_siglist) == 296);
static_assert(offsetof(struct kinfo_proc2, k_stat) == 360);
static_assert(offsetof(struct kinfo_proc2, k_comm) == 368);
static_assert(offsetof(struct kinfo_proc2, k_wchan) == 400);
static_assert(offsetof(struct kinfo_proc2, k_login) == 408);
static_assert(offsetof(struct kinfo_proc2, k_uvalid) == 448);
static_assert(offsetof(struct kinfo_proc2, k_uru) == 480);
static_assert(offsetof(struct kinfo_proc2, k_uru_nvcsw) == 576);
static_assert(offsetof(struct kinfo_proc2, k_uctime_sec) == 592);
static_assert(offsetof(struct kinfo_proc2, k_cpuid) == 600);
static_assert(offsetof(struct kinfo_proc2, k_svuid) == 640);
static_assert(offsetof(struct kinfo_proc2, k_ename) == 648);
static_assert(offsetof(struct kinfo_proc2, k_vm_msize) == 672);

// The image of a process record at the head of a kern.proc record: the
// process record's fields in their order and widths on this machine (448
// bytes), built one by one.  Locks, condition variables and queue heads
// are kernel state and read as zeros.
struct kinfo_proc_image {
    uint32_t p_list[2];
    uint32_t p_auxlock;
    uint32_t p_lock;
    uint32_t p_stmutex;
    uint32_t p_reflock;
    uint32_t p_waitcv[3];
    uint32_t p_lwpcv[3];
    uint32_t p_cred, p_fd, p_cwdi, p_stats, p_limit, p_vmspace, p_sigacts, p_aio;
    uint32_t p_mqueue_cnt;
    uint32_t p_specdataref[2];
    int32_t p_exitsig, p_flag, p_sflag, p_slflag, p_lflag, p_stflag;
    int8_t p_stat;
    int8_t p_trace_enabled;
    int8_t p_pad1[2];
    int32_t p_pid;
    uint32_t p_pglist[2];
    uint32_t p_pptr;
    uint32_t p_sibling[2];
    uint32_t p_children, p_lwps, p_raslist;
    int32_t p_nlwps, p_nzlwps, p_nrlwps, p_nlwpwait, p_ndlwps, p_nlwpid;
    uint32_t p_nstopchild, p_waited;
    uint32_t p_zomblwp, p_vforklwp, p_sched_info;
    uint32_t p_estcpu, p_estcpu_inherited, p_forktime, p_pctcpu;
    uint32_t p_opptr, p_timers;
    int64_t p_rtime_sec;
    uint64_t p_rtime_frac;
    uint64_t p_uticks, p_sticks, p_iticks;
    int32_t p_traceflag;
    uint32_t p_tracep, p_textvp, p_emul, p_emuldata, p_execsw, p_klist, p_sigwaiters;
    uint32_t p_sigpend_info[2];
    uint32_t p_sigpend_set[4];
    uint32_t p_lwpctl;
    int32_t p_ppid, p_fpid;
    int32_t ps_signo, ps_code;
    uint32_t ps_lwp, ps_sigcode;
    uint32_t ps_sigignore[4], ps_sigcatch[4];
    uint8_t p_nice;
    char p_comm[17];
    uint32_t p_pgrp;
    uint32_t p_psstrp;
    uint32_t p_pax;
    uint16_t p_xstat, p_acflag;
    uint32_t p_md_syscall, p_md_pmc;
    char p_md_march[12];
    uint32_t p_stackbase;
    uint32_t p_dtrace;
};
static_assert(sizeof(struct kinfo_proc_image) == 448);
static_assert(offsetof(struct kinfo_proc_image, p_cred) == 48);
static_assert(offsetof(struct kinfo_proc_image, p_rtime_sec) == 224);
static_assert(offsetof(struct kinfo_proc_image, ps_signo) == 332);
static_assert(offsetof(struct kinfo_proc_image, p_comm) == 381);
static_assert(offsetof(struct kinfo_proc_image, p_dtrace) == 440);

// The extension after the image (408 bytes).
struct kinfo_eproc {
    uint32_t e_paddr;
    uint32_t e_sess;
    struct {
        uint32_t p_pad, p_ruid, p_svuid, p_rgid, p_svgid, p_refcnt;
    } e_pcred;
    struct {
        uint32_t cr_ref, cr_uid, cr_gid, cr_ngroups;
        uint32_t cr_groups[KI_NGROUPS];
    } e_ucred;
    uint8_t e_vm[216];
    int32_t e_ppid;
    int32_t e_pgid;
    int16_t e_jobc;
    int16_t e_pad338;
    uint32_t e_tdev;
    int32_t e_tpgid;
    uint32_t e_tsess;
    char e_wmesg[KI_WMESGLEN];
    uint8_t e_zero360[12];
    int32_t e_flag;
    char e_login[16];
    int32_t e_sid;
    uint8_t e_spare[12];
};
static_assert(sizeof(struct kinfo_eproc) == 408);
static_assert(offsetof(struct kinfo_eproc, e_ucred) == 32);
static_assert(offsetof(struct kinfo_eproc, e_vm) == 112);
static_assert(offsetof(struct kinfo_eproc, e_ppid) == 328);
static_assert(offsetof(struct kinfo_eproc, e_tdev) == 340);
static_assert(offsetof(struct kinfo_eproc, e_wmesg) == 352);
static_assert(offsetof(struct kinfo_eproc, e_flag) == 372);
static_assert(offsetof(struct kinfo_eproc, e_sid) == 392);

struct kinfo_proc {
    struct kinfo_proc_image kp_proc;
    struct kinfo_eproc kp_eproc;
};
static_assert(sizeof(struct kinfo_proc) == 856);

// The argument descriptor block at p_psstrp.
struct ps_strings_k {
    uint32_t ps_argvstr;
    int32_t ps_nargvstr;
    uint32_t ps_envstr;
    int32_t ps_nenvstr;
};
static_assert(sizeof(struct ps_strings_k) == 16);

extern "C" {
// kern.proc and kern.proc2.
int sysctl_doeproc(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                   const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int sysctl_kern_proc_args(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                          size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
// Fill one record of p (p_lock held); zombie: leave LWPs, address space
// and usage alone.  addresses: whether kernel addresses are shown.
void fill_kproc2(struct proc* p, struct kinfo_proc2* ki, bool zombie, bool addresses);
void fill_eproc(struct proc* p, struct kinfo_eproc* ep, bool zombie, bool addresses);
// p's argument descriptor block.
int copyin_psstrings(struct proc* p, struct ps_strings_k* arginfo);
// Passes p's argument (type 1) or environment (3) strings, each with its
// NUL, to cb(cookie, piece, offset, length) up to *limit bytes; *limit
// comes back as the bytes produced.
int copy_procargs(struct proc* p, int oid, size_t* limit, int (*cb)(void*, const void*, size_t, size_t),
                  void* cookie);
}
