// Declarations of the stand-ins the module framework calls
// (kern/kern_module_standin.cpp) until their owners exist: the built-in
// modules' descriptions and the file reading of the file-system loader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/kauth.h"  // the module listener
#include "sys/module.h"

struct vnode;

extern "C" {
// The loader's file reading.  module_vfs_open opens path for reading
// (following symbolic links, outside any chroot when nochroot) and gives
// its size; ENOENT when there is no such file.  module_vfs_read reads len
// bytes from the start and gives what it could not read in *resid.
int module_vfs_open(const char* path, bool nochroot, struct vnode** vpp, int64_t* sizep);
int module_vfs_read(struct vnode* vp, void* buf, size_t len, size_t* resid);
void module_vfs_close(struct vnode* vp);
}

// Every built-in module's description: the owning subsystem defines it
// with its command function (zlib's is the framework's own).
extern const modinfo_t modinfo_accf_dataready;
extern const modinfo_t modinfo_accf_httpready;
extern const modinfo_t modinfo_adosfs;
extern const modinfo_t modinfo_blowfish;
extern const modinfo_t modinfo_bpf;
extern const modinfo_t modinfo_ppp_bsdcomp;
extern const modinfo_t modinfo_camellia;
extern const modinfo_t modinfo_cast128;
extern const modinfo_t modinfo_ccd;
extern const modinfo_t modinfo_cd9660;
extern const modinfo_t modinfo_vcoda;
extern const modinfo_t modinfo_coda;
extern const modinfo_t modinfo_compat;
extern const modinfo_t modinfo_opencrypto;
extern const modinfo_t modinfo_crypto;
extern const modinfo_t modinfo_swcrypto;
extern const modinfo_t modinfo_des;
extern const modinfo_t modinfo_dk_subr;
extern const modinfo_t modinfo_exec_aout;
extern const modinfo_t modinfo_exec_elf32;
extern const modinfo_t modinfo_exec_script;
extern const modinfo_t modinfo_ext2fs;
extern const modinfo_t modinfo_fdesc;
extern const modinfo_t modinfo_ffs;
extern const modinfo_t modinfo_hifn;
extern const modinfo_t modinfo_if_axe;
extern const modinfo_t modinfo_coredump;
extern const modinfo_t modinfo_kernfs;
extern const modinfo_t modinfo_layerfs;
extern const modinfo_t modinfo_lfs;
extern const modinfo_t modinfo_mfs;
extern const modinfo_t modinfo_miiverbose;
extern const modinfo_t modinfo_msdos;
extern const modinfo_t compat_sorvik32_modinfo;  // compat/sorvik32/sorvik32_mod.cpp
extern const modinfo_t modinfo_nfsserver;
extern const modinfo_t modinfo_nfs;
extern const modinfo_t modinfo_null;
extern const modinfo_t modinfo_overlay;
extern const modinfo_t modinfo_pci;
extern const modinfo_t modinfo_pciverbose;
extern const modinfo_t modinfo_ppp_deflate;
extern const modinfo_t modinfo_procfs;
extern const modinfo_t modinfo_ptyfs;
extern const modinfo_t modinfo_puffs;
extern const modinfo_t modinfo_putter;
extern const modinfo_t modinfo_scsiverbose;
extern const modinfo_t modinfo_secmodel_qel44;
extern const modinfo_t modinfo_extensions;
extern const modinfo_t modinfo_securelevel;
extern const modinfo_t modinfo_suser;
extern const modinfo_t modinfo_skipjack;
extern const modinfo_t modinfo_aio;
extern const modinfo_t modinfo_mqueue;
extern const modinfo_t modinfo_tmpfs;
extern const modinfo_t modinfo_ubsec;
extern const modinfo_t modinfo_ksem;
extern const modinfo_t modinfo_umap;
extern const modinfo_t modinfo_union;
extern const modinfo_t modinfo_usbverbose;
extern const modinfo_t modinfo_wapbl;
extern const modinfo_t modinfo_zlib;
