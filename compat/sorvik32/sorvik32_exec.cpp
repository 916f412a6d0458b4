// The two ways into the old-convention environment: old a.out images of
// this machine (tried among the first formats, so they run here while the
// environment is loaded) and ELF images without the embedded-ABI mark,
// with the argument stacks such programs expect.

#include "compat/sorvik32/sorvik32_exec.h"

#include <machine/param.h>

#include "compat/common/compat_util.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec_elf.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr uint64_t round_page64(uint64_t a) { return (a + PAGE_MASK) & ~uint64_t{PAGE_MASK}; }
constexpr uint32_t kRX = VM_PROT_READ | VM_PROT_EXECUTE;
constexpr uint32_t kRWX = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;

struct aout_header {
    uint32_t midmag;  // big-endian
    uint32_t text, data, bss, syms, entry, trsize, drsize;
};

uint32_t le32(const uint8_t* b) {
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// Decoded byte by byte: the first word is big-endian whatever the host.
aout_header decode(const void* raw) {
    const auto* b = static_cast<const uint8_t*>(raw);
    aout_header h;
    h.midmag = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    uint32_t* w = &h.text;
    for (int i = 0; i < 7; i++) w[i] = le32(b + 4 + 4 * i);
    return h;
}

// The sizes are the file's word: text, data and bss laid out from 4096,
// each page-rounded, must end inside user space, or the addresses and bss
// lengths computed from them wrap.
bool ends_in_user_space(const aout_header& h) {
    const uint64_t end = uint64_t{SORVIK32_AOUT_TEXT_ADDR} + round_page64(h.text) + round_page64(h.data) +
                         round_page64(h.bss);
    return end <= EXEC_VM_MAX;
}

void common_layout(struct exec_package* pack, const aout_header& h, vaddr_t data_addr) {
    pack->text_addr = SORVIK32_AOUT_TEXT_ADDR;
    pack->text_size = h.text;
    pack->data_addr = data_addr;
    pack->data_size = h.data + h.bss;
    pack->entry = h.entry;
    pack->vm_min = EXEC_VM_MIN;
    pack->vm_max = EXEC_VM_MAX;
}

// Read-in layouts: the data's last page is zero past the bytes read, so
// the bss map starts on the next page.
void add_readin_bss(struct exec_package* pack, const aout_header& h) {
    const vaddr_t start = static_cast<vaddr_t>(round_page64(uint64_t{pack->data_addr} + h.data));
    const int64_t len = static_cast<int64_t>(pack->data_addr) + static_cast<int64_t>(pack->data_size) -
                        static_cast<int64_t>(start);
    if (len > 0) new_vmcmd(&pack->vmcmds, vmcmd_map_zero, static_cast<vsize_t>(len), start, nullptr, 0, kRWX, 0);
}

}  // namespace

extern "C" {

int sorvik32_exec_aout_prep_zmagic(struct lwp* l, struct exec_package* pack) {
    const aout_header h = decode(pack->header);
    common_layout(pack, h, SORVIK32_AOUT_TEXT_ADDR + h.text);
    // Paged from the file: it must not change under the program.
    if (int error = vn_marktext(pack->vnode); error != 0) return error;
    new_vmcmd(&pack->vmcmds, vmcmd_map_pagedvn, h.text, pack->text_addr, pack->vnode, 0, kRX, 0);
    new_vmcmd(&pack->vmcmds, vmcmd_map_pagedvn, h.data, pack->data_addr, pack->vnode, h.text, kRWX, 0);
    if (h.bss > 0) new_vmcmd(&pack->vmcmds, vmcmd_map_zero, h.bss, pack->data_addr + h.data, nullptr, 0, kRWX, 0);
    return pack->execsw->setup_stack(l, pack);
}

int sorvik32_exec_aout_prep_nmagic(struct lwp* l, struct exec_package* pack) {
    const aout_header h = decode(pack->header);
    common_layout(pack, h, static_cast<vaddr_t>(round_page64(uint64_t{SORVIK32_AOUT_TEXT_ADDR} + h.text)));
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, h.text, pack->text_addr, pack->vnode, SORVIK32_AOUT_HDRSIZE, kRX, 0);
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, h.data, pack->data_addr, pack->vnode, SORVIK32_AOUT_HDRSIZE + h.text,
              kRWX, 0);
    add_readin_bss(pack, h);
    return pack->execsw->setup_stack(l, pack);
}

int sorvik32_exec_aout_prep_omagic(struct lwp* l, struct exec_package* pack) {
    const aout_header h = decode(pack->header);
    common_layout(pack, h, SORVIK32_AOUT_TEXT_ADDR + h.text);
    new_vmcmd(&pack->vmcmds, vmcmd_map_readvn, h.text + h.data, pack->text_addr, pack->vnode, SORVIK32_AOUT_HDRSIZE,
              kRWX, 0);
    add_readin_bss(pack, h);
    // The data sharing the last text page counts as text, so text and
    // data pages add up to what is mapped.
    const int64_t dsize =
        static_cast<int64_t>(pack->data_size) + h.text - static_cast<int64_t>(round_page64(h.text));
    pack->data_size = dsize > 0 ? static_cast<vsize_t>(dsize) : 0;
    return pack->execsw->setup_stack(l, pack);
}

int exec_sorvik32_makecmds(struct lwp* l, struct exec_package* pack) {
    if (pack->header_valid < SORVIK32_AOUT_HDRSIZE) return ENOEXEC;
    const aout_header h = decode(pack->header);
    int (*prep)(struct lwp*, struct exec_package*) = nullptr;
    if (((h.midmag >> 16) & 0x3ff) == SORVIK32_AOUT_MID) {
        switch (h.midmag & 0xffff) {
            case SORVIK32_NMAGIC:
                prep = sorvik32_exec_aout_prep_nmagic;
                break;
            case SORVIK32_ZMAGIC:
                prep = sorvik32_exec_aout_prep_zmagic;
                break;
            case SORVIK32_OMAGIC:
                prep = sorvik32_exec_aout_prep_omagic;
                break;
            default:
                break;
        }
    }
    int error = prep == nullptr ? ENOEXEC : !ends_in_user_space(h) ? ENOMEM : prep(l, pack);
    if (error != 0) {
        kill_vmcmds(&pack->vmcmds);
        return error;  // without the 32-bit-image flag, which must not reach the next format
    }
    // Set once the layout (its stack included) is built: this machine's
    // user space is 32-bit already, and the stack setup's layout for such
    // images (a top of 0xfffff000, meant for a wider kernel) lies past it.
    pack->flags |= EXEC_ABI32;
    pack->flags &= ~EXEC_TOP_DOWN;  // a.out images keep the bottom-up layout
    return 0;
}

int sorvik32_elf32_probe_noteless(struct lwp*, struct exec_package* pack, void*, char* itp, vaddr_t*) {
    // The "oabi" variant, looked for by the machine's probe, wins.
    if (itp != nullptr && pack->interp == nullptr) (void)compat_elf_check_interp(pack, itp, "cats");
    pack->vm_min = EXEC_VM_MIN;
    pack->vm_max = EXEC_VM_MAX;
    return 0;
}

int sorvik32_elf32_probe(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos) {
    if (int error = sorvik_elf32_signature(l, pack, static_cast<Elf32_Ehdr*>(eh)); error != 0) return error;
    if (int error = arm_sorvik_elf32_probe(l, pack, eh, itp, pos); error != 0) return error;
    return sorvik32_elf32_probe_noteless(l, pack, eh, itp, pos);
}

// The same words as the native stack: argc, argv, envp, each vector
// ended by a null pointer, the strings after the format's reserve.
int sorvik32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                      void* argp) {
    return copyargs(l, pack, arginfo, stackp, argp);
}

int sorvik32_elf32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                            void* argp) {
    if (int error = sorvik32_copyargs(l, pack, arginfo, stackp, argp); error != 0) return error;
    Aux32Info ai[12];
    memset(ai, 0, sizeof ai);
    Aux32Info* a = ai;
    if (const auto* ap = static_cast<const struct elf_aux_args*>(pack->emul_arg); ap != nullptr) {
        // The ids the program will run with: a set-id image's owner.
        const struct vattr* vap = pack->attr;
        kauth_cred_t cred = l->l_cred;
        *a++ = {AT_PHDR, ap->aux_phdr};
        *a++ = {AT_PHENT, ap->aux_phent};
        *a++ = {AT_PHNUM, ap->aux_phnum};
        *a++ = {AT_PAGESZ, PAGE_SIZE};
        *a++ = {AT_BASE, ap->aux_interp_base};
        *a++ = {AT_FLAGS, 0};
        *a++ = {AT_ENTRY, ap->aux_entry};
        *a++ = {AT_EUID, static_cast<Elf32_Word>((vap->va_mode & S_ISUID) ? vap->va_uid : kauth_cred_geteuid(cred))};
        *a++ = {AT_RUID, kauth_cred_getuid(cred)};
        *a++ = {AT_EGID, static_cast<Elf32_Word>((vap->va_mode & S_ISGID) ? vap->va_gid : kauth_cred_getegid(cred))};
        *a++ = {AT_RGID, kauth_cred_getgid(cred)};
        exec_free_emul_arg(pack);
    }
    *a++ = {AT_NULL, 0};
    const size_t len = static_cast<size_t>(a - ai) * sizeof(Aux32Info);
    if (int error = copyout(ai, *stackp, len); error != 0) return error;
    *stackp += len;
    return 0;
}

struct execsw sorvik32_execsw[2] = {
    {
        .hdrsz = SORVIK32_AOUT_HDRSIZE,
        .makecmds = exec_sorvik32_makecmds,
        .probe = nullptr,
        .emul = &emul_sorvik32,
        .prio = EXECSW_PRIO_FIRST,
        .arglen = 0,
        .copyargs = sorvik32_copyargs,
        .setregs = nullptr,
        .coredump = coredump_sorvik32,
        .setup_stack = exec_setup_stack,
    },
    {
        .hdrsz = sizeof(Elf32_Ehdr),
        .makecmds = exec_elf32_makecmds,
        .probe = sorvik32_elf32_probe,
        .emul = &emul_sorvik32,
        .prio = EXECSW_PRIO_ANY,
        .arglen = 1062,
        .copyargs = sorvik32_elf32_copyargs,
        .setregs = nullptr,
        .coredump = coredump_elf32,
        .setup_stack = exec_setup_stack,
    },
};

}  // extern "C"
