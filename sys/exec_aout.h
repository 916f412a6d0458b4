// a.out executables of this machine (kern/exec_aout.cpp): the 32-byte
// header, the accepted machine id and the three layouts.  Every layout
// loads its text at 4096.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/module.h"

struct lwp;
struct exec_package;

// The file's first 32 bytes.  a_midmag is big-endian on disk whatever
// the machine; the other words are in the machine's (little-endian) order.
struct exec {
    uint32_t a_midmag;  // bits 31-26 flags (ignored), 25-16 machine id, 15-0 magic
    uint32_t a_text;    // bytes of text
    uint32_t a_data;    // bytes of initialised data
    uint32_t a_bss;     // bytes of zero-filled data
    uint32_t a_syms;    // symbol-table size (unused)
    uint32_t a_entry;   // entry address
    uint32_t a_trsize;  // text relocation size (unused)
    uint32_t a_drsize;  // data relocation size (unused)
};
static_assert(sizeof(struct exec) == 32);
static_assert(offsetof(struct exec, a_entry) == 20);

#define AOUT_HDR_SIZE 32u

#define AOUT_MID_SORVIK 143u    // 0x8f: this machine

#define AOUT_OMAGIC 0x107u  // text and data read in together, all writable
#define AOUT_NMAGIC 0x108u  // text read in, data on the next page
#define AOUT_ZMAGIC 0x10bu  // demand-paged, the header in the first text page

// The fields of the host-order first word.
#define AOUT_MIDMAG_MID(m) (((m) >> 16) & 0x3ffu)
#define AOUT_MIDMAG_MAGIC(m) ((m) & 0xffffu)
#define AOUT_MIDMAG_FLAGS(m) (((m) >> 26) & 0x3fu)

#define AOUT_TEXT_ADDR 4096u

extern "C" {
// 0: accepted and the package filled; ENOEXEC: not an a.out of this
// machine; else the layout's error (ETXTBSY for a ZMAGIC file open for
// writing).  The commands built are killed on any error.
[[nodiscard]] int exec_aout_makecmds(struct lwp* l, struct exec_package* pack);
[[nodiscard]] int exec_aout_prep_zmagic(struct lwp* l, struct exec_package* pack);
[[nodiscard]] int exec_aout_prep_nmagic(struct lwp* l, struct exec_package* pack);
[[nodiscard]] int exec_aout_prep_omagic(struct lwp* l, struct exec_package* pack);

// The "exec_aout" module: initialise adds the format, finalise removes it.
int exec_aout_modcmd(modcmd_t cmd, void* arg);
}
