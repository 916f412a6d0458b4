// The ELF core file: header, one PT_LOAD per region of the address space
// with its trailing zeros left out, the notes (the process first, then
// two per LWP, the dumping one first), then the regions' contents.

#include <machine/param.h>
#include <machine/reg.h>

#include "kern/kern_core_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

namespace {

// The ELF values a core file needs beyond those of sys/exec_elf.h.
constexpr Elf32_Half kEtCore = 4;
constexpr Elf32_Half kEmArm = 40;
constexpr Elf32_Word kPtNote = 4;
constexpr uint32_t kPhNumEscape = 0xffff;  // e_phnum when the count is in the section header
constexpr size_t kTrimChunk = 1024;

// A note's header, as the ELF format lays it out.
struct core_nhdr {
    uint32_t n_namesz;
    uint32_t n_descsz;
    uint32_t n_type;
};
static_assert(sizeof(core_nhdr) == 12);

// The most one LWP's two notes take: headers, names of at most
// "Sorvik-CORE@-2147483648" padded, the two records.
constexpr size_t kLwpNotesMax = 2 * (sizeof(core_nhdr) + 24) + sizeof(struct reg) + sizeof(struct fpreg);

// The state of the PT_LOAD walk.
struct seghdr_walk {
    struct proc* p;
    Elf32_Phdr* ph;
    uint32_t nslots;  // PT_LOAD slots
    uint32_t used;
    uint64_t offset;  // where the next region's contents go
};

int read_proc(void* ctx, vaddr_t va, void* buf, size_t len) {
    return copyin_proc(static_cast<struct proc*>(ctx), reinterpret_cast<const void*>(va), buf, len);
}

// A 128-bit set, whatever form the field has.
template <typename T>
void set_copy(uint32_t out[4], const T& set) {
    static_assert(sizeof(T) == 16);
    libkern::memcpy(out, &set, 16);
}
template <typename T>
void set_unite(uint32_t out[4], const T& set) {
    uint32_t w[4];
    set_copy(w, set);
    for (int i = 0; i < 4; i++) out[i] |= w[i];
}

struct note_buf* note_buf_alloc(struct note_state* ns) {
    auto* nb = static_cast<struct note_buf*>(kmem_alloc(sizeof(struct note_buf), ns->ns_nosleep ? KM_NONBLOCK
                                                                                                 : KM_SLEEPOK));
    if (nb != nullptr) nb->nb_next = nullptr;
    return nb;
}

void note_append(struct note_state* ns, const void* data, size_t len) {
    const auto* s = static_cast<const uint8_t*>(data);
    while (len > 0 && ns->ns_error == 0) {
        if (ns->ns_cur == nullptr || ns->ns_used == kNoteData) {
            struct note_buf* next = ns->ns_cur != nullptr ? ns->ns_cur->nb_next : ns->ns_first;
            if (next == nullptr) {
                next = note_buf_alloc(ns);
                if (next == nullptr) {
                    ns->ns_error = ENOMEM;
                    return;
                }
                if (ns->ns_cur != nullptr) ns->ns_cur->nb_next = next;
                else ns->ns_first = next;
            }
            ns->ns_cur = next;
            ns->ns_used = 0;
        }
        const size_t n = len < kNoteData - ns->ns_used ? len : kNoteData - ns->ns_used;
        if (s != nullptr) {
            libkern::memcpy(ns->ns_cur->nb_data + ns->ns_used, s, n);
            s += n;
        } else {
            libkern::memset(ns->ns_cur->nb_data + ns->ns_used, 0, n);
        }
        ns->ns_used += n;
        ns->ns_size += n;
        len -= n;
    }
}

// The process-information note's record; proc_lock and p_lock taken here.
void fill_procinfo(struct lwp* l, struct sorvik_elfcore_procinfo* cpi) {
    struct proc* p = l->l_proc;
    libkern::memset(cpi, 0, sizeof *cpi);
    cpi->cpi_version = SORVIK_ELFCORE_PROCINFO_VERSION;
    cpi->cpi_cpisize = sizeof *cpi;

    mutex_enter(p->p_lock);
    cpi->cpi_signo = static_cast<uint32_t>(p_sigctx_of(p)->ps_signo);
    cpi->cpi_sigcode = static_cast<uint32_t>(p_sigctx_of(p)->ps_code);
    set_copy(cpi->cpi_sigpend, p_sigpend_of(p)->sp_set);
    for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next) {
        set_unite(cpi->cpi_sigpend, l_sigpend_of(l2)->sp_set);
        set_unite(cpi->cpi_sigmask, *l_sigmask_of(l2));
    }
    set_copy(cpi->cpi_sigignore, p_sigctx_of(p)->ps_sigignore);
    set_copy(cpi->cpi_sigcatch, p_sigctx_of(p)->ps_sigcatch);
    cpi->cpi_pid = p->p_pid;
    cpi->cpi_nlwps = static_cast<uint32_t>(p->p_nlwps);
    cpi->cpi_siglwp = p_sigctx_of(p)->ps_lwp != nullptr ? p_sigctx_of(p)->ps_lwp->l_lid : 0;
    mutex_exit(p->p_lock);

    mutex_enter(proc_lock);
    cpi->cpi_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    cpi->cpi_pgrp = p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0;
    cpi->cpi_sid = p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr ? p->p_pgrp->pg_session->s_sid : 0;
    mutex_exit(proc_lock);

    kauth_cred_t cred = l->l_cred;
    cpi->cpi_ruid = kauth_cred_getuid(cred);
    cpi->cpi_euid = kauth_cred_geteuid(cred);
    cpi->cpi_svuid = kauth_cred_getsvuid(cred);
    cpi->cpi_rgid = kauth_cred_getgid(cred);
    cpi->cpi_egid = kauth_cred_getegid(cred);
    cpi->cpi_svgid = kauth_cred_getsvgid(cred);
    libkern::strlcpy(cpi->cpi_name, p->p_comm, sizeof cpi->cpi_name);
}

}  // namespace

void note_reserve(struct note_state* ns, size_t len) {
    // Room left: the rest of the current buffer and every spare after it.
    size_t room = ns->ns_cur != nullptr ? kNoteData - ns->ns_used : 0;
    struct note_buf* last = ns->ns_cur;
    for (struct note_buf* nb = ns->ns_cur != nullptr ? ns->ns_cur->nb_next : ns->ns_first; nb != nullptr;
         nb = nb->nb_next) {
        room += kNoteData;
        last = nb;
    }
    while (room < len) {
        struct note_buf* nb = note_buf_alloc(ns);
        if (nb == nullptr) {
            ns->ns_error = ENOMEM;
            return;
        }
        if (last != nullptr) last->nb_next = nb;
        else ns->ns_first = nb;
        last = nb;
        room += kNoteData;
    }
}

void note_free(struct note_state* ns) {
    struct note_buf* nb = ns->ns_first;
    while (nb != nullptr) {
        struct note_buf* next = nb->nb_next;
        kmem_free(nb, sizeof *nb);
        nb = next;
    }
    ns->ns_first = ns->ns_cur = nullptr;
}

void save_note_bytes(struct note_state* ns, const void* data, size_t len) {
    note_append(ns, data, len);
    const size_t pad = (4 - (len & 3)) & 3;
    note_append(ns, nullptr, pad);
}

void coredump_savenote_elf32(struct note_state* ns, unsigned int type, const char* name, const void* data,
                             size_t len) {
    const size_t namesz = libkern::strlen(name) + 1;
    const core_nhdr nh = {static_cast<uint32_t>(namesz), static_cast<uint32_t>(len), type};
    save_note_bytes(ns, &nh, sizeof nh);
    save_note_bytes(ns, name, namesz);
    save_note_bytes(ns, data, len);
}

int coredump_note_elf32(struct lwp* l, struct note_state* ns) {
    char name[32];
    (void)kern::snprintf(name, sizeof name, "%s@%d", ELF_NOTE_SORVIK_CORE_NAME, static_cast<int>(l->l_lid));

    struct reg regs;
    int error = process_read_regs(l, &regs);
    if (error != 0) return error;
    coredump_savenote_elf32(ns, PT_SORVIK_GETREGS, name, &regs, sizeof regs);

    struct fpreg fpregs;
    libkern::memset(&fpregs, 0, sizeof fpregs);
    size_t len = sizeof fpregs;
    error = process_read_fpregs(l, &fpregs, &len);
    if (error != 0) return error;
    // The record is written whole, whatever length came back.
    coredump_savenote_elf32(ns, PT_SORVIK_GETFPREGS, name, &fpregs, sizeof fpregs);
    return ns->ns_error;
}

bool coredump_elf32_header(Elf32_Ehdr* eh, Elf32_Shdr* sh, uint32_t n) {
    libkern::memset(eh, 0, sizeof *eh);
    libkern::memset(sh, 0, sizeof *sh);
    eh->e_ident[0] = 0x7f;
    eh->e_ident[1] = 'E';
    eh->e_ident[2] = 'L';
    eh->e_ident[3] = 'F';
    eh->e_ident[EI_CLASS] = ELFCLASS32;
    eh->e_ident[5] = 1;  // little-endian
    eh->e_ident[EI_VERSION] = EV_CURRENT;
    eh->e_type = kEtCore;
    eh->e_machine = kEmArm;
    eh->e_version = EV_CURRENT;
    eh->e_ehsize = sizeof(Elf32_Ehdr);
    eh->e_phentsize = sizeof(Elf32_Phdr);
    if (n < kPhNumEscape) {
        eh->e_phnum = static_cast<Elf32_Half>(n);
        eh->e_phoff = sizeof(Elf32_Ehdr);
        return false;
    }
    // Too many for the 16-bit count: it goes into the one section header.
    eh->e_phnum = static_cast<Elf32_Half>(kPhNumEscape);
    eh->e_shnum = 1;
    eh->e_shentsize = sizeof(Elf32_Shdr);
    eh->e_shoff = sizeof(Elf32_Ehdr);
    eh->e_phoff = sizeof(Elf32_Ehdr) + sizeof(Elf32_Shdr);
    sh->sh_info = n;
    return true;
}

int coredump_trimmed_end(vaddr_t start, vaddr_t realend, core_read_fn read, void* ctx, vaddr_t* endp) {
    uint32_t buf[kTrimChunk / 4];
    if (((realend - start) & 3) != 0) {  // regions are whole pages; anything else is kept as it is
        *endp = realend;
        return 0;
    }
    vaddr_t end = realend;
    while (end > start) {
        const size_t n = end - start < kTrimChunk ? end - start : kTrimChunk;
        const int error = read(ctx, end - n, buf, n);
        if (error != 0) return error;
        size_t w = n / 4;
        while (w > 0 && buf[w - 1] == 0) w--;
        if (w > 0) {
            *endp = end - n + w * 4;
            return 0;
        }
        end -= n;
    }
    *endp = start;
    return 0;
}

int coredump_getseghdrs_elf32(struct coredump_region* r) {
    auto* ws = static_cast<seghdr_walk*>(r->cookie);
    if (ws->used >= ws->nslots) return ENOMEM;  // the space grew since it was counted
    vaddr_t end = r->start;
    if (r->realend > r->start) {
        const int error = coredump_trimmed_end(r->start, r->realend, read_proc, ws->p, &end);
        if (error != 0) return error;
    }
    Elf32_Phdr* ph = &ws->ph[ws->used++];
    ph->p_type = PT_LOAD;
    ph->p_offset = static_cast<Elf32_Off>(ws->offset);
    ph->p_vaddr = static_cast<Elf32_Addr>(r->start);
    ph->p_paddr = 0;
    ph->p_filesz = static_cast<Elf32_Word>(end - r->start);
    ph->p_memsz = static_cast<Elf32_Word>(r->end - r->start);
    ph->p_flags = ((r->prot & VM_PROT_READ) ? PF_R : 0) | ((r->prot & VM_PROT_WRITE) ? PF_W : 0) |
                  ((r->prot & VM_PROT_EXECUTE) ? PF_X : 0);
    ph->p_align = PAGE_SIZE;
    ws->offset += ph->p_filesz;
    return 0;
}

int coredump_elf32_notes(struct lwp* l, struct note_state* ns) {
    struct proc* p = l->l_proc;
    struct sorvik_elfcore_procinfo cpi;
    fill_procinfo(l, &cpi);
    coredump_savenote_elf32(ns, ELF_NOTE_SORVIK_CORE_PROCINFO, ELF_NOTE_SORVIK_CORE_NAME, &cpi, sizeof cpi);
    int error = ns->ns_error;
    if (error == 0) error = coredump_note_elf32(l, ns);
    if (error != 0) return error;
    // The other LWPs are suspended; their notes are gathered under p_lock,
    // so the buffers are had before it.
    mutex_enter(p->p_lock);
    const int nlwps = p->p_nlwps;
    mutex_exit(p->p_lock);
    note_reserve(ns, static_cast<size_t>(nlwps) * kLwpNotesMax);
    if (ns->ns_error != 0) return ns->ns_error;
    mutex_enter(p->p_lock);
    ns->ns_nosleep = true;
    for (struct lwp* l2 = p->p_lwps; l2 != nullptr && error == 0; l2 = l2->l_sibling.le_next)
        if (l2 != l) error = coredump_note_elf32(l2, ns);
    ns->ns_nosleep = false;
    mutex_exit(p->p_lock);
    return error;
}

int coredump_elf32(struct lwp* l, struct core_output* io) {
    struct proc* p = l->l_proc;
    struct note_state ns = {};
    Elf32_Phdr* ph = nullptr;
    size_t phsize = 0;

    // The notes first: their size places the contents.
    int error = coredump_elf32_notes(l, &ns);
    if (error == 0) {
        const int nseg = uvm_coredump_count_segs(p);
        const uint32_t n = static_cast<uint32_t>(nseg) + 1;
        Elf32_Ehdr eh;
        Elf32_Shdr sh;
        const bool with_sh = coredump_elf32_header(&eh, &sh, n);
        arm_sorvik_elf32_coredump_setup(l, &eh);
        error = coredump_write(io, UIO_SYSSPACE, &eh, sizeof eh);
        if (error == 0 && with_sh) error = coredump_write(io, UIO_SYSSPACE, &sh, sizeof sh);

        const uint64_t notes_at = eh.e_phoff + static_cast<uint64_t>(sizeof(Elf32_Phdr)) * n;
        if (error == 0) {
            phsize = sizeof(Elf32_Phdr) * n;
            ph = static_cast<Elf32_Phdr*>(kmem_zalloc(phsize, KM_SLEEPOK));
            seghdr_walk ws = {p, ph, n - 1, 0, notes_at + ns.ns_size};
            error = uvm_coredump_walkmap(p, coredump_getseghdrs_elf32, &ws);
            if (error == 0 && ws.used != n - 1) error = ENOMEM;  // the space shrank since it was counted
        }
        if (error == 0) {
            Elf32_Phdr* note = &ph[n - 1];
            note->p_type = kPtNote;
            note->p_offset = static_cast<Elf32_Off>(notes_at);
            note->p_filesz = static_cast<Elf32_Word>(ns.ns_size);
            note->p_flags = PF_R;
            note->p_align = 4;
            error = coredump_write(io, UIO_SYSSPACE, ph, phsize);
        }
        size_t left = ns.ns_size;
        for (struct note_buf* nb = ns.ns_first; error == 0 && left > 0; nb = nb->nb_next) {
            const size_t len = left < kNoteData ? left : kNoteData;
            error = coredump_write(io, UIO_SYSSPACE, nb->nb_data, len);
            left -= len;
        }
        for (uint32_t i = 0; error == 0 && i + 1 < n; i++) {
            if (ph[i].p_filesz == 0) continue;
            error = coredump_write(io, UIO_USERSPACE, reinterpret_cast<const void*>(ph[i].p_vaddr),
                                   ph[i].p_filesz);
        }
    }

    if (ph != nullptr) kmem_free(ph, phsize);
    note_free(&ns);
    return error;
}
