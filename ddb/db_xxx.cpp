// The debugger's system inspection: kill, the message buffer, the panic
// string, event counters, a process's open files, address identification,
// and the show words that hand an object to its subsystem's printer.

#include <machine/intr.h>

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_proc.h"
#include "sys/aio.h"
#include "sys/buf.h"
#include "sys/evcnt.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mqueue.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

namespace {

template <typename T>
T* from_expr(db_expr_t addr) {
    // Cuts the expression to an address first and only then widens it to a pointer. No memory is
    // touched here, so the result may point anywhere.
    return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<db_addr_t>(addr)));
}

// Finds the letter at any position, unlike full_modifier, which looks at the first one only: for
// "if" this finds the f, while full_modifier says no. An empty string has no modifiers in either.
bool has_modifier(const char* modif, char c) {
    for (; *modif != '\0'; modif++)
        if (*modif == c) return true;
    return false;
}

bool full_modifier(const char* modif) { return modif[0] == 'f'; }

}  // namespace

// Reads "pid" or "pid, signal" from the lexer itself; without a signal it sends SIGTERM. All
// parsing and range checks come before any lock is taken, so a db_error that ends the command
// leaves none held.
void db_kill_proc(db_expr_t, bool, db_expr_t, const char*) {
    db_expr_t pid;
    db_expr_t sig = SIGTERM;
    if (!db_expression(&pid)) db_error("pid?\n");
    int t = db_read_token();
    if (t == tCOMMA) {
        if (!db_expression(&sig)) db_error("sig?\n");
        t = db_read_token();
    }
    if (t != tEOL) db_error("?\n");
    // The signal code indexes its tables by the number unchecked.
    if (sig < 1 || sig >= NSIG) {
        db_printf("signal %d out of range 1 to %d\n", static_cast<int>(sig), NSIG - 1);
        // The message is already out, so db_error gets no text and just ends the command. Signal 0
        // is refused too.
        db_error(nullptr);
    }

    // The holder of the process lock is frozen too: never wait for it.
    const bool locked = proc_lock != nullptr && mutex_tryenter(proc_lock) != 0;
    struct proc* p = proc_find(pid);
    if (p == nullptr) {
        db_printf("no such proc\n");
    } else {
        // Zeroed first, so every field but the signal number reaches kpsignal2 as zero.
        ksiginfo_t ksi{};
        ksi.ksi_signo = sig;
        mutex_enter(p->p_lock);
        kpsignal2(p, &ksi);
        mutex_exit(p->p_lock);
    }
    // Released only if the try above took it; otherwise the lock is unset or belongs to someone
    // else.
    if (locked) mutex_exit(proc_lock);
}

// Prints the whole message buffer, or only its last addr bytes when an address is given. The count
// is in stored bytes, so tags and NULs that are not printed use it up as well.
void db_dmesg(db_expr_t addr, bool have_addr, db_expr_t, const char*) {
    const int enabled = db_read_int("msgbufenabled");
    const auto* kmb = static_cast<const struct msgbuf*>(db_read_ptr("msgbufp"));
    // The zeros matter when the copy below is skipped: a null buffer pointer leaves size 0, which
    // the check then rejects.
    int32_t hdr[4] = {};  // magic, write index, read index, size
    if (enabled != 0 && kmb != nullptr) db_copy_record(kmb, hdr, sizeof hdr);
    const int32_t bufx = hdr[1];
    const int32_t size = hdr[3];
    // A header whose indices do not fit its size is as good as none.
    if (enabled == 0 || hdr[0] != MSG_MAGIC || size <= 0 || bufx < 0 || bufx >= size) {
        db_printf("message buffer not available\n");
        return;
    }
    const uint32_t usize = static_cast<uint32_t>(size);
    uint32_t count = usize;
    // The write index is where the next byte goes, so in a full ring it is also the oldest byte.
    // In a ring not yet full, the unwritten NULs from there on are skipped while printing.
    uint32_t start = static_cast<uint32_t>(bufx);
    if (have_addr && static_cast<db_addr_t>(addr) < usize) {
        count = static_cast<db_addr_t>(addr);
        // Steps back count bytes from the write index; adding usize first keeps the unsigned sum
        // from going below zero. With usize 100, index 30 and count 50, start is 80: bytes 80 to
        // 99, then 0 to 29.
        start = (start + usize - count) % usize;
    }
    const char* text = reinterpret_cast<const char*>(kmb) + MSGBUF_HDRSIZE;

    // The oldest byte starts a line (the writer drops whole lines); a
    // shorter window starts one when the byte before it ends a line or was
    // never written.
    char prev = 0;
    // Looks at the byte just before the window; for start 0 that is the last byte of the ring.
    if (count < usize) db_copy_record(text + (start + usize - 1) % usize, &prev, 1);
    bool line_start = count == usize || prev == '\n' || prev == '\0';
    bool in_tag = false;
    char last = '\n';
    char chunk[64];
    for (uint32_t done = 0; done < count;) {
        const uint32_t pos = (start + done) % usize;
        uint32_t n = count - done;
        // A piece may not cross the end of the ring nor overfill chunk. In the example of 100
        // bytes from 80, the first piece is 20 bytes and the second is 30 from position 0.
        if (n > usize - pos) n = usize - pos;
        if (n > sizeof chunk) n = sizeof chunk;
        db_copy_record(text + pos, chunk, n);
        for (uint32_t i = 0; i < n; i++) {
            const char c = chunk[i];
            // Drops a "<...>" tag at the start of a line, so "<4>text" prints as "text". The state
            // lives outside both loops because a tag can be split between two pieces. A "<" later
            // in a line is ordinary text.
            if (in_tag) {
                if (c == '>') in_tag = false;
                continue;
            }
            if (c == '<' && line_start) {
                in_tag = true;
                line_start = false;
                continue;
            }
            if (c == '\0') continue;
            db_printf("%c", c);
            last = c;
            line_start = c == '\n';
        }
        done += n;
    }
    // last starts as a newline, so a window with nothing to print adds no blank line.
    if (last != '\n') db_printf("\n");
}

void db_show_panic(db_expr_t, bool, db_expr_t, const char*) {
    const int s = splhigh();
    db_printf("Panic string: %s\n", panicstr);
    splx(s);
}

// The letters i, m and t pick event types, and none of them means all three. The letter f adds
// counters that are still zero: "fi" lists every interrupt counter, "i" only those that have
// counted.
void db_event_print_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    const bool full = has_modifier(modif, 'f');
    bool intr = has_modifier(modif, 'i');
    bool misc = has_modifier(modif, 'm');
    bool trap = has_modifier(modif, 't');
    if (!intr && !misc && !trap) intr = misc = trap = true;

    static db_record<struct evcnt> ev_buf;
    // A stored length is 8 bits: 255 characters and the terminator.
    char group[256];
    char name[256];
    for (auto* kev = static_cast<const struct evcnt*>(db_read_ptr("allevents")); kev != nullptr;
         kev = ev_buf->ev_list.tqe_next) {
        // The copy has to come first in the body: the loop step takes the next pointer from
        // ev_buf, also after each continue below.
        const struct evcnt* ev = ev_buf.copy_from(kev);
        if (ev->ev_count == 0 && !full) continue;
        const bool shown = (ev->ev_type == EVCNT_KIND_MISC && misc) || (ev->ev_type == EVCNT_KIND_INTR && intr) ||
                           (ev->ev_type == EVCNT_KIND_TRAP && trap);
        if (!shown) continue;
        db_copy_string(ev->ev_group, group, static_cast<size_t>(ev->ev_grouplen) + 1);
        db_copy_string(ev->ev_name, name, static_cast<size_t>(ev->ev_namelen) + 1);
        db_printf("evcnt type %d: %s ", ev->ev_type, group);
        db_printf("%s = %lld\n", name, static_cast<long long>(ev->ev_count));
    }
}

// The address is that of a process structure, not a pid. Each structure on the way to a file is
// copied before its fields are used, and descriptors that are not vnodes are passed over silently.
void db_show_files_cmd(db_expr_t addr, bool have_addr, db_expr_t, const char* modif) {
    // Address 0 is the vector page here: reading a "process" there would
    // follow whatever the vectors hold.
    if (!have_addr) db_error("address?\n");
    // One buffer per type, because fdp is still read after later copies; a second copy_from on the
    // same buffer replaces what the first one read.
    static db_record<struct proc> proc_buf;
    static db_record<struct filedesc> fd_buf;
    static db_record<struct fdfile> ff_buf;
    static db_record<struct file> file_buf;
    const struct proc* p = proc_buf.copy_from(from_expr<struct proc>(addr));
    if (p->p_fd == nullptr) return;
    const struct filedesc* fdp = fd_buf.copy_from(p->p_fd);
    const struct fdslot_array* sa = fdp->fd_slots;
    if (sa == nullptr) return;
    uint32_t count = 0;
    db_copy_record(&sa->sa_count, &count, sizeof count);
    // Slots above the highest descriptor in use are empty; stopping there
    // also bounds a walk over a damaged count.
    if (fdp->fd_maxused < 0) return;
    // fd_maxused is an index, so the count is one more: with fd_maxused 5 and sa_count 20, slots 0
    // to 5 are read. The negative test must come first, as -2 would become 0xffffffff here and
    // limit nothing.
    if (count > static_cast<uint32_t>(fdp->fd_maxused) + 1) count = static_cast<uint32_t>(fdp->fd_maxused) + 1;
    // A grown array's slots run on past the declared bound.
    const char* slots = reinterpret_cast<const char*>(sa) + offsetof(struct fdslot_array, sa_slot);
    for (uint32_t i = 0; i < count; i++) {
        struct fdfile* kff = nullptr;
        // Slots hold pointers, and the slot array itself is still in kernel memory, so each
        // pointer is fetched by a copy of its own.
        db_copy_record(slots + i * sizeof kff, &kff, sizeof kff);
        if (kff == nullptr) continue;
        struct file* kfp = ff_buf.copy_from(kff)->fdf_file;
        if (kfp == nullptr) continue;
        const struct file* fp = file_buf.copy_from(kfp);
        if (fp->f_filetype != FTYPE_VNODE || fp->f_object == nullptr) continue;
        // The printer gets the vnode's kernel address, not a copy.
        vfs_vnode_print(static_cast<struct vnode*>(fp->f_object), full_modifier(modif), db_printf);
    }
}

// Asks each subsystem in turn and does not stop at a match, so one address can be reported by
// several of them.
void db_whatis_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    const uintptr_t a = static_cast<db_addr_t>(addr);
    db_lwp_whatis(a, db_printf);
    pool_whatis(a, db_printf);
    vmem_whatis(a, db_printf);
    uvm_whatis(a, db_printf);
    module_whatis(a, db_printf);
}

// ---- The words that hand an object to its owner's printer.

void db_vmem_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    vmem_print(static_cast<db_addr_t>(addr), modif, db_printf);
}

void db_vnode_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    vfs_vnode_print(from_expr<struct vnode>(addr), full_modifier(modif), db_printf);
}

void db_uvmexp_print_cmd(db_expr_t, bool, db_expr_t, const char*) { uvmexp_print(db_printf); }

// The modifier string goes through whole, for the pool code to interpret; the printers given
// full_modifier learn only whether it begins with f.
void db_pool_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    pool_printit(from_expr<struct pool>(addr), modif, db_printf);
}

void db_page_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    uvm_page_printit(from_expr<struct vm_page>(addr), full_modifier(modif), db_printf);
}

void db_object_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    uvm_object_printit(from_expr<struct uvm_object>(addr), full_modifier(modif), db_printf);
}

void db_namecache_print_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    namecache_print(from_expr<struct vnode>(addr), db_printf);
}

void db_mbuf_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    m_print(from_expr<const struct mbuf>(addr), modif, db_printf);
}

void db_mount_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    vfs_mount_print(from_expr<struct mount>(addr), full_modifier(modif), db_printf);
}

void db_map_print_cmd(db_expr_t addr, bool have_addr, db_expr_t, const char* modif) {
    // Without an address the map is the one the kernel_map variable points to. That symbol is
    // looked up only in this case, so an explicit address works even if the lookup would fail.
    struct vm_map* map =
        have_addr ? from_expr<struct vm_map>(addr) : static_cast<struct vm_map*>(db_read_ptr("kernel_map"));
    uvm_map_printit(map, full_modifier(modif), db_printf);
}

void db_lock_print_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    lockdebug_lock_print(from_expr<void>(addr), db_printf);
}

void db_buf_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    vfs_buf_print(from_expr<struct buf>(addr), full_modifier(modif), db_printf);
}

void db_show_all_pages(db_expr_t, bool, db_expr_t, const char*) { uvm_page_printall(db_printf); }

void db_show_all_pools(db_expr_t, bool, db_expr_t, const char* modif) { pool_printall(modif, db_printf); }

void db_show_all_vmems(db_expr_t, bool, db_expr_t, const char* modif) { vmem_printall(modif, db_printf); }

void db_show_aio_jobs(db_expr_t, bool, db_expr_t, const char*) { aio_print_jobs(db_printf); }

void db_show_mqueue_cmd(db_expr_t, bool, db_expr_t, const char*) { mqueue_print_list(db_printf); }

void db_show_module_cmd(db_expr_t, bool, db_expr_t, const char*) { module_print_list(db_printf); }

void db_show_sched_qs(db_expr_t, bool, db_expr_t, const char*) { sched_print_runqueue(db_printf); }
