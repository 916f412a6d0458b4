// The a.out loader: old-style executables of this machine in their three
// layouts, tried after ELF; their processes dump core in the native form.

#include "sys/exec_aout.h"

#include <machine/param.h>

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/module.h"
#include "sys/vnode.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr uint64_t round_page(uint64_t a) { return (a + PAGE_MASK) & ~uint64_t{PAGE_MASK}; }

// The first word is big-endian on every machine.
uint32_t midmag_of(const void* header) {
    const auto* b = static_cast<const uint8_t*>(header);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

const struct exec* header_of(const struct exec_package* pack) { return static_cast<const struct exec*>(pack->header); }

// The sizes come from an untrusted file: text, data and bss laid out from
// 4096 must end inside user space, or the addresses computed from them
// would wrap.
bool fits(const struct exec* ex) {
    const uint64_t end = uint64_t{AOUT_TEXT_ADDR} + round_page(uint64_t{ex->a_text}) + round_page(uint64_t{ex->a_data}) +
                         round_page(uint64_t{ex->a_bss});
    return end <= EXEC_VM_MAX;
}

constexpr u_int kRX = VM_PROT_READ | VM_PROT_EXECUTE;
constexpr u_int kRWX = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;

// The bss after data read in: from the page after the data's last byte
// to the end of data + bss (the rest of the data's last page is already
// zero past the bytes read).
void add_bss(struct exec_package* pack, const struct exec* ex) {
    const vaddr_t base = round_page(pack->data_addr + ex->a_data);
    const vaddr_t end = pack->data_addr + pack->data_size;
    if (end > base)
        new_vmcmd(&pack->vmcmds, vmcmd_map_zero, end - base, base, nullptr, 0, kRWX, 0);
}

}  // namespace

extern "C" {

// Demand-paged: the header lies in the first text page, so text starts at
// file offset 0 and both segments are mapped from the file.
int exec_aout_prep_zmagic(struct lwp* l, struct exec_package* pack) {
    const struct exec* ex = header_of(pack);
    pack->text_addr = AOUT_TEXT_ADDR;
    pack->text_size = ex->a_text;
    pack->data_addr = AOUT_TEXT_ADDR + ex->a_text;
    pack->data_size = ex->a_data + ex->a_bss;
    pack->entry = ex->a_entry;
    // Mapped pages must not change under the program.
    if (int error = vn_marktext(pack->vnode); error != 0) return error;
    new_vmcmd(&pack->vmcmds, vmcmd_map_pagedvn, round_page(ex->a_text), pack->text_addr, pack->vnode, 0, kRX, 0);
    new_vmcmd(&pack->vmcmds, vmcmd_map_pagedvn, round_page(ex->a_data), pack->data_addr, pack->vnode, ex->a_text,
              kRWX, 0);
    if (ex->a_bss != 0)
        new_vmcmd(&pack->vmcmds, vmcmd_map_zero, ex->a_bss, pack->data_addr + ex->a_data, nullptr, 0, kRWX, 0);
    return pack->execsw->setup_stack(l, pack);
}

// Text read in, data read in on the next page boundary.
int exec_aout_prep_nmagic(struct lwp* l, struct exec_package* pack) {
    const struct exec* ex = header_of(pack);
    pack->text_addr = AOUT_TEXT_ADDR;
    pack->text_size = ex->a_text;
    pack->data_addr = round_page(AOUT_TEXT_ADDR + ex->a_text);
    pack->data_size = ex->a_data + ex->a_bss;
    pack->entry = ex->a_entry;
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, ex->a_text, pack->text_addr, pack->vnode, AOUT_HDR_SIZE, kRX, 0);
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, ex->a_data, pack->data_addr, pack->vnode, AOUT_HDR_SIZE + ex->a_text,
              kRWX, 0);
    add_bss(pack, ex);
    return pack->execsw->setup_stack(l, pack);
}

// Text and data read in together, all of it writable.
int exec_aout_prep_omagic(struct lwp* l, struct exec_package* pack) {
    const struct exec* ex = header_of(pack);
    pack->text_addr = AOUT_TEXT_ADDR;
    pack->text_size = ex->a_text;
    pack->data_addr = AOUT_TEXT_ADDR + ex->a_text;
    pack->data_size = ex->a_data + ex->a_bss;
    pack->entry = ex->a_entry;
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, ex->a_text + ex->a_data, pack->text_addr, pack->vnode, AOUT_HDR_SIZE,
              kRWX, 0);
    add_bss(pack, ex);
    // The last text page holds the first data: counted as text only, so
    // that text pages plus data pages are the pages mapped (the break
    // calls rely on it).
    const int64_t dsize = static_cast<int64_t>(pack->data_size) + int64_t{ex->a_text} - static_cast<int64_t>(round_page(ex->a_text));
    pack->data_size = dsize > 0 ? static_cast<vsize_t>(dsize) : 0;
    return pack->execsw->setup_stack(l, pack);
}

int exec_aout_makecmds(struct lwp* l, struct exec_package* pack) {
    if (pack->header_valid < AOUT_HDR_SIZE) return ENOEXEC;
    const uint32_t midmag = midmag_of(pack->header);
    if (AOUT_MIDMAG_MID(midmag) != AOUT_MID_SORVIK) return ENOEXEC;
    int (*prep)(struct lwp*, struct exec_package*);
    switch (AOUT_MIDMAG_MAGIC(midmag)) {
    case AOUT_ZMAGIC:
        prep = exec_aout_prep_zmagic;
        break;
    case AOUT_NMAGIC:
        prep = exec_aout_prep_nmagic;
        break;
    case AOUT_OMAGIC:
        prep = exec_aout_prep_omagic;
        break;
    default:
        return ENOEXEC;
    }
    if (!fits(header_of(pack))) return ENOMEM;
    const int error = prep(l, pack);
    if (error != 0) {
        kill_vmcmds(&pack->vmcmds);
        return error;
    }
    pack->flags &= ~EXEC_TOP_DOWN;  // a.out images are laid out bottom-up
    return 0;
}

struct execsw exec_aout_execsw = {
    AOUT_HDR_SIZE,
    exec_aout_makecmds,
    nullptr,
    &emul_sorvik,
    EXECSW_PRIO_ANY,
    0,
    copyargs,
    nullptr,
    coredump_sorvik,
    exec_setup_stack,
};

int exec_aout_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return exec_add(&exec_aout_execsw, 1);
    case MODULE_CMD_FINI:
        return exec_remove(&exec_aout_execsw, 1);
    default:
        return ENOTTY;
    }
}

}  // extern "C"
