// The debugger's process walkers and the process listings ("ps", show
// proc).  Records are copied whole before use: a damaged pointer costs the
// machine layer's message and zeros, never a second fault.

#include "ddb/db_proc.h"

#include <machine/cpu.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "lib/libkern/libkern.h"
#include "sys/exec.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/systm.h"

// Walks the kernel's process, LWP and CPU lists from inside the debugger and prints what it finds.
// List heads are looked up by kernel symbol name, and the walkers hand back kernel addresses,
// which are followed only through db_copy_record, db_copy_string or db_read_bytes. The listings
// copy each record into one of the static buffers shared by the code below, print from that copy
// and take the next link from it, so a buffer must not be refilled while its last contents are
// still needed. The CPU walk keeps its state in the two globals here, set by db_cpu_first and used
// by db_cpu_next.
u_int db_ncpu;
// Kernel address of the CPU pointer array, not a copy of it, so its elements are fetched with
// read_field.
struct cpu_info** db_cpu_infos;

namespace {

// A copy of the pointer-sized or int-sized field at kaddr.
template <typename T>
T read_field(const T* kaddr) {
    T v{};
    db_copy_record(kaddr, &v, sizeof v);
    return v;
}

vaddr_t as_vaddr(const void* p) { return reinterpret_cast<vaddr_t>(p); }
unsigned long as_ulong(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

template <typename T>
T* from_expr(db_expr_t addr) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<db_addr_t>(addr)));
}

bool lwp_running(const struct lwp* l) { return l->l_stat == LSONPROC || (l->l_pflag & LP_RUNNING) != 0; }

int lwp_cpu_index(const struct lwp* l) {
    // The LWP is a copy but l_cpu still points into the kernel. Taking the address of ci_index
    // below reads nothing; read_field does the fetch. An LWP with no CPU shows as -1.
    if (l->l_cpu == nullptr) return -1;
    return static_cast<int>(read_field(&l->l_cpu->ci_index));
}

// The command name of a copied process, terminated whatever the copy held.
const char* proc_comm(struct proc* p) {
    // This writes into the record, so p must be a debugger copy and never a kernel address.
    p->p_comm[sizeof p->p_comm - 1] = '\0';
    return p->p_comm;
}

// Sixteen characters and the NUL. lwp_name and lwp_wmesg assume this size, so each buffer passed
// to them must have at least this many bytes.
constexpr size_t kNameSize = 17;

// Walks that print nothing until they find what they look for would spin
// for ever on a damaged list that loops; listings stop at the pager.
constexpr int kWalkLimit = 1 << 16;

// The LWP's own name, else the process's command name.
void lwp_name(const struct lwp* l, struct proc* p, char* buf) {
    buf[0] = '\0';
    if (l->l_name != nullptr) db_copy_string(l->l_name, buf, kNameSize);
    if (buf[0] == '\0') strlcpy(buf, proc_comm(p), kNameSize);
}

// The wait message, shown only while the LWP both waits on a channel and
// says why.
void lwp_wmesg(const struct lwp* l, char* buf) {
    buf[0] = '\0';
    if (l->l_wchan != nullptr && l->l_wmesg != nullptr) db_copy_string(l->l_wmesg, buf, kNameSize);
}

// One process and one LWP at a time: a new copy_from replaces the contents seen through pointers
// returned earlier.
db_record<struct proc> proc_buf;
db_record<struct lwp> lwp_buf;
db_record<struct lwp> no_lwp;  // stays zero: a process without LWPs

}  // namespace

void db_copy_record(const void* kaddr, void* buf, size_t size) {
    // Cleared first, so bytes that the read does not fill stay zero, and pointers among them come
    // out null and end a walk.
    memset(buf, 0, size);
    db_read_bytes(as_vaddr(kaddr), size, static_cast<char*>(buf));
}

void db_copy_string(const char* addr, char* buf, size_t len) {
    if (len == 0) return;
    size_t n = 0;
    // Byte by byte: a short string near the end of a mapping must not read
    // past it.
    if (addr != nullptr)
        for (; n + 1 < len; n++) {
            // Starting from NUL means that a read which stores nothing ends the string here.
            char c = 0;
            db_read_bytes(as_vaddr(addr + n), 1, &c);
            if (c == '\0') break;
            buf[n] = c;
        }
    // Reached with n at most len - 1: a 17-byte buffer takes 16 characters and then this NUL. A
    // null address gives an empty string.
    buf[n] = '\0';
}

struct proc* db_proc_first(void) { return static_cast<struct proc*>(db_read_ptr("allproc_head")); }

// Takes the kernel address of the process, not a copy; only the link field is read.
struct proc* db_proc_next(struct proc* p) { return read_field(&p->p_list.le_next); }

struct proc* db_proc_find(pid_t pid) {
    // Each step reads two fields from the kernel, and after 65536 processes the search gives up as
    // if the pid did not exist.
    int left = kWalkLimit;
    for (struct proc* p = db_proc_first(); p != nullptr && left-- > 0; p = db_proc_next(p))
        if (read_field(&p->p_pid) == pid) return p;
    return nullptr;
}

struct lwp* db_lwp_first(void) { return static_cast<struct lwp*>(db_read_ptr("alllwp_head")); }

struct lwp* db_lwp_next(struct lwp* l) { return read_field(&l->l_list.le_next); }

struct cpu_info* db_cpu_first(void) {
    // Both globals are read afresh at the start of a walk, so db_cpu_first has to run before
    // db_cpu_next.
    db_ncpu = static_cast<u_int>(db_read_int("ncpu"));
    db_cpu_infos = static_cast<struct cpu_info**>(db_read_ptr("cpu_infos"));
    if (db_ncpu == 0 || db_cpu_infos == nullptr) return nullptr;
    return read_field(&db_cpu_infos[0]);
}

struct cpu_info* db_cpu_next(struct cpu_info* ci) {
    u_int next = read_field(&ci->ci_index) + 1;
    // An index of 0xffffffff wraps to 0, which would restart the walk, so 0 ends it too. With one
    // CPU, index 0 gives next 1, which is not below db_ncpu, and the walk ends.
    if (db_cpu_infos == nullptr || next == 0 || next >= db_ncpu) return nullptr;
    return read_field(&db_cpu_infos[next]);
}

void db_lwp_whatis(uintptr_t addr, void (*pr)(const char*, ...)) {
    // The kernel stack follows the PCB in the u-area, to its end.
    constexpr uintptr_t kStackOffset = 608;
    constexpr size_t kStackSize = 7584;
    int left = kWalkLimit;
    for (struct lwp* kl = db_lwp_first(); kl != nullptr && left-- > 0; kl = db_lwp_next(kl)) {
        struct lwp* l = lwp_buf.copy_from(kl);
        // No u-area means no stack to compare; an LWP record that read as zeros is passed over
        // here as well.
        if (l->l_addr == nullptr) continue;
        // Rounded up to 8 bytes. With l_addr 0x1000 the stack starts at 0x1260 and its 7584 bytes
        // end just before 0x3000, 8192 bytes above l_addr.
        uintptr_t stack = (reinterpret_cast<uintptr_t>(l->l_addr) + kStackOffset + 7) & ~static_cast<uintptr_t>(7);
        // Comparing the offset rather than stack + kStackSize avoids an overflow near the top of
        // the address space; the first test keeps the subtraction from wrapping.
        if (addr >= stack && addr - stack < kStackSize)
            pr("%p is %p+%zu, LWP %p's stack\n", reinterpret_cast<void*>(addr), reinterpret_cast<void*>(stack),
               static_cast<size_t>(addr - stack), static_cast<void*>(kl));
    }
}

void db_show_all_procs(db_expr_t, bool, db_expr_t, const char* modif) {
    // Only the first modifier letter counts here; any after it are ignored.
    const char mode = modif[0] == '\0' ? 'l' : modif[0];
    switch (mode) {
    case 'a':
        db_printf("PID  %10s %18s %18s %18s\n", "COMMAND", "STRUCT PROC *", "UAREA *", "VMSPACE/VM_MAP");
        break;
    case 'l':
        db_printf("PID   %4s S %3s %9s %18s %18s %-8s\n", "LID", "CPU", "FLAGS", "STRUCT LWP *", "NAME", "WAIT");
        break;
    case 'n':
        db_printf("PID  %8s %8s %10s S %7s %4s %16s %7s\n", "PPID", "PGRP", "UID", "FLAGS", "LWPS", "COMMAND",
                  "WAIT");
        break;
    case 'w':
        db_printf("PID  %4s %16s %8s %4s %-12s%s\n", "LID", "COMMAND", "EMUL", "PRI", "WAIT-MSG", "WAIT-CHANNEL");
        break;
    default:
        db_printf("usage: show all procs [/a] [/l] [/n] [/w]\n");
        db_printf("\t/a == show process address info\n");
        db_printf("\t/l == show LWP info [default]\n");
        db_printf("\t/n == show normal process info\n");
        db_printf("\t/w == show process wait/emul info\n");
        return;
    }

    char name[kNameSize];
    char wmesg[kNameSize];
    // Links come from the copies: a damaged one is read (and reported) once.
    for (struct proc* kp = db_proc_first(); kp != nullptr; kp = proc_buf->p_list.le_next) {
        struct proc* p = proc_buf.copy_from(kp);
        // A process record that read as zeros is skipped here too, and its null link then ends the
        // loop.
        if (p->p_stat == 0) continue;
        // Modes a and n describe only this first LWP. The zero record keeps l valid for a process
        // without any, so its u-area prints as 0 and its wait message is empty.
        struct lwp* l = p->p_lwps != nullptr ? lwp_buf.copy_from(p->p_lwps) : no_lwp.get();
        db_printf("%-5d", static_cast<int>(p->p_pid));
        switch (mode) {
        case 'a':
            db_printf("%10.10s %18lx %18lx %18lx\n", proc_comm(p), as_ulong(kp), as_ulong(l->l_addr),
                      as_ulong(p->p_vmspace));
            break;
        case 'n': {
            pid_t ppid = p->p_pptr != nullptr ? read_field(&p->p_pptr->p_pid) : 0;
            pid_t pgid = p->p_pgrp != nullptr ? read_field(&p->p_pgrp->pg_id) : 0;
            uid_t uid = 0;
            if (p->p_cred != nullptr) {
                // The credential record is private to its owner: copy it
                // and let the owner read the copy.
                alignas(8) static unsigned char cred[KAUTH_CRED_SIZE];
                db_copy_record(p->p_cred, cred, sizeof cred);
                uid = kauth_cred_getuid(reinterpret_cast<kauth_cred_t>(cred));
            }
            lwp_wmesg(l, wmesg);
            db_printf("%8d %8d %10d %d %#7x %4d %16s %7.7s\n", static_cast<int>(ppid), static_cast<int>(pgid), static_cast<int>(uid), p->p_stat,
                      p->p_flag, p->p_nlwps, proc_comm(p), wmesg);
            break;
        }
        case 'l':
        case 'w': {
            char emul[kNameSize];
            emul[0] = '\0';
            // Two fetches: the name pointer out of the kernel's emulation record, then the string
            // it points to.
            if (mode == 'w' && p->p_emul != nullptr) db_copy_string(read_field(&p->p_emul->e_name), emul, sizeof emul);
            bool first = true;
            // The step runs after the body, so l is by then the copy of kl. Nothing in the body
            // after copy_from may refill lwp_buf, or the link would belong to another LWP.
            for (struct lwp* kl = p->p_lwps; kl != nullptr; kl = l->l_sibling.le_next) {
                l = lwp_buf.copy_from(kl);
                // The pid of the first line was printed before the switch; later LWPs repeat it to
                // keep the columns aligned.
                if (!first) db_printf("%-5d", static_cast<int>(p->p_pid));
                first = false;
                const char mark = lwp_running(l) ? '>' : ' ';
                lwp_wmesg(l, wmesg);
                if (mode == 'l') {
                    lwp_name(l, p, name);
                    db_printf("%c%4d %d %3d %9x %18lx %18s %-8s\n", mark, static_cast<int>(l->l_lid), l->l_stat, lwp_cpu_index(l),
                              l->l_flag, as_ulong(kl), name, wmesg);
                } else {
                    db_printf("%c%4d %16s %8s %4d %-12s %-18lx\n", mark, static_cast<int>(l->l_lid), proc_comm(p), emul,
                              static_cast<int>(lwp_eprio(l)), wmesg, as_ulong(l->l_wchan));
                }
            }
            // A process whose LWPs are all gone still ends its line.
            if (first) db_printf("\n");
            break;
        }
        }
    }
}

namespace {

// kl is the kernel address, used only for printing; l is its copy. Unlike lwp_name, an LWP without
// its own name gets no fallback to the command name, and the brackets are left out.
void show_lwp(struct lwp* kl, struct lwp* l) {
    char name[kNameSize];
    name[0] = '\0';
    if (l->l_name != nullptr) db_copy_string(l->l_name, name, sizeof name);
    db_printf("%slwp %d", lwp_running(l) ? "> " : "  ", static_cast<int>(l->l_lid));
    if (name[0] != '\0') db_printf(" [%s]", name);
    db_printf(" %lx pcb %lx\n", as_ulong(kl), as_ulong(l->l_addr));
    db_printf("    stat %d flags %x cpu %d pri %d \n", l->l_stat, l->l_flag, lwp_cpu_index(l),
              static_cast<int>(lwp_eprio(l)));
    if (l->l_wchan != nullptr && l->l_wmesg != nullptr) {
        char wmesg[kNameSize];
        db_copy_string(l->l_wmesg, wmesg, sizeof wmesg);
        db_printf("    wmesg %s wchan %lx\n", wmesg, as_ulong(l->l_wchan));
    }
}

}  // namespace

void db_show_proc(db_expr_t addr, bool have_addr, db_expr_t, const char* modif) {
    const char mode = modif[0] == '\0' ? 'p' : modif[0];
    // More than one modifier letter is refused, so "/ap" prints the usage, while an empty modifier
    // means a pid.
    if (!have_addr || (mode != 'a' && mode != 'p') || (modif[0] != '\0' && modif[1] != '\0')) {
        db_printf("usage: show proc [/a] [/p] address|pid\n");
        db_printf("\t/a == argument is an address of any lwp\n");
        db_printf("\t/p == argument is a pid [default]\n");
        return;
    }
    struct lwp* only = nullptr;
    struct proc* kp;
    if (mode == 'a') {
        only = from_expr<struct lwp>(addr);
        db_printf("lwp_t %lx\n", as_ulong(only));
        // Only the owner is needed from this copy; an LWP that read as zeros gives null and is
        // reported below as a bad address.
        kp = lwp_buf.copy_from(only)->l_proc;
    } else {
        kp = db_proc_find(addr);
    }
    // Also reached when no process has the given pid.
    if (kp == nullptr) {
        db_printf("bad address\n");
        return;
    }
    struct proc* p = proc_buf.copy_from(kp);
    db_printf("%s: pid %d proc %lx vmspace/map %lx flags %x\n", proc_comm(p), static_cast<int>(p->p_pid), as_ulong(kp),
              as_ulong(p->p_vmspace), p->p_flag);
    // An LWP address shows that LWP alone; a pid shows all LWPs of the process.
    if (only != nullptr) {
        show_lwp(only, lwp_buf.copy_from(only));
        return;
    }
    for (struct lwp* kl = p->p_lwps; kl != nullptr;) {
        struct lwp* l = lwp_buf.copy_from(kl);
        show_lwp(kl, l);
        // Read after show_lwp, which works because show_lwp leaves lwp_buf alone.
        kl = l->l_sibling.le_next;
    }
}
