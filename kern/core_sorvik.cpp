// The native core file: a header, the CPU segment the machine writes, and
// one segment per region of the address space.

#include <machine/param.h>
#include <machine/reg.h>

#include "kern/kern_core_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

namespace {

// Writes a process's core dump in order: the core header, the machine's own segment, then one
// segment per memory region. coredump_sorvik builds the header and hands it with the output to
// uvm_coredump_walkmap, which calls coredump_writesegs_sorvik through the cookie. Each region's
// segment header takes its machine id and length from that core header, so the header must be
// filled before the walk starts. The first write that fails ends the dump and its error is
// returned.
struct writesegs_state {
    struct core_output* io;
    const struct core* chdr;
};

// The machine id of a magic word as stored.
uint32_t midmag_machine(uint32_t stored) {
    // Assembling the word byte by byte gives the same value on either byte order: stored bytes 01
    // 8f 00 00 make 0x018f0000, whose bits 16 to 25 are 0x18f.
    const auto* b = reinterpret_cast<const uint8_t*>(&stored);
    const uint32_t w = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return (w >> 16) & 0x3ff;
}

}  // namespace

int coredump_writesegs_sorvik(struct coredump_region* r) {
    auto* st = static_cast<writesegs_state*>(r->cookie);
    struct coreseg cs = {};
    const uint32_t flag = (r->flags & COREDUMP_STACK) ? CORE_STACK : CORE_DATA;
    CORE_SETMAGIC(cs.c_midmag, CORESEGMAGIC, midmag_machine(st->chdr->c_midmag), flag);
    cs.c_addr = static_cast<uint32_t>(r->start);
    // A region whose realend equals its start gets a segment header with size 0 and no data after
    // it.
    cs.c_size = r->realend == r->start ? 0 : static_cast<uint32_t>(r->end - r->start);
    int error = coredump_write(st->io, UIO_SYSSPACE, &cs, st->chdr->c_seghdrsize);
    if (error == 0 && cs.c_size != 0)
        error = coredump_write(st->io, UIO_USERSPACE, reinterpret_cast<const void*>(r->start), cs.c_size);
    return error;
}

int coredump_sorvik(struct lwp* l, struct core_output* io) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    struct core ch = {};
    libkern::strlcpy(ch.c_name, p->p_comm, 17);  // 16 characters at most, zero-filled
    ch.c_signo = static_cast<uint32_t>(p_sigctx_of(p)->ps_signo);
    ch.c_ucode = static_cast<uint32_t>(p_sigctx_of(p)->ps_code);
    ch.c_tsize = static_cast<uint32_t>(vm->vm_tsize) * PAGE_SIZE;
    ch.c_dsize = static_cast<uint32_t>(vm->vm_dsize) * PAGE_SIZE;
    ch.c_ssize = static_cast<uint32_t>(vm->vm_ssize) * PAGE_SIZE;

    // Called without an output first, because the header sizes and the machine's segment count
    // must be known before the header is written.
    int error = cpu_coredump(l, nullptr, &ch);
    if (error != 0) return error;
    ch.c_nseg += static_cast<uint32_t>(uvm_coredump_count_segs(p));
    // Both sizes serve as copy lengths from these structs; a larger one would read past them.
    if (ch.c_hdrsize > sizeof ch || ch.c_seghdrsize > sizeof(struct coreseg))
        panic("coredump_sorvik: header sizes %u/%u", ch.c_hdrsize, ch.c_seghdrsize);
    error = coredump_write(io, UIO_SYSSPACE, &ch, ch.c_hdrsize);
    if (error == 0) error = cpu_coredump(l, io, &ch);
    if (error == 0) {
        writesegs_state st = {io, &ch};
        error = uvm_coredump_walkmap(p, coredump_writesegs_sorvik, &st);
    }
    return error;
}
