// The board tests' symbol table: a small ARM program's ELF file carried in
// the test kernels (ksyms_test_elf.S), put in the place of the kernel's own
// table for the length of a test.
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

// The kernel's table as registered, to be registered again from its own
// (already compacted and sorted) arrays.
struct registration {
    bool present = false;
    Elf32_Ehdr ehdr;
    Elf32_Sym* syms;
    int symsize;
    char* strs;
    int strsize;
};

inline registration current() {
    registration r;
    if (!ksyms_loaded || ksyms_get_mod("sorvik") != &kernel_symtab) return r;
    r.present = true;
    r.ehdr = ksyms_hdr.kh_ehdr;
    r.syms = kernel_symtab.sd_symstart;
    r.symsize = kernel_symtab.sd_symsize;
    r.strs = kernel_symtab.sd_strstart;
    r.strsize = kernel_symtab.sd_strsize;
    return r;
}

inline void put_back(registration& r) {
    if (r.present)
        ksyms_addsyms_explicit(&r.ehdr, r.syms, static_cast<size_t>(r.symsize), r.strs, static_cast<size_t>(r.strsize));
}

// For the test's length the file's table stands in the kernel's place
// (added from the file the first time, the way the boot adds the image's,
// then again from its arrays); the kernel's own table, registered at boot,
// comes back at the end, so later tests of the same boot still have it.
class table_scope {
public:
    table_scope() : kernel_(current()) {
        static bool added;
        static registration file;
        ksyms_init();
        if (!added) {
            added = true;
            ksyms_addsyms_elf(static_cast<int>(ksyms_test_elf_end - ksyms_test_elf), ksyms_test_elf,
                              ksyms_test_elf_end);
            file = current();
        } else {
            put_back(file);
        }
    }
    ~table_scope() { put_back(kernel_); }
    table_scope(const table_scope&) = delete;
    table_scope& operator=(const table_scope&) = delete;

private:
    registration kernel_;
};

}  // namespace ksyms_test
