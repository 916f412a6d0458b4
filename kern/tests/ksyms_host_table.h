// Symbol tables for the host tests of the kernel symbol service and its
// users: a string table with symbols against it, and the file header the
// service checks before it takes a kernel table.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sys/exec_elf.h"

namespace ksyms_host {

struct table {
    std::string strs{'\0'};
    std::vector<Elf32_Sym> syms;
    table& add(const char* name, uint8_t bind, uint8_t type, uint32_t value, uint16_t shndx = 1, uint32_t size = 4) {
        Elf32_Sym s{};
        if (*name != '\0') {
            s.st_name = static_cast<uint32_t>(strs.size());
            strs += name;
            strs += '\0';
        }
        s.st_value = value;
        s.st_size = size;
        s.st_info = ELF32_ST_INFO(bind, type);
        s.st_shndx = shndx;
        syms.push_back(s);
        return *this;
    }
};

// A 32-bit ELF identification and nothing else.
inline Elf32_Ehdr* elf_header() {
    static Elf32_Ehdr e{};
    e.e_ident[0] = 0x7f;
    e.e_ident[1] = 'E';
    e.e_ident[2] = 'L';
    e.e_ident[3] = 'F';
    e.e_ident[EI_CLASS] = ELFCLASS32;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    return &e;
}

}  // namespace ksyms_host
