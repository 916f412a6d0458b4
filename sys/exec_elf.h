// 32-bit ELF records in the ELF file format's layout: the file
// header, program and section headers, notes and symbols; the records and
// routines of the ELF program loader and its auxiliary vector.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/module.h"

using Elf32_Addr = uint32_t;
using Elf32_Off = uint32_t;
using Elf32_Half = uint16_t;
using Elf32_Word = uint32_t;
using Elf32_Sword = int32_t;

constexpr int EI_NIDENT = 16;
constexpr int EI_MAG0 = 0, EI_MAG1 = 1, EI_MAG2 = 2, EI_MAG3 = 3;
constexpr int EI_CLASS = 4;
constexpr int EI_DATA = 5;
constexpr int EI_VERSION = 6;
constexpr uint8_t ELFMAG0 = 0x7f, ELFMAG1 = 'E', ELFMAG2 = 'L', ELFMAG3 = 'F';
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t EV_CURRENT = 1;

constexpr Elf32_Half ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr Elf32_Half EM_ARM = 40;

// The ARM EABI version is the top byte of e_flags.
constexpr Elf32_Word EF_ARM_EABIMASK = 0xff000000;
constexpr Elf32_Word EF_ARM_EABI_VERSION(Elf32_Word flags) { return flags >> 24; }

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

// A note: this header, then the name and the descriptor, each padded to
// a multiple of 4 bytes.
struct Elf32_Nhdr {
    Elf32_Word n_namesz;
    Elf32_Word n_descsz;
    Elf32_Word n_type;
};
static_assert(sizeof(Elf32_Nhdr) == 12);

// One auxiliary-vector entry on a new program's stack.
struct Aux32Info {
    Elf32_Word a_type;
    Elf32_Word a_v;
};
static_assert(sizeof(Aux32Info) == 8);

constexpr Elf32_Word PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_SHLIB = 5,
                     PT_PHDR = 6;
constexpr Elf32_Word PF_X = 1, PF_W = 2, PF_R = 4;
constexpr Elf32_Word SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOTE = 7,
                     SHT_NOBITS = 8;
constexpr Elf32_Word SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr Elf32_Half SHN_UNDEF = 0;

constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4;
constexpr uint8_t ELF32_ST_BIND(uint8_t info) { return info >> 4; }
constexpr uint8_t ELF32_ST_TYPE(uint8_t info) { return info & 0xf; }
constexpr uint8_t ELF32_ST_INFO(uint8_t bind, uint8_t type) { return static_cast<uint8_t>((bind << 4) | (type & 0xf)); }

// Loader limits: counts and sizes an image may claim before it is refused.
constexpr unsigned ELF_MAXPHNUM = 128;
constexpr unsigned ELF_MAXSHNUM = 32768;
constexpr unsigned ELF_MAXINTERP = 1024;   // PT_INTERP bytes, its NUL included
constexpr unsigned ELF_MININTERP = 2;
constexpr unsigned ELF_MAXNOTESIZE = 1024;
constexpr unsigned ELF_MINNOTESIZE = 19;   // a header and the shortest name we look for
constexpr unsigned ELF_MACHINE_ARCH_LEN = 12;

// The no-address value of the loader's addresses, and the "use the
// interpreter's own link address" load position.
constexpr Elf32_Addr ELF_NO_ADDR = 0xffffffff;
constexpr Elf32_Addr ELF_LINK_ADDR = 0xfffffffe;

// Notes the loader recognises: (n_type, name with its NUL).
#define ELF_NOTE_SORVIK_NAME "Sorvik"
constexpr Elf32_Word ELF_NOTE_SORVIK_NAMESZ = 7;
constexpr Elf32_Word ELF_NOTE_TYPE_SORVIK_TAG = 1;   // 4-byte OS version word
constexpr Elf32_Word ELF_NOTE_SORVIK_DESCSZ = 4;
constexpr Elf32_Word ELF_NOTE_TYPE_MARCH_TAG = 5;    // machine-architecture string
#define ELF_NOTE_PAX_NAME "PaX"
constexpr Elf32_Word ELF_NOTE_PAX_NAMESZ = 4;
constexpr Elf32_Word ELF_NOTE_TYPE_PAX_TAG = 3;      // 4 flag bytes
constexpr Elf32_Word ELF_NOTE_PAX_DESCSZ = 4;

// Auxiliary-vector entry types.
constexpr Elf32_Word AT_NULL = 0;
constexpr Elf32_Word AT_IGNORE = 1;
constexpr Elf32_Word AT_EXECFD = 2;
constexpr Elf32_Word AT_PHDR = 3;
constexpr Elf32_Word AT_PHENT = 4;
constexpr Elf32_Word AT_PHNUM = 5;
constexpr Elf32_Word AT_PAGESZ = 6;
constexpr Elf32_Word AT_BASE = 7;
constexpr Elf32_Word AT_FLAGS = 8;
constexpr Elf32_Word AT_ENTRY = 9;
constexpr Elf32_Word AT_STACKBASE = 13;
constexpr Elf32_Word AT_EUID = 2000;
constexpr Elf32_Word AT_RUID = 2001;
constexpr Elf32_Word AT_EGID = 2002;
constexpr Elf32_Word AT_RGID = 2003;
constexpr Elf32_Word AT_SUN_EXECNAME = 2014;  // user address of the absolute path

// Auxiliary-vector entries a native image gets: 13 without the path, 14
// with it (AT_NULL included).
constexpr unsigned ELF_AUX_ENTRIES = 14;

// What the loader hands its copyargs in the package's emul_arg.
struct elf_aux_args {
    uint32_t aux_entry;        // e_entry, relocated for a position-independent image
    uint32_t aux_interp_base;  // the interpreter's first segment, 0 without one
    uint32_t aux_phdr;         // user address of the program headers
    uint32_t aux_phent;
    uint32_t aux_phnum;
};
static_assert(sizeof(elf_aux_args) == 20);

struct lwp;
struct vnode;
struct exec_package;
struct proc_strings;
struct vmcmd_set;
struct execsw;

extern "C" {
// The format's makecmds: 0 accepted, ENOEXEC not an ELF image this
// system runs, another error a hard failure.
[[nodiscard]] int exec_elf32_makecmds(struct lwp* l, struct exec_package* pack);
// 0 for a 32-bit ARM ELF header within the loader's counts, else ENOEXEC.
[[nodiscard]] int elf32_check_header(const Elf32_Ehdr* eh);
// Appends the commands for one loadable segment; *addr is the
// no-address value to use p_vaddr.  On return *addr is the segment's
// page-adjusted start and *size its length.
void elf32_load_psection(struct vmcmd_set* vcset, struct vnode* vp, const Elf32_Phdr* ph, Elf32_Addr* addr,
                         vsize_t* size, int flags);
// The format's probe: the note scan, then the machine's probe.
[[nodiscard]] int sorvik_elf32_probe(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos);
// The note scan: 0 when the image carries the OS note, else ENOEXEC.
[[nodiscard]] int sorvik_elf32_signature(struct lwp* l, struct exec_package* pack, Elf32_Ehdr* eh);
// The format's copyargs: the arguments, then the auxiliary vector.
[[nodiscard]] int elf32_copyargs(struct lwp* l, struct exec_package* pack, struct proc_strings* arginfo, char** stackp,
                   void* argp);
void elf32_free_emul_arg(void* arg);
int exec_elf32_modcmd(modcmd_t cmd, void* arg);

// The machine's say on an ELF image (EABI version, machine name).
[[nodiscard]] int arm_sorvik_elf32_probe(struct lwp* l, struct exec_package* pack, void* eh, char* itp, vaddr_t* pos);
}
