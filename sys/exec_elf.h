// 32-bit ELF records in the ELF file format's layout: the file
// header, program and section headers, and symbols.
#pragma once

#include <stdint.h>

using Elf32_Addr = uint32_t;
using Elf32_Off = uint32_t;
using Elf32_Half = uint16_t;
using Elf32_Word = uint32_t;
using Elf32_Sword = int32_t;

constexpr int EI_NIDENT = 16;
constexpr int EI_CLASS = 4;
constexpr int EI_VERSION = 6;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t EV_CURRENT = 1;

struct Elf32_Ehdr {
    uint8_t e_ident[EI_NIDENT];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

struct Elf32_Phdr {
    Elf32_Word p_type;
    Elf32_Off p_offset;
    Elf32_Addr p_vaddr;
    Elf32_Addr p_paddr;
    Elf32_Word p_filesz;
    Elf32_Word p_memsz;
    Elf32_Word p_flags;
    Elf32_Word p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

struct Elf32_Shdr {
    Elf32_Word sh_name;
    Elf32_Word sh_type;
    Elf32_Word sh_flags;
    Elf32_Addr sh_addr;
    Elf32_Off sh_offset;
    Elf32_Word sh_size;
    Elf32_Word sh_link;
    Elf32_Word sh_info;
    Elf32_Word sh_addralign;
    Elf32_Word sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

struct Elf32_Sym {
    Elf32_Word st_name;
    Elf32_Addr st_value;
    Elf32_Word st_size;
    uint8_t st_info;
    uint8_t st_other;
    Elf32_Half st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);

constexpr Elf32_Word PT_LOAD = 1;
constexpr Elf32_Word PF_X = 1, PF_W = 2, PF_R = 4;
constexpr Elf32_Word SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr Elf32_Word SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr Elf32_Half SHN_UNDEF = 0;

constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4;
constexpr uint8_t ELF32_ST_BIND(uint8_t info) { return info >> 4; }
constexpr uint8_t ELF32_ST_TYPE(uint8_t info) { return info & 0xf; }
constexpr uint8_t ELF32_ST_INFO(uint8_t bind, uint8_t type) { return static_cast<uint8_t>((bind << 4) | (type & 0xf)); }
