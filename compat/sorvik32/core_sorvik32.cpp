// The core file of a process started from an old a.out image: a header,
// the processor segment the machine writes, then every memory region.
// The processor segment is not among the counted segments.

#include <machine/param.h>
#include <machine/reg.h>

#include "compat/sorvik32/sorvik32_exec.h"
#include "kern/kern_core_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

namespace {

struct writesegs_state {
    struct core_output* cookie;
    const struct core* header;
};

}  // namespace

extern "C" {

int coredump_writesegs_sorvik32(struct coredump_region* r) {
    const auto* st = static_cast<const writesegs_state*>(r->cookie);
    struct coreseg seg = {};
    const uint32_t kind = (r->flags & COREDUMP_STACK) ? CORE_STACK : CORE_DATA;
    // The machine number as the header call stored it.
    const auto* m = reinterpret_cast<const uint8_t*>(&st->header->c_midmag);
    const uint32_t mid = ((uint32_t{m[0]} << 8 | m[1]) & 0x3ff);
    CORE_SETMAGIC(seg.c_midmag, CORESEGMAGIC, mid, kind);
    seg.c_addr = static_cast<uint32_t>(r->start);
    seg.c_size = r->start == r->end ? 0 : static_cast<uint32_t>(r->realend - r->start);
    int error = coredump_write(st->cookie, UIO_SYSSPACE, &seg, st->header->c_seghdrsize);
    if (error == 0 && seg.c_size != 0)
        error = coredump_write(st->cookie, UIO_USERSPACE, reinterpret_cast<const void*>(r->start), seg.c_size);
    return error;
}

int coredump_sorvik32(struct lwp* l, struct core_output* cookie) {
    struct proc* p = l->l_proc;
    struct vmspace* vm = p->p_vmspace;
    struct core ch;
    memset(&ch, 0, sizeof ch);
    memcpy(ch.c_name, p->p_comm, strnlen(p->p_comm, 16));
    ch.c_signo = static_cast<uint32_t>(p_sigctx_of(p)->ps_signo);
    ch.c_ucode = static_cast<uint32_t>(p_sigctx_of(p)->ps_code);
    ch.c_tsize = static_cast<uint32_t>(vm->vm_tsize) * PAGE_SIZE;
    ch.c_dsize = static_cast<uint32_t>(vm->vm_dsize) * PAGE_SIZE;
    ch.c_ssize = static_cast<uint32_t>(vm->vm_ssize) * PAGE_SIZE;

    if (int error = cpu_coredump32(l, nullptr, &ch); error != 0) return error;
    // The sizes come from the machine layer; a header wider than ours
    // would be written from past it.
    if (ch.c_hdrsize > sizeof ch || ch.c_seghdrsize > sizeof(struct coreseg)) return EINVAL;
    ch.c_nseg = static_cast<uint32_t>(uvm_coredump_count_segs(p));
    if (int error = coredump_write(cookie, UIO_SYSSPACE, &ch, ch.c_hdrsize); error != 0) return error;
    if (int error = cpu_coredump32(l, cookie, &ch); error != 0) return error;
    writesegs_state st = {cookie, &ch};
    return uvm_coredump_walkmap(p, coredump_writesegs_sorvik32, &st);
}

}  // extern "C"
