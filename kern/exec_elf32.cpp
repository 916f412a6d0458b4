// The ELF32 executable format: recognises 32-bit ARM ELF programs (fixed
// address and position independent), checks their OS note, turns their
// program headers into memory commands, loads the dynamic linker they name
// and writes the auxiliary vector it reads.
//
// Images are untrusted: every count, size and offset is bounded before it
// is used to size a read or an allocation, and every segment's arithmetic
// is checked for wrap-around before commands are built from it.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"

namespace {

// Turns an ELF32 image into a list of memory commands plus the data needed for the auxiliary
// vector. exec_elf32_makecmds reads the program headers, runs the probe, moves
// position-independent images, emits commands for each loadable segment and, if an interpreter is
// named, appends its commands after the program's. What the vector needs is kept in emul_arg until
// elf32_copyargs writes it to the new stack and frees it. Both images share elf32_check_header,
// bad_segment and elf32_load_psection, and the checks must come before the segment arithmetic that
// relies on them.
constexpr uint32_t kPage = PAGE_SIZE;

constexpr uint32_t trunc_pg(uint32_t a) { return a & ~(kPage - 1); }
// With 4096-byte pages 0x1001 becomes 0x2000. An address in the last page of the 32-bit space
// would wrap to 0, which is why bad_segment demands a spare page above each segment.
constexpr uint32_t round_pg(uint32_t a) { return (a + kPage - 1) & ~(kPage - 1); }
constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }
template <typename T> constexpr T larger(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T smaller(T a, T b) { return a < b ? a : b; }

// Section headers are read in slices of this many, so that a table of the
// largest allowed count never needs one large allocation.
constexpr unsigned kShdrSlice = 32;

// A segment whose numbers cannot describe memory: its file part or memory
// part wraps the 32-bit space, or it has more in the file than in memory.
bool bad_segment(const Elf32_Phdr& ph) {
    // The loader zero-fills only past the file part, so a file part larger than the memory part
    // has no meaning here.
    if (ph.p_filesz > ph.p_memsz) return true;
    // The sum is made in 64 bits so that a wrap shows: offset 0xfffff000 plus size 0x2000 gives
    // 0x100001000, not 0x1000.
    if (ph.p_offset + static_cast<uint64_t>(ph.p_filesz) > UINT32_MAX) return true;
    // Rounded up to a page the end must still fit.
    return ph.p_vaddr + static_cast<uint64_t>(ph.p_memsz) + kPage > UINT32_MAX;
}

// The program headers of an image, read into kernel memory.
struct phdrs {
    // Owned by this object: the destructor frees it on every way out of the caller, including
    // after a failed read, so error paths need not mention it.
    Elf32_Phdr* ph = nullptr;
    size_t size = 0;
    ~phdrs() {
        if (ph != nullptr) kmem_free(ph, size);
    }
    [[nodiscard]] int read(struct lwp* l, struct vnode* vp, const Elf32_Ehdr& eh) {
        // elf32_check_header has bounded e_phnum.
        size = static_cast<size_t>(eh.e_phnum) * sizeof(Elf32_Phdr);
        // Both callers reject a header count of zero before they get here, so the size is never
        // zero.
        ph = static_cast<Elf32_Phdr*>(kmem_alloc(size, KM_SLEEPOK));
        return exec_read_from(l, vp, eh.e_phoff, ph, size);
    }
};

// Lays the interpreter at vp (referenced; this routine releases it) out
// after the image's commands; *last is the load position (ELF_NO_ADDR to
// ask the emulation), and on success the interpreter's entry offset.
int elf32_load_interp(struct lwp* l, struct exec_package* epp, struct vnode* vp, vaddr_t* last) {
    // The work goes in stages: check the file under its lock, check its headers, choose a load
    // address, then emit commands. The first segment's command carries the address and later ones
    // are offsets from it. Commands already added are left for the caller to discard on failure.
    struct proc* p = l->l_proc;
    // A spawn still borrows process 0's space: it lays out bottom-up.
    const bool topdown =
        p->p_vmspace != proc0.p_vmspace && (p->p_vmspace->vm_map.flags & VMMF_TOPDOWN) != 0;

    struct vattr attr;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = 0;
    // Each branch of this chain sets error and ends it, so the text is marked only when the type,
    // access, attribute and mount checks have all passed. Every outcome meets at the single unlock
    // below.
    if (vp->v_type != VREG) {
        error = EACCES;
    } else if ((error = VOP_ACCESS(vp, VEXEC, l->l_cred)) != 0) {
    } else if ((error = VOP_GETATTR(vp, &attr, l->l_cred)) != 0) {
    } else if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOEXEC) != 0) {
        error = EACCES;
    } else {
        // An interpreter on a nosuid mount also strips the program's set-id bits. elf32_copyargs
        // reads the same va_mode, so AT_EUID and AT_EGID then report the caller's ids.
        if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOSUID) != 0)
            epp->attr->va_mode &= ~(S_ISUID | S_ISGID);
        error = vn_marktext(vp);
    }
    VOP_UNLOCK(vp);
    if (error != 0) {
        vrele(vp);
        return error;
    }

    Elf32_Ehdr eh;
    phdrs ph;
    if ((error = exec_read_from(l, vp, 0, &eh, sizeof eh)) != 0 || (error = elf32_check_header(&eh)) != 0) {
        vrele(vp);
        return error;
    }
    // An interpreter must be relocatable, since its address is chosen here; the main program may
    // also be ET_EXEC.
    if (eh.e_type != ET_DYN || eh.e_phnum == 0) {
        vrele(vp);
        return ENOEXEC;
    }
    if ((error = ph.read(l, vp, eh)) != 0) {
        vrele(vp);
        return error;
    }
    // Later segments are placed relative to the first: they must follow it.
    const unsigned n = eh.e_phnum;
    // Tracks the last loadable segment. A segment starting below it is refused, because the
    // unsigned offsets from the first segment computed later would wrap to huge values.
    const Elf32_Phdr* prev = nullptr;
    for (unsigned i = 0; i < n; i++) {
        if (ph.ph[i].p_type != PT_LOAD) continue;
        if (bad_segment(ph.ph[i]) || (prev != nullptr && ph.ph[i].p_vaddr < prev->p_vaddr)) {
            vrele(vp);
            return ENOEXEC;
        }
        prev = &ph.ph[i];
    }

    Elf32_Addr addr = static_cast<Elf32_Addr>(*last);
    if (addr == ELF_NO_ADDR) {
        // The emulation is asked for room for the whole image, from the first segment's page to
        // the highest page-rounded end. Segments running from 0x0 to 0x8234 and from 0x18f00 to
        // 0x1a100 span 0x1b000 bytes with 4096-byte pages.
        const Elf32_Phdr* first = nullptr;
        uint32_t top = 0;
        for (unsigned i = 0; i < n; i++) {
            if (ph.ph[i].p_type != PT_LOAD) continue;
            if (first == nullptr) first = &ph.ph[i];
            top = larger(top, round_pg(ph.ph[i].p_vaddr + ph.ph[i].p_memsz));
        }
        if (first == nullptr) {
            vrele(vp);
            return ENOEXEC;
        }
        const uint32_t bottom = trunc_pg(first->p_vaddr);
        const vsize_t span = top > bottom ? top - bottom : 0;
        const struct emul* e = epp->execsw != nullptr ? epp->execsw->emul : nullptr;
        addr = (e != nullptr && e->e_vm_default_addr != nullptr)
                   ? static_cast<Elf32_Addr>(e->e_vm_default_addr(p, epp->data_addr, span, topdown))
                   : ELF_LINK_ADDR;
    }

    const Elf32_Phdr* base = nullptr;
    uint32_t prev_end = 0;
    vaddr_t entry_off = 0;
    for (unsigned i = 0; i < n; i++) {
        const Elf32_Phdr* pp = &ph.ph[i];
        if (pp->p_type != PT_LOAD) continue;
        int flags;
        if (base == nullptr) {
            base = pp;
            // ELF_LINK_ADDR stands for no preference, so the interpreter goes where it was linked.
            if (addr == ELF_LINK_ADDR) addr = pp->p_vaddr;
            if (pp->p_align > 1) {
                // The address is moved to the segment's alignment in the direction the space is
                // laid out. For 0x12345000 and alignment 0x10000, r is 0x5000: top-down gives
                // 0x12340000, bottom-up 0x12350000.
                const uint32_t r = addr % pp->p_align;
                if (topdown)
                    addr -= r;
                else if (r != 0)
                    addr += pp->p_align - r;
            }
            flags = VMCMD_BASE;
        } else {
            // Keep the gaps between the interpreter's segments ours: an
            // inaccessible mapping stops anything else landing there.
            if (round_pg(prev_end) < trunc_pg(pp->p_vaddr))
                new_vmcmd(&epp->vmcmds, vmcmd_map_zero, trunc_pg(pp->p_vaddr) - round_pg(prev_end),
                          round_pg(prev_end) - base->p_vaddr, nullptr, 0, VM_PROT_NONE, VMCMD_RELATIVE);
            // Relative to the first segment's link address, not to where it was loaded;
            // VMCMD_RELATIVE marks the command so that the base is added when it runs.
            addr = pp->p_vaddr - base->p_vaddr;
            flags = VMCMD_RELATIVE;
        }
        // Kept for the gap test on the next segment. If this one ends at 0x8234 and the next
        // starts at 0x18f00, pages of 4096 bytes leave a reserved gap of 0xf000 bytes at offset
        // 0x9000.
        prev_end = pp->p_vaddr + pp->p_memsz;
        vsize_t size = 0;
        elf32_load_psection(&epp->vmcmds, vp, pp, &addr, &size, flags);
        // The entry is stored as an offset from the first segment's link address, because the
        // final base is known only to the caller, which adds it.
        if (eh.e_entry >= pp->p_vaddr && eh.e_entry - pp->p_vaddr < size) entry_off = eh.e_entry - base->p_vaddr;
        addr += size;
    }
    vrele(vp);
    *last = entry_off;
    return 0;
}

}  // namespace

extern "C" {

// exec_elf32_makecmds reaches the probe and setup_stack through this table by way of epp->execsw,
// and elf32_load_interp finds the emulation's address chooser there too.
struct execsw exec_elf32_execsw = {
    .hdrsz = sizeof(Elf32_Ehdr),
    .makecmds = exec_elf32_makecmds,
    .probe = sorvik_elf32_probe,
    .emul = &emul_sorvik,
    .prio = EXECSW_PRIO_FIRST,
    .arglen = 1062,
    .copyargs = elf32_copyargs,
    .setregs = nullptr,
    .coredump = coredump_elf32,
    .setup_stack = exec_setup_stack,
};

// Used for the program and its interpreter alike, so it leaves e_type to the callers. The e_phnum
// limit here is what bounds the allocation in phdrs::read.
int elf32_check_header(const Elf32_Ehdr* eh) {
    const uint8_t* id = eh->e_ident;
    if (id[EI_MAG0] != ELFMAG0 || id[EI_MAG1] != ELFMAG1 || id[EI_MAG2] != ELFMAG2 || id[EI_MAG3] != ELFMAG3)
        return ENOEXEC;
    if (id[EI_CLASS] != ELFCLASS32 || eh->e_machine != EM_ARM) return ENOEXEC;
    if (eh->e_shnum > ELF_MAXSHNUM || eh->e_phnum > ELF_MAXPHNUM) return ENOEXEC;
    return 0;
}

void elf32_load_psection(struct vmcmd_set* vcset, struct vnode* vp, const Elf32_Phdr* ph, Elf32_Addr* addr,
                         vsize_t* size, int flags) {
    // ELF_NO_ADDR asks for the linked address. On return addr is rounded down by diff and size
    // covers the segment from that point, which both callers use for their bookkeeping.
    if (*addr == ELF_NO_ADDR) *addr = ph->p_vaddr;
    // The part of the address below a page boundary. Address, file offset and both sizes are all
    // shifted by it, so that the mapping starts on a page while each byte keeps its place.
    const uint32_t diff = ph->p_align > 1 ? (ph->p_vaddr % ph->p_align) & (kPage - 1) : 0;
    *addr -= diff;
    const uint32_t offset = ph->p_offset - diff;
    *size = ph->p_filesz + diff;
    const uint32_t msize = ph->p_memsz + diff;

    u_int prot = 0;
    if (ph->p_flags & PF_R) prot |= VM_PROT_READ;
    if (ph->p_flags & PF_W) prot |= VM_PROT_WRITE;
    if (ph->p_flags & PF_X) prot |= VM_PROT_EXECUTE;

    // Example with 4096-byte pages: a writable segment at 0x11f00, alignment 0x10000, file size
    // 0x300, memory size 0x1800. diff is 0xf00, so addr is 0x11000, size 0x1200 and msize 0x2700.
    // One page is mapped from the file, 0x200 bytes are read in at 0x12000, and a zero page is
    // added at 0x13000.
    uint32_t psize;
    if (ph->p_align >= kPage) {
        // A writable segment's last partial page is read, not paged, so that
        // the rest of that page is zero and not the file's next bytes.
        psize = (prot & VM_PROT_WRITE) ? trunc_pg(*size) : round_pg(*size);
        new_vmcmd(vcset, vmcmd_map_pagedvn, psize, *addr, vp, offset, prot, flags);
    } else {
        psize = *size;
        new_vmcmd(vcset, vmcmd_map_readvn, psize, *addr, vp, offset, prot, flags);
    }
    // The first command alone carries VMCMD_BASE or VMCMD_FIXED; the ones that follow keep just
    // the relative mark, if there was one.
    flags &= VMCMD_RELATIVE;
    if (psize < *size)
        new_vmcmd(vcset, vmcmd_map_readvn, *size - psize, *addr + psize, vp, offset + psize, prot, flags);

    const uint32_t file_end = round_pg(*addr + *size);
    const uint32_t mem_end = round_pg(*addr + msize);
    // Zero pages are needed only if the memory part reaches into a page the file part does not
    // touch. Otherwise size stays at the file-backed length.
    if (mem_end != file_end) {
        new_vmcmd(vcset, vmcmd_map_zero, mem_end - file_end, file_end, nullptr, 0, prot, flags & VMCMD_RELATIVE);
        *size = msize;
    }
}

int exec_elf32_makecmds(struct lwp* l, struct exec_package* epp) {
    // The header buffer may hold fewer bytes than a full ELF header for a short file, so this must
    // precede any field access.
    if (epp->header_valid < sizeof(Elf32_Ehdr)) return ENOEXEC;
    Elf32_Ehdr* eh = static_cast<Elf32_Ehdr*>(epp->header);
    if (elf32_check_header(eh) != 0) return ENOEXEC;
    if (eh->e_type != ET_DYN && eh->e_type != ET_EXEC) return ENOEXEC;
    if (eh->e_phnum == 0) return ENOEXEC;

    struct vnode* vp = epp->vnode;
    int error = vn_marktext(vp);
    if (error != 0) return error;

    phdrs ph;
    char* interp = nullptr;
    struct elf_aux_args* ap = nullptr;
    const unsigned n = eh->e_phnum;
    uint32_t entry = eh->e_entry;
    Elf32_Addr phdr = 0, computed_phdr = 0;
    bool have_phdr = false;
    uint32_t end_text = 0;
    vaddr_t pos = ELF_NO_ADDR;

    if ((error = ph.read(l, vp, *eh)) != 0) goto bad;
    // ELF_NO_ADDR marks these as not yet found; the text and data choices below test for it.
    epp->text_addr = epp->text_size = epp->data_addr = epp->data_size = ELF_NO_ADDR;

    for (unsigned i = 0; i < n; i++) {
        const Elf32_Phdr& pp = ph.ph[i];
        if (pp.p_type != PT_INTERP) continue;
        // The upper limit keeps the read within the path buffer, and it must be checked before the
        // read. Only the first PT_INTERP header is used.
        if (pp.p_filesz < ELF_MININTERP || pp.p_filesz > ELF_MAXINTERP) {
            error = ENOEXEC;
            goto bad;
        }
        interp = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
        if ((error = exec_read_from(l, vp, pp.p_offset, interp, pp.p_filesz)) != 0) goto bad;
        // The name's NUL is its last byte, and the only one.
        if (strnlen(interp, pp.p_filesz) != pp.p_filesz - 1) {
            error = ENOEXEC;
            goto bad;
        }
        break;
    }

    // The probe runs before any command is built. It may refuse the image, it receives pos to set
    // the interpreter's address, and interp is null for a program that names none.
    if (epp->execsw != nullptr && epp->execsw->probe != nullptr) {
        if ((error = epp->execsw->probe(l, epp, eh, interp, &pos)) != 0) goto bad;
    }

    for (unsigned i = 0; i < n; i++) {
        if (ph.ph[i].p_type == PT_LOAD && bad_segment(ph.ph[i])) {
            error = ENOEXEC;
            goto bad;
        }
    }

    if (eh->e_type == ET_DYN) {
        uint32_t align = kPage;
        for (unsigned i = 0; i < n; i++)
            if (ph.ph[i].p_type == PT_LOAD) align = larger<uint32_t>(align, ph.ph[i].p_align);
        // The shift is the lowest usable address plus the largest alignment, at least one page.
        // With vm_min 0 and alignment 0x10000, a segment linked at 0 moves to 0x10000 and an entry
        // of 0x400 becomes 0x10400.
        const uint64_t offset = static_cast<uint64_t>(epp->vm_min) + align;
        // Moved, every segment and the entry must still fit.
        for (unsigned i = 0; i < n; i++) {
            if (ph.ph[i].p_type != PT_LOAD) continue;
            if (ph.ph[i].p_vaddr + offset + ph.ph[i].p_memsz + kPage > UINT32_MAX) {
                error = ENOEXEC;
                goto bad;
            }
        }
        if (entry + offset > UINT32_MAX) {
            error = ENOEXEC;
            goto bad;
        }
        // Every header moves, not just the loadable ones, because the PT_PHDR address is handed to
        // the program as AT_PHDR and must match the moved image.
        for (unsigned i = 0; i < n; i++) ph.ph[i].p_vaddr += static_cast<uint32_t>(offset);
        entry += static_cast<uint32_t>(offset);
        epp->entry_offset = static_cast<vaddr_t>(offset);
    }

    for (unsigned i = 0; i < n; i++) {
        const Elf32_Phdr& pp = ph.ph[i];
        if (pp.p_type == PT_LOAD) {
            Elf32_Addr addr = ELF_NO_ADDR;
            vsize_t size = 0;
            elf32_load_psection(&epp->vmcmds, vp, &pp, &addr, &size, VMCMD_FIXED);
            if (pp.p_flags & PF_X) {
                // The largest executable segment counts as text, and the last non-executable one
                // as data.
                if (epp->text_addr == ELF_NO_ADDR || size > epp->text_size) {
                    epp->text_addr = addr;
                    epp->text_size = size;
                }
                end_text = addr + size;
            } else {
                epp->data_addr = addr;
                epp->data_size = size;
            }
            // A segment that starts at file offset 0 contains the ELF header, so the program
            // headers lie e_phoff bytes into it. This serves as AT_PHDR when there is no PT_PHDR.
            if (pp.p_offset == 0) computed_phdr = pp.p_vaddr + eh->e_phoff;
        } else if (pp.p_type == PT_PHDR) {
            phdr = pp.p_vaddr;
            have_phdr = true;
        }
    }
    // Each loadable segment adds at least one command, so an empty list means there was nothing to
    // load.
    if (epp->vmcmds.cmd_used == 0) {
        error = ENOEXEC;
        goto bad;
    }
    // Without a data segment, an empty one is placed on the page after the last executable
    // segment. The interpreter's address choice takes data_addr as input, so this must be settled
    // first.
    if (epp->data_addr == ELF_NO_ADDR) {
        epp->data_addr = round_pg(end_text);
        epp->data_size = 0;
    }

    if (interp != nullptr) {
        // Remembers where the interpreter's commands will begin. The command at this index is its
        // first segment, whose address becomes AT_BASE.
        const uint32_t first = epp->vmcmds.cmd_used;
        struct vnode* ivp = epp->interp;
        if (ivp == nullptr) {
            if ((error = emul_find_interp(l, epp, interp)) != 0) goto bad;
            ivp = epp->interp;
        }
        epp->interp = nullptr;  // the reference is the interpreter load's now
        vaddr_t last = pos;
        if ((error = elf32_load_interp(l, epp, ivp, &last)) != 0) goto bad;
        if (epp->vmcmds.cmd_used == first) {
            error = ENOEXEC;
            goto bad;
        }
        ap = static_cast<struct elf_aux_args*>(kmem_alloc(sizeof *ap, KM_SLEEPOK));
        ap->aux_interp_base = epp->vmcmds.cmds[first].cmd_addr;
        epp->entry_offset = last;
        // Execution begins in the interpreter. The program's own entry is passed on through
        // aux_entry below.
        epp->entry = ap->aux_interp_base + last;
        pool_cache_put(pnbuf_cache, interp);
        interp = nullptr;
    } else {
        epp->entry = entry;
        // A program without an interpreter still gets the full vector if the flag is set, as
        // sorvik_elf32_probe does, with a base of 0.
        if (epp->flags & EXEC_FORCE_AUX) {
            ap = static_cast<struct elf_aux_args*>(kmem_alloc(sizeof *ap, KM_SLEEPOK));
            ap->aux_interp_base = 0;
        }
    }
    if (ap != nullptr) {
        ap->aux_phdr = have_phdr ? phdr : computed_phdr;
        ap->aux_phent = eh->e_phentsize;
        ap->aux_phnum = eh->e_phnum;
        ap->aux_entry = entry;
        // From here the package owns the block, and elf32_free_emul_arg is the matching release.
        // No step between its allocation and this point can fail.
        epp->emul_arg = ap;
        epp->emul_arg_free = elf32_free_emul_arg;
    }
    return epp->execsw != nullptr && epp->execsw->setup_stack != nullptr ? epp->execsw->setup_stack(l, epp) : 0;

// Shared failure exit: returns the path buffer if one is still held, then drops the emulation
// argument and all commands built so far.
bad:
    if (interp != nullptr) pool_cache_put(pnbuf_cache, interp);
    exec_free_emul_arg(epp);
    kill_vmcmds(&epp->vmcmds);
    return error;
}

int sorvik_elf32_signature(struct lwp* l, struct exec_package* epp, Elf32_Ehdr* eh) {
    // Cleared first so that an image without a PaX note does not keep flags from an earlier
    // attempt.
    epp->pax_flags = 0;
    if (eh->e_shnum == 0 || eh->e_shnum > ELF_MAXSHNUM) return ENOEXEC;

    constexpr size_t kSliceBytes = kShdrSlice * sizeof(Elf32_Shdr);
    auto* sh = static_cast<Elf32_Shdr*>(kmem_alloc(kSliceBytes, KM_SLEEPOK));
    auto* buf = static_cast<uint8_t*>(kmem_alloc(ELF_MAXNOTESIZE, KM_SLEEPOK));
    bool found = false;
    int error = 0;
    for (unsigned done = 0; done < eh->e_shnum && error == 0;) {
        // A table of 70 headers is read as 32, 32 and 6.
        const unsigned count = smaller(static_cast<unsigned>(eh->e_shnum) - done, kShdrSlice);
        const uint64_t off = eh->e_shoff + static_cast<uint64_t>(done) * sizeof(Elf32_Shdr);
        if (off > UINT32_MAX) {
            error = ENOEXEC;
            break;
        }
        if ((error = exec_read_from(l, epp->vnode, static_cast<u_long>(off), sh, count * sizeof(Elf32_Shdr))) != 0)
            break;
        for (unsigned i = 0; i < count; i++) {
            const Elf32_Shdr& s = sh[i];
            // The upper limit is the size of buf, so the read below cannot overrun it.
            if (s.sh_type != SHT_NOTE || s.sh_size < ELF_MINNOTESIZE || s.sh_size > ELF_MAXNOTESIZE) continue;
            const uint32_t size = s.sh_size;
            // An unreadable note section is skipped, whereas a failed read of the section table
            // ends the search with an error.
            if (exec_read_from(l, epp->vnode, s.sh_offset, buf, size) != 0) continue;
            Elf32_Nhdr nh;
            memcpy(&nh, buf, sizeof nh);
            // Both fields are first bounded by size (at most 1024), so the
            // padded sum cannot wrap.
            if (nh.n_namesz > size || nh.n_descsz > size) continue;
            // The name and descriptor are each padded to 4 bytes: a 7-byte name puts the
            // descriptor 8 bytes after the name's start. Only the first note in a section is
            // examined.
            if (sizeof nh + round4(nh.n_namesz) + round4(nh.n_descsz) > size) continue;
            const uint8_t* name = buf + sizeof nh;
            const uint8_t* desc = name + round4(nh.n_namesz);
            switch (nh.n_type) {
                case ELF_NOTE_TYPE_SORVIK_TAG:
                    if (nh.n_namesz != ELF_NOTE_SORVIK_NAMESZ || nh.n_descsz != ELF_NOTE_SORVIK_DESCSZ ||
                        memcmp(name, ELF_NOTE_SORVIK_NAME, ELF_NOTE_SORVIK_NAMESZ) != 0)
                        break;
                    memcpy(&epp->os_version, desc, sizeof epp->os_version);
                    // Only this note makes the image acceptable; the other two just add settings.
                    found = true;
                    break;
                case ELF_NOTE_TYPE_MARCH_TAG:
                    if (nh.n_namesz != ELF_NOTE_SORVIK_NAMESZ || nh.n_descsz > ELF_MACHINE_ARCH_LEN ||
                        memcmp(name, ELF_NOTE_SORVIK_NAME, ELF_NOTE_SORVIK_NAMESZ) != 0)
                        break;
                    // The descriptor must be a string whose sole NUL is its last byte: six letters
                    // need a size of 7. An empty descriptor fails too, since 0 + 1 is not 0.
                    if (strnlen(reinterpret_cast<const char*>(desc), nh.n_descsz) + 1 != nh.n_descsz) break;
                    memcpy(epp->machine_arch, desc, nh.n_descsz);
                    epp->machine_arch[ELF_MACHINE_ARCH_LEN - 1] = '\0';
                    break;
                case ELF_NOTE_TYPE_PAX_TAG:
                    if (nh.n_namesz != ELF_NOTE_PAX_NAMESZ || nh.n_descsz != ELF_NOTE_PAX_DESCSZ ||
                        memcmp(name, ELF_NOTE_PAX_NAME, ELF_NOTE_PAX_NAMESZ) != 0)
                        break;
                    memcpy(&epp->pax_flags, desc, sizeof epp->pax_flags);
                    break;
                default:
                    break;
            }
        }
        done += count;
    }
    // The loop leaves by break, never by return, so both buffers are freed here whatever happened.
    kmem_free(buf, ELF_MAXNOTESIZE);
    kmem_free(sh, kSliceBytes);
    if (error != 0) return error;
    return found ? 0 : ENOEXEC;
}

int sorvik_elf32_probe(struct lwp* l, struct exec_package* epp, void* eh, char* itp, vaddr_t* pos) {
    int error = sorvik_elf32_signature(l, epp, static_cast<Elf32_Ehdr*>(eh));
    if (error != 0) return error;
    if ((error = arm_sorvik_elf32_probe(l, epp, eh, itp, pos)) != 0) return error;
    // Set only after both checks accept the image; exec_elf32_makecmds tests it later for programs
    // without an interpreter.
    epp->flags |= EXEC_FORCE_AUX;
    return 0;
}

int elf32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                   void* argp) {
    // The vector goes where copyargs leaves the stack pointer, so this must come first.
    int error = copyargs(l, pack, arginfo, stackp, argp);
    if (error != 0) return error;

    Aux32Info ai[ELF_AUX_ENTRIES];
    memset(ai, 0, sizeof ai);
    Aux32Info* a = ai;
    size_t pathlen = 0;
    // Null when no vector was asked for; then just the AT_NULL entry is written.
    auto* ap = static_cast<const struct elf_aux_args*>(pack->emul_arg);
    if (ap != nullptr) {
        const struct vattr* vap = pack->attr;
        kauth_cred_t cred = l->l_cred;
        *a++ = {AT_PHDR, ap->aux_phdr};
        *a++ = {AT_PHENT, ap->aux_phent};
        *a++ = {AT_PHNUM, ap->aux_phnum};
        *a++ = {AT_PAGESZ, kPage};
        *a++ = {AT_BASE, ap->aux_interp_base};
        *a++ = {AT_FLAGS, 0};
        *a++ = {AT_ENTRY, ap->aux_entry};
        *a++ = {AT_EUID, (vap->va_mode & S_ISUID) ? vap->va_uid : kauth_cred_geteuid(cred)};
        *a++ = {AT_RUID, kauth_cred_getuid(cred)};
        *a++ = {AT_EGID, (vap->va_mode & S_ISGID) ? vap->va_gid : kauth_cred_getegid(cred)};
        *a++ = {AT_RGID, kauth_cred_getgid(cred)};
        *a++ = {AT_STACKBASE, static_cast<Elf32_Word>(l->l_proc->p_stackbase)};
        if (pack->full_path != nullptr) {
            // Counts the NUL and caps the length, so a longer path is cut. The AT_SUN_EXECNAME
            // address assumes a full table: with a path, 14 entries are written including AT_NULL,
            // and ELF_AUX_ENTRIES must equal that number or the pointer misses the string.
            pathlen = strnlen(pack->full_path, EXEC_MAXPATHLEN - 1) + 1;
            *a++ = {AT_SUN_EXECNAME, static_cast<Elf32_Word>(reinterpret_cast<uintptr_t>(*stackp) +
                                                             ELF_AUX_ENTRIES * sizeof(Aux32Info))};
        }
        // Everything needed is already copied into ai, so freeing now spares the copyout failure
        // paths below.
        exec_free_emul_arg(pack);
    }
    *a++ = {AT_NULL, 0};
    const size_t len = static_cast<size_t>(a - ai) * sizeof(Aux32Info);

    if (pathlen != 0) {
        // The path lies just past the vector; both fit the format's arglen.
        if ((error = copyout(pack->full_path, *stackp + len, pathlen - 1)) != 0) return error;
        // Written separately because a path that was cut has no NUL at that position.
        const char nul = '\0';
        if ((error = copyout(&nul, *stackp + len + pathlen - 1, 1)) != 0) return error;
    }
    // The stack pointer advances only after this last copy succeeds. The path's share is rounded
    // up to 8 bytes, so a pathlen of 10 takes 16.
    if ((error = copyout(ai, *stackp, len)) != 0) return error;
    *stackp += len + ((pathlen + 7) & ~static_cast<size_t>(7));
    return 0;
}

void elf32_free_emul_arg(void* arg) {
    if (arg != nullptr) kmem_free(arg, sizeof(struct elf_aux_args));
}

int exec_elf32_modcmd(modcmd_t cmd, void* arg) {
    switch (cmd) {
        case MODULE_CMD_INIT:
            return exec_add(&exec_elf32_execsw, 1);
        case MODULE_CMD_FINI:
            return exec_remove(&exec_elf32_execsw, 1);
        default:
            return ENOTTY;
    }
}

}  // extern "C"
