// The kernel symbol table: the kernel's own ELF symbols and those of
// modules, compacted and sorted once when added, looked up by name and by
// address, and shown to user programs as one synthetic ELF file through
// /dev/ksyms (kern/kern_ksyms.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/exec_elf.h"
#include "sys/mutex.h"

struct ksyms_symtab {
    struct {
        struct ksyms_symtab* tqe_next;
        struct ksyms_symtab** tqe_prev;
    } sd_queue;
    const char* sd_name;
    Elf32_Sym* sd_symstart;
    uintptr_t sd_minsym;  // over the kept typed symbols
    uintptr_t sd_maxsym;
    char* sd_strstart;
    int sd_usroffset;  // string offset of this table in the device image
    int sd_symsize;    // 16 x kept symbols
    int sd_strsize;
    int sd_nglob;  // globals first in the array
    bool sd_gone;  // removed while the device was open
    void* sd_ctfstart;
    size_t sd_ctfsize;
    uint32_t* sd_nmap;
    int sd_nmapsize;
    bool sd_image_sections;  // st_shndx still the image file's (made 4 at open)
};

// What tools/kernel-symtab.py leaves in the last bytes of the image's own
// table section when the table already is as the kernel keeps one (every
// symbol kept, globals first, each part by name), with the figures a pass
// over the names would give.  The boot then takes the table as it lies.
struct ksyms_prepared {
    char kp_magic[8];     // "KSYMPRE1"
    uint32_t kp_nsyms;    // symbols after the null one
    uint32_t kp_strsize;  // bytes of the string table
    uint32_t kp_nglob;
    uint32_t kp_maxlen;   // longest name with its NUL
    uint32_t kp_minsym;   // over the typed symbols; 0xffffffff and 0 when none
    uint32_t kp_maxsym;
};
static_assert(sizeof(ksyms_prepared) == 32);

// The device image's header: ELF header, one program header, six section
// headers and the section names.
struct ksyms_hdr {
    Elf32_Ehdr kh_ehdr;
    Elf32_Phdr kh_phdr[1];
    Elf32_Shdr kh_shdr[6];
    char kh_strtab[44];
};
static_assert(sizeof(ksyms_hdr) == 368);

// Lookup types: globals only, or every symbol.
#define KSYMS_EXTERN 0
#define KSYMS_ANY 1
// ksyms_getname flags.
#define KSYMS_EXACT 0x02
#define KSYMS_PROC 0x40
#define KSYMS_ANY_TYPE 0x80

#define KSYMS_MAX_ID 65536

// Controls of /dev/ksyms.
#define KIOCGSYMBOL 0x80086c01u
#define KIOCGVALUE 0x80086c02u
#define KIOCGSIZE 0x40046c03u

// The user records of KIOCGSYMBOL and KIOCGVALUE.
struct ksyms_gsymbol {
    uint32_t kg_name;  // user address of the name
    uint32_t kg_out;   // user address of a 16-byte symbol or a 4-byte value
};

extern kmutex_t ksyms_lock;
extern int ksyms_initted;
extern bool ksyms_loaded;
extern bool ksyms_isopen;
extern int ksyms_symsz, ksyms_strsz, ksyms_ctfsz, ksyms_maxlen;
extern struct ksyms_hdr ksyms_hdr;
extern struct ksyms_symtab kernel_symtab;

void ksyms_init(void);
void ksyms_addsyms_elf(int symsize, void* start, void* end);
void ksyms_addsyms_explicit(void* ehdr, void* symstart, size_t symsize, void* strstart, size_t strsize);
void ksyms_modload(const char* name, void* symstart, size_t symsize, char* strstart, size_t strsize);
void ksyms_modunload(const char* name);
int ksyms_getval_unlocked(const char* mod, const char* sym, unsigned long* val, int type);
int ksyms_getval(const char* mod, const char* sym, unsigned long* val, int type);
int ksyms_getname(const char** mod, const char** sym, uintptr_t v, int f);
// As ksyms_getname, with the symbol's value (local names need not be
// unique, so the name alone does not give it back); val may be null.
int ksyms_getnearest(const char** mod, const char** sym, unsigned long* val, uintptr_t v, int f);
struct ksyms_symtab* ksyms_get_mod(const char* mod);
int ksyms_mod_foreach(const char* mod,
                      int (*cb)(const char* name, int symindex, void* value, uint32_t size, int type, void* arg),
                      void* arg);
int ksyms_sift(const char* mod, const char* sym, int mode);

// The device.
struct uio;
struct lwp;
typedef uint64_t dev_t;
int ksymsopen(dev_t dev, int flags, int devtype, struct lwp* l);
int ksymsclose(dev_t dev, int flags, int devtype, struct lwp* l);
int ksymsread(dev_t dev, struct uio* uio, int flag);
int ksymswrite(dev_t dev, struct uio* uio, int flag);
int ksymsioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
extern "C" void ksymsattach(int n);
struct cdevsw;
extern const struct cdevsw ksyms_cdevsw;
