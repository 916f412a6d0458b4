// Helpers the old-release calls and the old-program loaders share: an
// emulation's root and interpreter, an interpreter chosen by ABI suffix,
// flag words translated through a table, and the report of a directory
// offset an old program cannot hold.
#pragma once

#include <stdint.h>

#include "sys/exec.h"  // emul_find_root, emul_find_interp

struct vnode;

// One row of a flag translation table; a row whose mask is 0 ends it.
struct emul_flags_entry {
    uint32_t mask;
    uint32_t value;   // (flags & mask) == value selects the row
    uint32_t result;  // ORed into the translation
};

extern "C" {

// With an interpreter not yet found and itp one of the two standard
// interpreter paths, looks up "itp-abi" (under the emulation root first);
// when it exists it becomes the interpreter and itp (1024 bytes) names it.
// The lookup's error, or 0 when there was nothing to look for.
int compat_elf_check_interp(struct exec_package* pack, char* itp, const char* abi);

// The rows whose selection matches, in order: their results ORed; the
// bits no row consumed go to *leftover when it is not null.
uint32_t emul_flags_translate(const struct emul_flags_entry* table, uint32_t flags, uint32_t* leftover);

// A directory offset of dvp past 32 bits met by caller: to the log, and
// to the calling process's terminal when it has one.
void compat_offseterr(struct vnode* dvp, const char* caller);

}  // extern "C"
