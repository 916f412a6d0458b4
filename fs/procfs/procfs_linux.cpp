// The files of a Linux-layout procfs mount: the system-wide texts in the
// root and each process's stat and statm.  Every read builds the whole
// text again and serves the part at the read offset; nothing is kept
// between reads.  A write copies the caller's bytes into the scratch
// text and succeeds without effect, as the Linux programs that open these
// files read-write expect.

#include "fs/procfs/procfs.h"

#include <machine/cpu.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kinfo_proc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

extern "C" {
extern char ostype[];
extern char osrelease[];
}

namespace {

// Every text is formatted into a buffer of this size; the devices and
// stat texts give ENAMETOOLONG rather than a cut text.
constexpr size_t kTextSize = 8192;
constexpr unsigned long kPageBytes = 4096;
constexpr unsigned long kPageKB = 4;
// Linux readers parse the user stack's top and the compiler version;
// both are fixed texts here, not this machine's values.
constexpr unsigned long kLinuxStackTop = 0xefffe000UL;
constexpr const char* kLinuxGccVersion = "4.8.4";
// loadavg's last-pid column: a constant.
constexpr int kLinuxLastPid = 30000;

// The emulation sysctl tree: emul.<emulation>.kern.{ostype, osrelease, version}.
constexpr int kCtlEmul = 12;
constexpr int kEmulLinux = 1;
constexpr int kEmulLinux32 = 5;
constexpr int kEmulKern = 1;

// A sleeping kern_malloc block of kTextSize bytes, freed at scope end.
class text_buffer {
public:
    text_buffer() : bf_(static_cast<char*>(kern_malloc(kTextSize, 0))) {}
    ~text_buffer() { kern_free(bf_); }
    text_buffer(const text_buffer&) = delete;
    text_buffer& operator=(const text_buffer&) = delete;
    char* get() const { return bf_; }

private:
    char* bf_;
};

// The length snprintf reported, cut to what the buffer holds.
size_t held(int n, size_t size) {
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Serves a formatted text; an empty text gives no data.
int serve(char* bf, int n, struct uio* uio) {
    const size_t len = held(n, kTextSize);
    if (len == 0) return 0;
    return uiomove_frombuf(bf, len, uio);
}

unsigned long pbytes(unsigned long pages) { return pages * kPageBytes; }
unsigned long pkb(unsigned long pages) { return pages * kPageKB; }

// Hundredths of a second in a time value.
unsigned long long centis(const struct timeval& tv) {
    return (static_cast<unsigned long long>(tv.tv_sec) * 1000000ULL + static_cast<unsigned long long>(tv.tv_usec)) /
           10000ULL;
}

// ---- mounts

const char* linux_fstype(const char* name) {
    if (strcmp(name, "procfs") == 0) return "proc";
    if (strcmp(name, "ext2fs") == 0) return "ext2";
    return name;
}

// Appends n bytes of bf to the growing text *all of *alllen bytes.
void append(char** all, size_t* alllen, const char* bf, size_t n) {
    *all = static_cast<char*>(kern_realloc(*all, *alllen + n, 0));
    memcpy(*all + *alllen, bf, n);
    *alllen += n;
}

}  // namespace

extern "C" {

// One mounts line for sp; the text is cut at bf's size like any other.
int procfs_format_sfs(char* bf, size_t size, const struct statvfs* sp) {
    const uint32_t f = sp->f_flag;
    const int n = kern::snprintf(bf, size, "%s %s %s %s%s%s%s%s%s 0 0\n", sp->f_mntfromname, sp->f_mntonname,
                                 linux_fstype(sp->f_fstypename), (f & MNT_RDONLY) != 0 ? "ro" : "rw",
                                 (f & MNT_NOSUID) != 0 ? ",nosuid" : "", (f & MNT_NOEXEC) != 0 ? ",noexec" : "",
                                 (f & MNT_NODEV) != 0 ? ",nodev" : "", (f & MNT_SYNCHRONOUS) != 0 ? ",sync" : "",
                                 (f & MNT_NOATIME) != 0 ? ",noatime" : "");
    return static_cast<int>(held(n, size));
}

}  // extern "C"

namespace {

struct mounts_text {
    char* all = nullptr;
    size_t len = 0;
    bool have_root = false;
    int error = 0;  // the last statistics error
};

// Appends a line for each mount that can be marked busy and whose fresh
// statistics the caller may see.  vfs_busy and vfs_unbusy drop and retake
// mountlist_lock as their arguments say.
void mounts_walk(struct lwp* curl, struct statvfs* sb, char* bf, mounts_text* t) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&mountlist_lock);
    struct mount* nmp;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, &nmp) != 0) continue;
        const int error = dostatvfs(mp, sb, curl, ST_WAIT, 0);
        if (error == 0) {
            append(&t->all, &t->len, bf, static_cast<size_t>(procfs_format_sfs(bf, kTextSize, sb)));
            if (strcmp(sb->f_mntonname, "/") == 0) t->have_root = true;
        } else {
            t->error = error;
        }
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
}

// A chrooted caller whose root is no mount point still gets a "/" line,
// from the cached statistics of the mount holding its root.
void mounts_chroot_line(struct lwp* curl, struct statvfs* sb, char* bf, mounts_text* t) {
    struct vnode* root = curl->l_proc->p_cwdi->root_dir;
    if (t->have_root || root == nullptr) return;
    const int error = dostatvfs(root->v_mount, sb, curl, ST_NOWAIT, 1);
    if (error != 0) {
        t->error = error;
        return;
    }
    append(&t->all, &t->len, bf, static_cast<size_t>(procfs_format_sfs(bf, kTextSize, sb)));
}

// ---- devices

// Appends "%3d %s\n" for each named row with a major on the chosen side;
// false once the text would not fit.
bool devices_rows(char* bf, size_t* len, bool block) REQUIRES(device_lock) {
    for (int i = 0; i < max_devsw_convs; i++) {
        const struct devsw_conv& c = devsw_conv[i];
        const int major = block ? c.d_bmajor : c.d_cmajor;
        if (c.d_name == nullptr || major == -1) continue;
        const int n = kern::snprintf(bf + *len, kTextSize - *len, "%3d %s\n", major, c.d_name);
        if (n < 0 || static_cast<size_t>(n) >= kTextSize - *len) return false;
        *len += static_cast<size_t>(n);
    }
    return true;
}

// ---- per-process stat

const char kStateLetters[] = "0RRSTZXR8";

char state_letter(int stat) {
    if (stat < 0 || stat > 8) return '0';
    return kStateLetters[stat];
}

// What the stat line needs besides the process record, read under the
// process's lock.
struct stat_extra {
    struct timeval rt;
    unsigned long long rss_limit;
    unsigned long cminflt, cmajflt;
    struct timeval cutime, cstime;
};

void stat_extra_fill(struct proc* p, stat_extra* x) {
    *x = {};
    calcru(p, nullptr, nullptr, nullptr, &x->rt);
    if (p->p_limit != nullptr) x->rss_limit = static_cast<unsigned long long>(p->p_limit->pl_rlimit[RLIMIT_RSS].rlim_cur);
    if (p->p_stats != nullptr) {
        const struct rusage& cru = p->p_stats->p_cru;
        x->cminflt = static_cast<unsigned long>(cru.ru_minflt);
        x->cmajflt = static_cast<unsigned long>(cru.ru_majflt);
        x->cutime = cru.ru_utime;
        x->cstime = cru.ru_stime;
    }
}

// The start and end of the first map entry that is not a submap.
void first_entry(struct vmspace* vm, unsigned long* start, unsigned long* end) {
    struct vm_map* map = &vm->vm_map;
    *start = *end = 0;
    vm_map_lock_read(map);
    for (struct vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if ((e->etype & VMET_SUBMAP) != 0) continue;
        *start = static_cast<unsigned long>(e->start);
        *end = static_cast<unsigned long>(e->end);
        break;
    }
    vm_map_unlock_read(map);
}

// Kernel addresses (the wait channel) only for callers that may read the
// private process records.
bool shows_addresses(struct lwp* curl) {
    return kauth_authorize_system(curl->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT, nullptr, nullptr,
                                  nullptr) == 0;
}

int format_pid_stat(char* bf, const struct kinfo_proc2* ki, const stat_extra& x, unsigned long start,
                    unsigned long end) {
    const struct timeval ut = {static_cast<time_t>(ki->k_uutime_sec), static_cast<suseconds_t>(ki->k_uutime_usec)};
    const struct timeval st = {static_cast<time_t>(ki->k_ustime_sec), static_cast<suseconds_t>(ki->k_ustime_usec)};
    const struct timeval start_tv = {static_cast<time_t>(ki->k_ustart_sec),
                                     static_cast<suseconds_t>(ki->k_ustart_usec)};
    const unsigned tdev = ki->k_tdev == static_cast<uint32_t>(NODEV) ? 0u : ki->k_tdev;
    return kern::snprintf(
        bf, kTextSize,
        "%d (%s) %c %d %d %d %u %d %u %llu %lu %llu %lu %llu %llu %llu %llu %d %d %llu %lld %llu %lld %lu %llu %lu "
        "%lu %lu %u %u %u %u %u %u %llu %llu %llu %d %llu\n",
        static_cast<int>(ki->k_pid), ki->k_comm, state_letter(ki->k_stat), static_cast<int>(ki->k_ppid),
        static_cast<int>(ki->k_pgid), static_cast<int>(ki->k_sid), tdev, static_cast<int>(ki->k_tpgid),
        static_cast<unsigned>(ki->k_flag), static_cast<unsigned long long>(ki->k_uru[4]), x.cminflt,
        static_cast<unsigned long long>(ki->k_uru[5]), x.cmajflt, centis(ut), centis(st), centis(x.cutime),
        centis(x.cstime), static_cast<int>(ki->k_nice), static_cast<int>(ki->k_priority) - 20,
        static_cast<unsigned long long>(ki->k_nlwps), static_cast<long long>(x.rt.tv_sec), centis(start_tv),
        static_cast<long long>(ki->k_vm_msize), static_cast<unsigned long>(ki->k_vm_rssize) * 4UL, x.rss_limit,
        start, end, kLinuxStackTop, 0u, 0u, static_cast<unsigned>(ki->k_siglist[0]), 0u,
        static_cast<unsigned>(ki->k_sigignore[0]), static_cast<unsigned>(ki->k_sigcatch[0]),
        static_cast<unsigned long long>(ki->k_wchan), static_cast<unsigned long long>(ki->k_uru_nvcsw),
        static_cast<unsigned long long>(ki->k_uru_nivcsw), static_cast<int>(ki->k_exitsig), static_cast<unsigned long long>(ki->k_cpuid));
}

// ---- version

// Reads emul.<e>.kern.<item> into bf (size bytes).
int emul_string(int emul, int item, char* bf, size_t size) {
    const int name[4] = {kCtlEmul, emul, kEmulKern, item};
    size_t len = size;
    return sysctl_dispatch(name, 4, bf, &len, nullptr, 0, name, nullptr, &sysctl_root);
}

struct version_texts {
    char type[20];
    char release[20];
    char version[80];
};

// The Linux emulations answer with their own names, whose lookup errors
// the reader gets.
int version_linux(const char* emul, version_texts* v) {
    const int e = strcmp(emul, "linux32") == 0 ? kEmulLinux32 : kEmulLinux;
    int error = emul_string(e, 1, v->type, sizeof v->type);
    if (error == 0) error = emul_string(e, 2, v->release, sizeof v->release);
    if (error == 0) error = emul_string(e, 3, v->version, sizeof v->version);
    return error;
}

void version_native(version_texts* v) {
    strlcpy(v->type, ostype, sizeof v->type);
    strlcpy(v->release, osrelease, sizeof v->release);
    strlcpy(v->version, version, sizeof v->version);
    for (char* c = v->version; *c != '\0'; c++) {
        if (*c == '\n') {
            *c = '\0';
            break;
        }
    }
}

}  // namespace

extern "C" {

int procfs_domeminfo(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    const unsigned long managed = static_cast<unsigned long>(uvmexp.npages);
    const unsigned long freep = static_cast<unsigned long>(uvmexp.free);
    const unsigned long filep = uvmexp.file_pages;
    const unsigned long cached = static_cast<unsigned long>(uvmexp.anon_pages) + uvmexp.file_pages + uvmexp.exec_pages;
    const unsigned long swap = static_cast<unsigned long>(uvmexp.swpages);
    const unsigned long swapused = static_cast<unsigned long>(uvmexp.swpginuse);
    const int n = kern::snprintf(
        bf.get(), kTextSize,
        "        total:    used:    free:  shared: buffers: cached:\n"
        "Mem:  %8lu %8lu %8lu %8lu %8lu %8lu\n"
        "Swap: %8lu %8lu %8lu\n"
        "MemTotal:  %8lu kB\n"
        "MemFree:   %8lu kB\n"
        "MemShared: %8lu kB\n"
        "Buffers:   %8lu kB\n"
        "Cached:    %8lu kB\n"
        "SwapTotal: %8lu kB\n"
        "SwapFree:  %8lu kB\n",
        pbytes(managed), pbytes(managed - freep), pbytes(freep), 0UL, pbytes(filep), pbytes(cached), pbytes(swap),
        pbytes(swapused), pbytes(swap - swapused), pkb(managed), pkb(freep), 0UL, pkb(filep), pkb(cached), pkb(swap),
        pkb(swap - swapused));
    return serve(bf.get(), n, uio);
}

int procfs_docpuinfo(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    size_t len = kTextSize;
    char* bf = static_cast<char*>(kern_malloc(len, 0));
    if (procfs_getcpuinfstr(bf, &len) < 0) {
        // The routine said how much it needs: once more at that size.
        kern_free(bf);
        bf = len != 0 ? static_cast<char*>(kern_malloc(len, 0)) : nullptr;
        if (bf == nullptr || procfs_getcpuinfstr(bf, &len) < 0) len = 0;
    }
    const int error = len == 0 ? 0 : uiomove_frombuf(bf, len, uio);
    kern_free(bf);
    return error;
}

int procfs_douptime(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    struct timeval tv;
    microuptime(&tv);
    const unsigned long long idle = curcpu()->ci_schedstate.spc_cp_time[CP_IDLE];
    const unsigned long long h = static_cast<unsigned long long>(hz);
    const int n = kern::snprintf(bf.get(), kTextSize, "%lld.%02lu %llu.%02llu\n", static_cast<long long>(tv.tv_sec),
                                 static_cast<unsigned long>(tv.tv_usec / 10000), idle / h,
                                 ((idle % h) * 100 / h) % 100);
    return serve(bf.get(), n, uio);
}

int procfs_domounts(struct lwp* curl, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    mounts_text t;
    mounts_walk(curl, sb, bf.get(), &t);
    mounts_chroot_line(curl, sb, bf.get(), &t);
    kmem_free(sb, sizeof *sb);
    int error = t.error;
    if (t.len != 0) error = uiomove_frombuf(t.all, t.len, uio);
    kern_free(t.all);
    return error;
}

int procfs_dodevices(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    size_t len = strlcpy(bf.get(), "Character devices:\n", kTextSize);
    mutex_enter(&device_lock);
    bool fits = devices_rows(bf.get(), &len, false);
    if (fits) {
        const int n = kern::snprintf(bf.get() + len, kTextSize - len, "\nBlock devices:\n");
        fits = n >= 0 && static_cast<size_t>(n) < kTextSize - len;
        if (fits) len += static_cast<size_t>(n);
    }
    if (fits) fits = devices_rows(bf.get(), &len, true);
    mutex_exit(&device_lock);
    if (!fits) return ENAMETOOLONG;
    return uiomove_frombuf(bf.get(), len, uio);
}

int procfs_docpustat(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    const struct cpu_info* ci = curcpu();
    const uint64_t* cp = ci->ci_schedstate.spc_cp_time;
    const auto u = static_cast<unsigned long long>(cp[CP_USER]);
    const auto ni = static_cast<unsigned long long>(cp[CP_NICE]);
    const auto sy = static_cast<unsigned long long>(cp[CP_SYS]);
    const auto id = static_cast<unsigned long long>(cp[CP_IDLE]);
    const int n = kern::snprintf(bf.get(), kTextSize,
                                 "cpu %llu %llu %llu %llu\n"
                                 "cpu%d %llu %llu %llu %llu\n"
                                 "disk 0 0 0 0\npage %u %u\nswap %u %u\nintr %llu\nctxt %llu\nbtime %lld\n",
                                 u, ni, sy, id, static_cast<int>(ci->ci_index), u, ni, sy, id,
                                 static_cast<unsigned>(uvmexp.page_ins), static_cast<unsigned>(uvmexp.pageouts),
                                 static_cast<unsigned>(uvmexp.swap_ins), static_cast<unsigned>(uvmexp.swap_outs),
                                 static_cast<unsigned long long>(ci->ci_data.cpu_nintr),
                                 static_cast<unsigned long long>(ci->ci_data.cpu_nswtch),
                                 static_cast<long long>(boottime.tv_sec));
    if (n < 0 || static_cast<size_t>(n) >= kTextSize) return ENAMETOOLONG;
    return serve(bf.get(), n, uio);
}

int procfs_doloadavg(struct lwp*, struct proc*, struct procfs_node*, struct uio* uio) {
    text_buffer bf;
    int whole[3], hund[3];
    for (int i = 0; i < 3; i++) {
        const auto v = static_cast<unsigned long long>(averunnable.ldavg[i]);
        whole[i] = static_cast<int>(v / FSCALE);
        hund[i] = static_cast<int>((v * 100 / FSCALE) % 100);
    }
    const int n = kern::snprintf(bf.get(), kTextSize, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", whole[0], hund[0],
                                 whole[1], hund[1], whole[2], hund[2], 1, static_cast<int>(nprocs), kLinuxLastPid);
    return serve(bf.get(), n, uio);
}

int procfs_doversion(struct lwp* curl, struct proc*, struct procfs_node*, struct uio* uio) {
    const struct emul* e = curl->l_proc->p_emul;
    const char* emul = e != nullptr && e->e_name != nullptr ? e->e_name : "";
    version_texts v = {};
    int error = 0;
    sysctl_lock(false);
    if (strncmp(emul, "linux", 5) == 0)
        error = version_linux(emul, &v);
    else
        version_native(&v);
    sysctl_unlock();
    if (error != 0) return error;
    text_buffer bf;
    const int n = kern::snprintf(bf.get(), kTextSize, "%s version %s (%s@localhost) (gcc version %s) %s\n", v.type,
                                 v.release, emul, kLinuxGccVersion, v.version);
    return serve(bf.get(), n, uio);
}

int procfs_do_pid_stat(struct lwp* curl, struct lwp* l, struct procfs_node*, struct uio* uio) {
    struct proc* p = l->l_proc;
    struct vmspace* vm;
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) return error;
    unsigned long start, end;
    first_entry(vm, &start, &end);

    auto* ki = static_cast<struct kinfo_proc2*>(kmem_alloc(sizeof(struct kinfo_proc2), KM_SLEEPOK));
    if (ki == nullptr) {
        uvmspace_free(vm);
        return ENOMEM;
    }
    const bool addresses = shows_addresses(curl);
    stat_extra x;
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    fill_kproc2(p, ki, false, addresses);
    stat_extra_fill(p, &x);
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);

    text_buffer bf;
    const int n = format_pid_stat(bf.get(), ki, x, start, end);
    kmem_free(ki, sizeof *ki);
    uvmspace_free(vm);
    if (n < 0 || static_cast<size_t>(n) >= kTextSize) return ENAMETOOLONG;
    return serve(bf.get(), n, uio);
}

int procfs_do_pid_statm(struct lwp*, struct lwp* l, struct procfs_node*, struct uio* uio) {
    struct proc* p = l->l_proc;
    struct vmspace* vm;
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) return error;
    const struct pmap* pm = vm->vm_map.pmap;
    const unsigned long rss = pm != nullptr ? static_cast<unsigned long>(pm->pm_stats.resident_count) : 0;
    const auto ts = static_cast<unsigned long>(vm->vm_tsize);
    const auto ds = static_cast<unsigned long>(vm->vm_dsize);
    const auto ss = static_cast<unsigned long>(vm->vm_ssize);
    const unsigned long ixrss = p->p_stats != nullptr ? static_cast<unsigned long>(p->p_stats->p_ru.ru_ixrss) : 0;
    uvmspace_free(vm);
    text_buffer bf;
    const int n = kern::snprintf(bf.get(), kTextSize, "%lu %lu %lu %lu %lu %lu %lu\n", ts + ds + ss, rss, ixrss, ts,
                                 ds, ss, 0UL);
    return serve(bf.get(), n, uio);
}

}  // extern "C"
