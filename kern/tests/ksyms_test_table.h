// The board tests' symbol table: a small ARM program's ELF file carried in
// the test kernels (ksyms_test_elf.S), added as the kernel's own table the
// way the loader's image is, once per boot.
#pragma once

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/exec_elf.h"
#include "sys/ksyms.h"

extern "C" char ksyms_test_elf[], ksyms_test_elf_end[];

namespace ksyms_test {

// A symbol's value read straight from the file, before the table is added
// (which rewrites the symbols in place); 0 when absent.
inline uint32_t file_value(const char* name) {
    auto* e = reinterpret_cast<const Elf32_Ehdr*>(ksyms_test_elf);
    auto* sh = reinterpret_cast<const Elf32_Shdr*>(ksyms_test_elf + e->e_shoff);
    for (int i = 1; i < e->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        auto* syms = reinterpret_cast<const Elf32_Sym*>(ksyms_test_elf + sh[i].sh_offset);
        const char* strs = ksyms_test_elf + sh[sh[i].sh_link].sh_offset;
        for (uint32_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); k++)
            if (libkern::strcmp(strs + syms[k].st_name, name) == 0) return syms[k].st_value;
    }
    return 0;
}

inline void add_table() {
    static bool added;
    if (added) return;
    added = true;
    ksyms_init();
    ksyms_addsyms_elf(static_cast<int>(ksyms_test_elf_end - ksyms_test_elf), ksyms_test_elf, ksyms_test_elf_end);
}

}  // namespace ksyms_test
