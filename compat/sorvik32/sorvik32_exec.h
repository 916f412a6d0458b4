// How programs of the old ARM calling convention are loaded: old a.out
// images of this machine and ELF images without the embedded-ABI mark,
// their argument stacks and the a.out core file.
#pragma once

#include "compat/sorvik32/sorvik32.h"
#include "sys/exec.h"

struct core_output;
struct coredump_region;

// The a.out header as the file holds it: the first word big-endian, the
// other seven little-endian.
#define SORVIK32_AOUT_HDRSIZE 32
#define SORVIK32_AOUT_MID 143
#define SORVIK32_OMAGIC 0x107
#define SORVIK32_NMAGIC 0x108
#define SORVIK32_ZMAGIC 0x10b
#define SORVIK32_AOUT_TEXT_ADDR 0x1000u

extern "C" {

// Both formats, registered and removed together (two records).
extern struct execsw sorvik32_execsw[2];

int exec_sorvik32_makecmds(struct lwp* l, struct exec_package* pack);
int sorvik32_exec_aout_prep_zmagic(struct lwp* l, struct exec_package* pack);
int sorvik32_exec_aout_prep_nmagic(struct lwp* l, struct exec_package* pack);
int sorvik32_exec_aout_prep_omagic(struct lwp* l, struct exec_package* pack);

int sorvik32_elf32_probe(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos);
// The interpreter choice and the address bounds alone; no format uses it.
int sorvik32_elf32_probe_noteless(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos);

int sorvik32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                      void* argp);
int sorvik32_elf32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                            void* argp);

int coredump_sorvik32(struct lwp* l, struct core_output* cookie);
int coredump_writesegs_sorvik32(struct coredump_region* r);

}  // extern "C"
