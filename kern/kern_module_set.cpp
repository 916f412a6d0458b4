// The built-in module table: the link set link_set_modules, in its fixed
// order, with the placeholder that keeps it from ever being empty.  The
// descriptions belong to the modules' subsystems; zlib's is here.

#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/module.h"

namespace {

// The compression library has no state to set up or tear down.
int zlib_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

extern "C" {
extern const modinfo_t module_dummy;
}
const modinfo_t module_dummy = {};
const modinfo_t modinfo_zlib = {MODULE_API_VERSION, MODULE_CLASS_MISC, zlib_modcmd, "zlib", nullptr};

// One array, so the order in the section is the order written here.
__attribute__((section("link_set_modules"), used)) static const modinfo_t* const module_set[] = {
    &modinfo_accf_dataready,
    &modinfo_accf_httpready,
    &modinfo_adosfs,
    &modinfo_blowfish,
    &modinfo_bpf,
    &modinfo_ppp_bsdcomp,
    &modinfo_camellia,
    &modinfo_cast128,
    &modinfo_ccd,
    &modinfo_cd9660,
    &modinfo_vcoda,
    &modinfo_coda,
    &modinfo_compat,
    &modinfo_opencrypto,
    &modinfo_crypto,
    &modinfo_swcrypto,
    &modinfo_des,
    &modinfo_dk_subr,
    &modinfo_exec_aout,
    &modinfo_exec_elf32,
    &modinfo_exec_script,
    &modinfo_ext2fs,
    &modinfo_fdesc,
    &modinfo_ffs,
    &modinfo_hifn,
    &modinfo_if_axe,
    &modinfo_coredump,
    &module_dummy,
    &modinfo_kernfs,
    &modinfo_layerfs,
    &modinfo_lfs,
    &modinfo_mfs,
    &modinfo_miiverbose,
    &modinfo_msdos,
    &compat_sorvik32_modinfo,
    &modinfo_nfsserver,
    &modinfo_nfs,
    &modinfo_null,
    &modinfo_overlay,
    &modinfo_pci,
    &modinfo_pciverbose,
    &modinfo_ppp_deflate,
    &modinfo_procfs,
    &modinfo_ptyfs,
    &modinfo_puffs,
    &modinfo_putter,
    &modinfo_scsiverbose,
    &modinfo_secmodel_qel44,
    &modinfo_extensions,
    &modinfo_securelevel,
    &modinfo_suser,
    &modinfo_skipjack,
    &modinfo_aio,
    &modinfo_mqueue,
    &modinfo_tmpfs,
    &modinfo_ubsec,
    &modinfo_ksem,
    &modinfo_umap,
    &modinfo_union,
    &modinfo_usbverbose,
    &modinfo_wapbl,
    &modinfo_zlib,
};
static_assert(sizeof module_set / sizeof module_set[0] == 62);
