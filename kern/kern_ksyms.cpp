// The kernel symbol table.  Each table is compacted in place and sorted
// once, when it is added (globals first, then by name), so globals are
// found by bisection; everything else is a linear walk, which only the
// debugger and the rare by-address lookup pay for.  The device image is
// never built: a read copies the header, ELF's reserved null symbol, and
// then each table's own arrays in list order.

#include "sys/ksyms.h"

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Holds the symbols of the kernel and its modules in a list of tables, answers lookups by name and
// by address, and presents the whole set through a character device as one ELF image. Registering
// a table filters and orders the caller's arrays, links the record at the tail and then recomputes
// every table's place in the image, so a published st_name is an offset into the strings of all
// tables together and sym_name has to undo that. ksyms_init must run before the calls that take
// ksyms_lock, such as module load and unload. While the device is open, an unloaded module's table
// is only marked gone; ksymsclose unlinks and frees it.
kmutex_t ksyms_lock;
int ksyms_initted;
// Set once a table has been linked. Several lookups test it before they touch the lock, and the
// device cannot be opened until it is set.
bool ksyms_loaded;
bool ksyms_isopen;
// Totals over the listed tables: ksyms_symsz leaves out the image's null symbol, which is added
// wherever the image is laid out. ksyms_maxlen counts the terminating NUL, so it can serve
// directly as a buffer size.
int ksyms_symsz, ksyms_strsz, ksyms_ctfsz, ksyms_maxlen;
struct ksyms_hdr ksyms_hdr;
struct ksyms_symtab kernel_symtab;

namespace {

// An empty list has tqh_last pointing at tqh_first. The static initialiser sets that up, so tables
// can be linked without any earlier set-up call.
struct symtab_head {
    ksyms_symtab* tqh_first;
    ksyms_symtab** tqh_last;
} ksyms_symtabs = {nullptr, &ksyms_symtabs.tqh_first};

using symtab_list = itailq<&ksyms_symtab::sd_queue>;
// Returns a view on the one shared head, so an insert or remove through the temporary changes the
// real list.
symtab_list symtabs() { return symtab_list(ksyms_symtabs); }

// The string base of the table being sorted, for the comparison.
const char* addsymtab_strstart;

constexpr int kHeaderSize = sizeof(ksyms_hdr);
// ELF reserves symbol 0 as the undefined symbol, so readers skip the first
// entry: the image's symbols start with one, ahead of every table's.
constexpr int kNullSymSize = sizeof(Elf32_Sym);
const Elf32_Sym null_sym{};
// Must stay the index of the .bss entry that ksyms_hdr_init puts in the section table.
constexpr Elf32_Half kImageSection = 4;  // ".bss" of the image

// Turns an image-wide name offset back into a pointer within the table's own strings. If the
// tables before this one hold 100 bytes of strings, sd_usroffset is 100 and an st_name of 105 is
// the name at sd_strstart + 5.
const char* sym_name(const ksyms_symtab* st, const Elf32_Sym* s) {
    return st->sd_strstart + (s->st_name - static_cast<uint32_t>(st->sd_usroffset));
}

int nsyms(const ksyms_symtab* st) { return st->sd_symsize / static_cast<int>(sizeof(Elf32_Sym)); }

// Uses st_name as a plain offset from addsymtab_strstart, so it works only while the table's
// sd_usroffset is still 0, that is, before symtab_publish. findsym relies on this exact order.
int addsymtab_compar(const void* a, const void* b) {
    auto* sa = static_cast<const Elf32_Sym*>(a);
    auto* sb = static_cast<const Elf32_Sym*>(b);
    const bool ga = ELF32_ST_BIND(sa->st_info) == STB_GLOBAL;
    const bool gb = ELF32_ST_BIND(sb->st_info) == STB_GLOBAL;
    if (ga != gb) return ga ? -1 : 1;
    return libkern::strcmp(addsymtab_strstart + sa->st_name, addsymtab_strstart + sb->st_name);
}

// Decides what survives compaction: nameless, undefined and file symbols go, and so do two untyped
// marker names. "*ABS*" is dropped here only when its value is 0.
bool kept(const Elf32_Sym* s, const char* name) {
    if (s->st_name == 0 || s->st_shndx == SHN_UNDEF) return false;
    const uint8_t type = ELF32_ST_TYPE(s->st_info);
    if (type == STT_FILE) return false;
    if (type == STT_NOTYPE) {
        if (s->st_value == 0 && libkern::strcmp(name, "*ABS*") == 0) return false;
        if (libkern::strcmp(name, "gcc2_compiled.") == 0) return false;
    }
    return true;
}

// Recomputes the totals and gives each table its string offset in list order, the same order in
// which ksymsread emits the strings. It must run after every insert or remove, or names in the
// image would point into the wrong table.
void ksyms_sizes_calc() {
    int offset = 0;
    ksyms_symsz = ksyms_strsz = 0;
    for (ksyms_symtab* st : symtabs()) {
        if (st->sd_usroffset != offset) {
            // The difference may be negative, and unsigned wrap-around makes the addition right
            // all the same: a table moving from 300 to 100 gets a delta of 2^32 - 200, which
            // lowers each st_name by 200.
            const uint32_t delta = static_cast<uint32_t>(offset - st->sd_usroffset);
            for (int i = 0; i < nsyms(st); i++) st->sd_symstart[i].st_name += delta;
            st->sd_usroffset = offset;
        }
        offset += st->sd_strsize;
        ksyms_symsz += st->sd_symsize;
        ksyms_strsz += st->sd_strsize;
    }
}

// Resets every field that does not depend on the symbols. The record keeps the caller's name and
// string pointers without copying, so both must outlive the table.
void symtab_begin(ksyms_symtab* tab, const char* name, char* strstart, size_t strsize) {
    tab->sd_name = name;
    // An empty range: unless a symbol narrows it, no address lies within it and ksyms_getnearest
    // skips the table.
    tab->sd_minsym = UINTPTR_MAX;
    tab->sd_maxsym = 0;
    tab->sd_strstart = strstart;
    tab->sd_strsize = static_cast<int>(strsize);
    tab->sd_usroffset = 0;
    tab->sd_gone = false;
    tab->sd_ctfstart = nullptr;
    tab->sd_ctfsize = 0;
    tab->sd_nmap = nullptr;
    tab->sd_nmapsize = 0;
    tab->sd_image_sections = false;
}

void symtab_publish(ksyms_symtab* tab) {
    // The record's fields must be visible before the list leads to it, because some walks of the
    // list take no lock.
    membar_producer();
    symtabs().insert_tail(tab);
    ksyms_sizes_calc();
    ksyms_loaded = true;
}

void addsymtab(const char* name, void* symstart, size_t symsize, char* strstart, size_t strsize,
               ksyms_symtab* tab, void* newstart) {
    size_t n = symsize / sizeof(Elf32_Sym);
    // Excess symbols are cut off rather than the whole table being refused.
    if (n > KSYMS_MAX_ID - 1) {
        kern::printf("kern_ksyms: ERROR %d > %d, increase KSYMS_MAX_ID\n", static_cast<int>(n), KSYMS_MAX_ID);
        n = KSYMS_MAX_ID - 1;
    }
    symtab_begin(tab, name, strstart, strsize);

    auto* in = static_cast<Elf32_Sym*>(symstart);
    auto* out = static_cast<Elf32_Sym*>(newstart);
    int kept_n = 0, nglob = 0;
    for (size_t i = 0; i < n; i++) {
        // Copied by value because out may be the same array as in. Since kept_n never exceeds i, a
        // write cannot overtake an entry that is still to be read.
        const Elf32_Sym s = in[i];
        const char* sname = strstart + s.st_name;
        if (!kept(&s, sname)) continue;
        out[kept_n] = s;
        // Every kept symbol is moved to the one section that the image's header describes for
        // them.
        out[kept_n].st_shndx = kImageSection;
        const int len = static_cast<int>(libkern::strlen(sname)) + 1;
        if (len > ksyms_maxlen) ksyms_maxlen = len;
        if (ELF32_ST_BIND(s.st_info) == STB_GLOBAL) nglob++;
        // The bounds leave out untyped symbols, which ksyms_getnearest does not return either, so
        // they cannot widen the range it has to search.
        if (ELF32_ST_TYPE(s.st_info) != STT_NOTYPE && libkern::strcmp(sname, "*ABS*") != 0) {
            if (s.st_value < tab->sd_minsym) tab->sd_minsym = s.st_value;
            if (s.st_value > tab->sd_maxsym) tab->sd_maxsym = s.st_value;
        }
        kept_n++;
    }
    tab->sd_symstart = out;
    tab->sd_symsize = kept_n * static_cast<int>(sizeof(Elf32_Sym));
    tab->sd_nglob = nglob;

    // A table that comes in order costs one pass instead of a sort.
    Elf32_Sym scratch;
    // Set before the first comparison, as the order check below needs it as well as the sort.
    addsymtab_strstart = strstart;
    // Counts the leading entries already in order. With no or one kept symbol the loop ends at
    // once and the sort is skipped too.
    int in_order = 1;
    while (in_order < kept_n && addsymtab_compar(&out[in_order - 1], &out[in_order]) <= 0) in_order++;
    if (in_order < kept_n &&
        kheapsort(out, static_cast<size_t>(kept_n), sizeof(Elf32_Sym), addsymtab_compar, &scratch) != 0)
        panic("addsymtab");
    // Comes after the sort, since publishing may shift the st_name values that the comparison
    // reads as offsets into this table's strings.
    symtab_publish(tab);
}

// The prepared summary at the end of [start, end), or null when there is
// none or it does not describe the symbol and string tables found there.
const ksyms_prepared* prepared_summary(const char* start, const char* end, const Elf32_Shdr& syms,
                                       const Elf32_Shdr& strs) {
    // The length is tested before the pointer is formed, so a region shorter than the summary is
    // not read in front of its start.
    if (end == nullptr || end - start < static_cast<ptrdiff_t>(sizeof(ksyms_prepared))) return nullptr;
    auto* p = reinterpret_cast<const ksyms_prepared*>(end - sizeof(ksyms_prepared));
    // Bytes in front of the summary; both tables must lie wholly within them.
    const uint32_t room = static_cast<uint32_t>(reinterpret_cast<const char*>(p) - start);
    if (libkern::memcmp(p->kp_magic, "KSYMPRE1", sizeof p->kp_magic) != 0) return nullptr;
    // sd_nglob becomes the upper bound of findsym's bisection, so it may not exceed the number of
    // symbols.
    if (p->kp_nsyms == 0 || p->kp_nsyms > KSYMS_MAX_ID - 1 || p->kp_nglob > p->kp_nsyms) return nullptr;
    // The section also holds ELF's null symbol, hence the + 1: with 16-byte entries, 100 symbols
    // need a section of 1616 bytes.
    if (syms.sh_size != (p->kp_nsyms + 1) * sizeof(Elf32_Sym) || strs.sh_size != p->kp_strsize) return nullptr;
    // The offset is compared first so that room - sh_offset cannot wrap. Adding offset and size
    // instead could overflow 32 bits and pass.
    if (syms.sh_offset > room || syms.sh_size > room - syms.sh_offset) return nullptr;
    if (strs.sh_offset > room || strs.sh_size > room - strs.sh_offset) return nullptr;
    return p;
}

// A table the build already left in the kept form: its figures come from
// the summary, the names are not walked, and the section numbers of the
// image file stay until the device is opened.
void addsymtab_prepared(const char* name, Elf32_Sym* syms, char* strstart, const ksyms_prepared& p,
                        ksyms_symtab* tab) {
    symtab_begin(tab, name, strstart, p.kp_strsize);
    // ksymsread supplies a null symbol of its own ahead of all tables, so this one must not appear
    // a second time.
    tab->sd_symstart = syms + 1;  // past the null symbol
    tab->sd_symsize = static_cast<int>(p.kp_nsyms * sizeof(Elf32_Sym));
    tab->sd_nglob = static_cast<int>(p.kp_nglob);
    tab->sd_minsym = p.kp_minsym;
    tab->sd_maxsym = p.kp_maxsym;
    // Tells ksymsopen that st_shndx still has to be rewritten, which puts off a pass over every
    // symbol until someone needs the image.
    tab->sd_image_sections = true;
    if (static_cast<int>(p.kp_maxlen) > ksyms_maxlen) ksyms_maxlen = static_cast<int>(p.kp_maxlen);
    symtab_publish(tab);
}

// Builds the fixed front of the device image. Identification, type and machine come from the given
// header, while offsets and counts describe ksyms_hdr itself. The sizes and offsets that depend on
// the tables stay 0 or provisional until ksymsopen fills them in.
void ksyms_hdr_init(const Elf32_Ehdr* ehdr) {
    libkern::memset(&ksyms_hdr, 0, sizeof ksyms_hdr);
    Elf32_Ehdr& e = ksyms_hdr.kh_ehdr;
    e = *ehdr;
    e.e_phoff = offsetof(struct ksyms_hdr, kh_phdr);
    e.e_shoff = offsetof(struct ksyms_hdr, kh_shdr);
    e.e_ehsize = sizeof(Elf32_Ehdr);
    e.e_phentsize = sizeof(Elf32_Phdr);
    e.e_phnum = 1;
    e.e_shentsize = sizeof(Elf32_Shdr);
    // Includes the reserved section 0, which the memset leaves all zero.
    e.e_shnum = 6;
    e.e_shstrndx = 3;

    Elf32_Phdr& p = ksyms_hdr.kh_phdr[0];
    p.p_type = PT_LOAD;
    p.p_memsz = 0xffffffffu;
    p.p_flags = PF_R | PF_W | PF_X;

    Elf32_Shdr* sh = ksyms_hdr.kh_shdr;
    // The first value of each entry is its name's offset in the string below: ".symtab" starts at
    // 1 and takes 8 bytes with its NUL, so ".strtab" starts at 9. The link of 2 ties the symbols
    // to the string section, so the order of the entries matters.
    sh[1] = {1, SHT_SYMTAB, 0, 0, kHeaderSize, 0, 2, 0, 4, sizeof(Elf32_Sym)};
    sh[2] = {9, SHT_STRTAB, 0, 0, kHeaderSize, 0, 0, 0, 1, 0};
    sh[3] = {17, SHT_STRTAB, 0, 0, offsetof(struct ksyms_hdr, kh_strtab), 42, 0, 0, 1, 0};
    // Spans the whole 32-bit address range, so that any symbol value falls inside the section its
    // st_shndx names.
    sh[4] = {27, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 0xffffffffu, 0, 0, 4096, 0};
    sh[5] = {32, SHT_PROGBITS, 0, 0, kHeaderSize, 0, 1, 0, 1, 0};
    static const char names[] = "\0.symtab\0.strtab\0.shstrtab\0.bss\0.SUNW_ctf";
    // The 42 is also the size written into sh[3]; a change to the names has to change both, and
    // the name offsets as well.
    static_assert(sizeof names == 42);
    libkern::memcpy(ksyms_hdr.kh_strtab, names, sizeof names);
}

bool elf_header_ok(const Elf32_Ehdr* e) {
    return e->e_ident[0] == 0x7f && e->e_ident[1] == 'E' && e->e_ident[2] == 'L' && e->e_ident[3] == 'F' &&
           e->e_ident[EI_CLASS] == ELFCLASS32 && e->e_ident[EI_VERSION] <= EV_CURRENT;
}

// By name, in one table: bisection over the globals, then (for any type)
// a walk of the others.
const Elf32_Sym* findsym(const char* name, const ksyms_symtab* st, int type) {
    // Finds the first global that is not less than name. With globals a, c, e, g and name e: mid 2
    // gives hi = 2, mid 0 + 2 / 2 = 1 gives lo = 2, and entry 2 is then compared for equality.
    // Among equal names the first one wins.
    const Elf32_Sym* syms = st->sd_symstart;
    int lo = 0, hi = st->sd_nglob;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const char* s = sym_name(st, &syms[mid]);
        // The first characters usually settle it without a call. They are compared as unsigned, as
        // strcmp does, or names with high bytes would be searched in a different order from the
        // sorted one.
        if (static_cast<unsigned char>(s[0]) < static_cast<unsigned char>(name[0]) ||
            (s[0] == name[0] && libkern::strcmp(s, name) < 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < st->sd_nglob && libkern::strcmp(sym_name(st, &syms[lo]), name) == 0) return &syms[lo];
    // Only STB_GLOBAL symbols lie below sd_nglob, so a weak symbol counts among the others and is
    // not found with KSYMS_EXTERN.
    if (type == KSYMS_EXTERN) return nullptr;
    for (int i = st->sd_nglob; i < nsyms(st); i++)
        if (libkern::strcmp(sym_name(st, &syms[i]), name) == 0) return &syms[i];
    return nullptr;
}

// Table filter for the lookups: a gone table is hidden from them at once, though the device may
// still read it. A null mod accepts every remaining table.
bool wanted(const ksyms_symtab* st, const char* mod) {
    return !st->sd_gone && (mod == nullptr || libkern::strcmp(st->sd_name, mod) == 0);
}

// Frees the record alone; the symbol and string arrays belong to whoever registered them.
void free_symtab(ksyms_symtab* st) { kmem_free(st, sizeof *st); }

// The kernel's table has one record: registering it again replaces the
// first registration (linking the record twice would loop the list).  The
// names go back to offsets into the table's own strings, so the arrays
// can be registered once more as they are; the longest name is that of
// what stays.
void unlist_kernel_table() {
    for (ksyms_symtab* st : symtabs()) {
        if (st != &kernel_symtab) continue;
        symtabs().remove(st);
        // Must be taken before sd_usroffset is cleared, because it is exactly what
        // ksyms_sizes_calc had added to the names.
        const uint32_t delta = static_cast<uint32_t>(st->sd_usroffset);
        for (int i = 0; i < nsyms(st); i++) st->sd_symstart[i].st_name -= delta;
        st->sd_usroffset = 0;
        ksyms_sizes_calc();
        // The longest name may have been in the table just removed, so the maximum is found afresh
        // from the remaining ones.
        ksyms_maxlen = 0;
        for (ksyms_symtab* other : symtabs())
            for (int i = 0; i < nsyms(other); i++) {
                const int len = static_cast<int>(libkern::strlen(sym_name(other, &other->sd_symstart[i]))) + 1;
                if (len > ksyms_maxlen) ksyms_maxlen = len;
            }
        // The record has left the list, so the walk must not go on from it.
        return;
    }
}

}  // namespace

void ksyms_init(void) {
    // A repeated call must not initialise a mutex that may already be in use.
    if (ksyms_initted) return;
    mutex_init(&ksyms_lock, MUTEX_DEFAULT, SPL_NONE);
    ksyms_initted = 1;
}

void ksyms_addsyms_elf(int symsize, void* start, void* end) {
    // The size serves only as a sign that there is a table; the extents come from the section
    // headers.
    if (symsize <= 0) {
        kern::printf("[ Kernel symbol table missing! ]\n");
        return;
    }
    // The ELF headers and symbols are read in place as structures of 32-bit words, so the image
    // must start on a 4-byte boundary.
    if ((reinterpret_cast<uintptr_t>(start) & 3) != 0) {
        kern::printf("[ Kernel symbol table has bad start address %p ]\n", start);
        return;
    }
    auto* ehdr = static_cast<Elf32_Ehdr*>(start);
    if (!elf_header_ok(ehdr)) {
        kern::printf("[ Kernel symbol table invalid! ]\n");
        return;
    }
    ksyms_hdr_init(ehdr);
    char* base = static_cast<char*>(start);
    auto* sh = reinterpret_cast<Elf32_Shdr*>(base + ehdr->e_shoff);
    // Section 0 is reserved. The first symbol table that has file contents, and whose linked
    // string table has them too, is registered, and the search ends there.
    for (int i = 1; i < ehdr->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_offset == 0) continue;
        const Elf32_Shdr& strs = sh[sh[i].sh_link];
        if (strs.sh_offset == 0) continue;
        void* syms = base + sh[i].sh_offset;
        // Has to come before either way of adding, as both reset kernel_symtab and would otherwise
        // lose the offset by which its names were shifted.
        unlist_kernel_table();
        if (const ksyms_prepared* p = prepared_summary(base, static_cast<const char*>(end), sh[i], strs))
            addsymtab_prepared("sorvik", static_cast<Elf32_Sym*>(syms), base + strs.sh_offset, *p, &kernel_symtab);
        else
            addsymtab("sorvik", syms, sh[i].sh_size, base + strs.sh_offset, strs.sh_size, &kernel_symtab, syms);
        return;
    }
}

// For symbols whose place is already known: ehdr only seeds the image's header, and its section
// table is not consulted. If either array is null, an earlier registration stays as it was.
void ksyms_addsyms_explicit(void* ehdr, void* symstart, size_t symsize, void* strstart, size_t strsize) {
    if (symstart == nullptr || strstart == nullptr) return;
    ksyms_hdr_init(static_cast<Elf32_Ehdr*>(ehdr));
    unlist_kernel_table();
    addsymtab("sorvik", symstart, symsize, static_cast<char*>(strstart), strsize, &kernel_symtab, symstart);
}

// The module's symbol array is compacted and sorted where it lies, and the new record goes on
// pointing at it, at the strings and at name.
void ksyms_modload(const char* name, void* symstart, size_t symsize, char* strstart, size_t strsize) {
    // Allocated before the lock is taken, since KM_SLEEPOK allows the allocation to sleep.
    auto* st = static_cast<ksyms_symtab*>(kmem_zalloc(sizeof(ksyms_symtab), KM_SLEEPOK));
    mutex_enter(&ksyms_lock);
    addsymtab(name, symstart, symsize, strstart, strsize, st, symstart);
    mutex_exit(&ksyms_lock);
}

void ksyms_modunload(const char* name) {
    mutex_enter(&ksyms_lock);
    for (ksyms_symtab* st : symtabs()) {
        // Gone tables are passed over, so a module loaded again under the same name while the
        // device is open can itself be unloaded.
        if (st->sd_gone || libkern::strcmp(st->sd_name, name) != 0) continue;
        if (ksyms_isopen) {
            // Unlinking now would shift the later tables and change the sizes the open device has
            // already put in its header.
            st->sd_gone = true;
        } else {
            symtabs().remove(st);
            ksyms_sizes_calc();
            free_symtab(st);
        }
        // Only the first match is dropped. The walk has to stop here in any case, as st may have
        // been freed.
        break;
    }
    mutex_exit(&ksyms_lock);
}

// For callers that hold ksyms_lock or cannot take it. Tables are tried in list order, so a name
// found in an earlier one hides the same name in a later one; *val is left alone on ENOENT.
int ksyms_getval_unlocked(const char* mod, const char* sym, unsigned long* val, int type) {
    for (ksyms_symtab* st : symtabs()) {
        if (!wanted(st, mod)) continue;
        if (const Elf32_Sym* s = findsym(sym, st, type)) {
            *val = s->st_value;
            return 0;
        }
    }
    return ENOENT;
}

int ksyms_getval(const char* mod, const char* sym, unsigned long* val, int type) {
    if (!ksyms_loaded) return ENOENT;
    mutex_enter(&ksyms_lock);
    const int error = ksyms_getval_unlocked(mod, sym, val, type);
    mutex_exit(&ksyms_lock);
    return error;
}

int ksyms_getname(const char** mod, const char** sym, uintptr_t v, int f) {
    return ksyms_getnearest(mod, sym, nullptr, v, f);
}

// The debugger asks this once per printed address, over the whole table:
// the value tests come first, as they turn away nearly every symbol.
int ksyms_getnearest(const char** mod, const char** sym, unsigned long* val, uintptr_t v, int f) {
    if (!ksyms_loaded) return ENOENT;
    // Keeps the highest symbol value that is not above v. With functions at 0x1000 and 0x1040, the
    // address 0x1050 yields the second; with KSYMS_EXACT it yields ENOENT, because 0x1040 is not
    // 0x1050.
    const ksyms_symtab* best_tab = nullptr;
    const Elf32_Sym* best = nullptr;
    uint32_t best_value = 0;  // no symbol at 0 names anything
    for (ksyms_symtab* st : symtabs()) {
        if (st->sd_gone || v < st->sd_minsym || v > st->sd_maxsym || st->sd_symsize == 0) continue;
        const Elf32_Sym* const end = st->sd_symstart + nsyms(st);
        for (const Elf32_Sym* s = st->sd_symstart; s < end; s++) {
            const uint32_t value = s->st_value;
            // The <= lets the first symbol seen at an address win, so within a table a global is
            // preferred to a local alias sorted behind it.
            if (value > v || value <= best_value) continue;
            const uint8_t type = ELF32_ST_TYPE(s->st_info);
            if (f & KSYMS_PROC) {
                if (type != STT_FUNC) continue;
            } else if (type == STT_NOTYPE) {
                continue;
            }
            // KSYMS_ANY_TYPE admits further types such as sections, but untyped symbols were
            // already turned away above.
            if (!(f & KSYMS_ANY_TYPE) && type != STT_OBJECT && type != STT_FUNC) continue;
            best = s;
            best_value = value;
            best_tab = st;
        }
    }
    if (best == nullptr) return ENOENT;
    if ((f & KSYMS_EXACT) && best_value != v) return ENOENT;
    if (mod != nullptr) *mod = best_tab->sd_name;
    if (sym != nullptr) *sym = sym_name(best_tab, best);
    if (val != nullptr) *val = best_value;
    return 0;
}

// A null mod gives the first table that is not gone, and NULL means no match. The lock is released
// before returning, so it does not keep the table in place for the caller.
struct ksyms_symtab* ksyms_get_mod(const char* mod) {
    mutex_enter(&ksyms_lock);
    ksyms_symtab* found = nullptr;
    for (ksyms_symtab* st : symtabs())
        if (wanted(st, mod)) {
            found = st;
            break;
        }
    mutex_exit(&ksyms_lock);
    return found;
}

int ksyms_mod_foreach(const char* mod,
                      int (*cb)(const char* name, int symindex, void* value, uint32_t size, int type, void* arg),
                      void* arg) {
    if (!ksyms_loaded) return ENOENT;
    // Held across the callbacks, so cb must not call functions here that take ksyms_lock.
    mutex_enter(&ksyms_lock);
    for (ksyms_symtab* st : symtabs()) {
        if (!wanted(st, mod)) continue;
        for (int i = 0; i < nsyms(st); i++) {
            const Elf32_Sym* s = &st->sd_symstart[i];
            // cb receives the whole st_info, binding as well as type. A nonzero result ends the
            // walk of this table only; with a null mod the next table is still visited.
            if (cb(sym_name(st, s), i, reinterpret_cast<void*>(static_cast<uintptr_t>(s->st_value)), s->st_size,
                   s->st_info, arg) != 0)
                break;
        }
    }
    mutex_exit(&ksyms_lock);
    return 0;
}

// Prints the names that contain sym anywhere, not just at the start. Mode 'F' adds a mark for the
// symbol's type.
int ksyms_sift(const char* mod, const char* sym, int mode) {
    const size_t want = libkern::strlen(sym);
    bool found_table = false;
    for (ksyms_symtab* st : symtabs()) {
        if (!wanted(st, mod)) continue;
        found_table = true;
        for (int i = 0; i < nsyms(st); i++) {
            const Elf32_Sym* s = &st->sd_symstart[i];
            const char* name = sym_name(st, s);
            bool match = false;
            for (const char* p = name; *p != '\0' && !match; p++)
                match = libkern::strncmp(p, sym, want) == 0;
            // An empty sym selects every name, including an empty one, for which the loop above
            // does not run.
            if (!match && want != 0) continue;
            if (mode == 'F') {
                char mark = ' ';
                switch (ELF32_ST_TYPE(s->st_info)) {
                case STT_OBJECT: mark = '+'; break;
                case STT_FUNC: mark = '*'; break;
                case STT_SECTION: mark = '&'; break;
                case STT_FILE: mark = '/'; break;
                default: break;
                }
                kern::printf("%s%c ", name, mark);
            } else {
                kern::printf("%s ", name);
            }
        }
    }
    // Only a module asked for by name can be reported as not found; a known module without
    // matching symbols still gives 0.
    return mod != nullptr && !found_table ? ENODEV : 0;
}

// ---- /dev/ksyms.

namespace {

// The minor number is split: its low 8 bits are bits 0 to 7 of d and its high 12 bits are bits 20
// to 31. For example, 0x00100003 gives 0x100 | 3 = 0x103.
uint32_t dev_minor(dev_t d) { return static_cast<uint32_t>((d & 0xff) | ((d >> 12) & 0xfff00)); }

// Copies the part of [piece, piece + len) of the image that the transfer
// covers; `pos` is where the piece starts in the image.
int copy_piece(const void* piece, size_t len, off_t pos, struct uio* uio) {
    // Pieces that the offset lies outside of are passed over without error, so the caller can
    // offer all of them in turn. For a piece of 50 bytes at 100, an offset of 120 and room for 100
    // bytes, skip is 20 and n is 30; uiomove leaves the offset at 150, where the next piece
    // begins.
    if (uio->uio_resid == 0 || len == 0) return 0;
    const off_t off = uio->uio_offset;
    if (off >= pos + static_cast<off_t>(len) || off < pos) return 0;
    const size_t skip = static_cast<size_t>(off - pos);
    size_t n = len - skip;
    if (n > uio->uio_resid) n = uio->uio_resid;
    return uiomove(const_cast<char*>(static_cast<const char*>(piece)) + skip, n, uio);
}

}  // namespace

void ksymsattach(int) {}

int ksymsopen(dev_t dev, int, int, struct lwp*) {
    if (dev_minor(dev) != 0 || !ksyms_loaded) return ENXIO;
    mutex_enter(&ksyms_lock);
    // The device's header has one section for every symbol.
    for (ksyms_symtab* st : symtabs()) {
        if (!st->sd_image_sections) continue;
        for (int i = 0; i < nsyms(st); i++) st->sd_symstart[i].st_shndx = kImageSection;
        st->sd_image_sections = false;
    }
    Elf32_Shdr* sh = ksyms_hdr.kh_shdr;
    // Fixes the layout that ksymsread follows: header, null symbol, symbols, strings, CTF data.
    // With 10 symbols of 16 bytes, symbytes is 176, sh_info is 11 and the strings start 176 bytes
    // after the header.
    const int symbytes = kNullSymSize + ksyms_symsz;
    sh[1].sh_size = static_cast<Elf32_Word>(symbytes);
    sh[1].sh_info = static_cast<Elf32_Word>(symbytes / kNullSymSize);
    sh[2].sh_offset = static_cast<Elf32_Off>(kHeaderSize + symbytes);
    sh[2].sh_size = static_cast<Elf32_Word>(ksyms_strsz);
    sh[5].sh_offset = static_cast<Elf32_Off>(kHeaderSize + symbytes + ksyms_strsz);
    sh[5].sh_size = static_cast<Elf32_Word>(ksyms_ctfsz);
    // From here until close, ksyms_modunload keeps the tables it would otherwise free.
    ksyms_isopen = true;
    mutex_exit(&ksyms_lock);
    return 0;
}

int ksymsclose(dev_t, int, int, struct lwp*) {
    mutex_enter(&ksyms_lock);
    ksyms_isopen = false;
    bool freed = false;
    // The safe walk fetches the next record before the body runs, as the body frees the current
    // one.
    for (ksyms_symtab* st : symtabs().safe()) {
        if (!st->sd_gone) continue;
        symtabs().remove(st);
        free_symtab(st);
        freed = true;
    }
    // One pass after all removals is enough to close the gaps they left in the string offsets.
    if (freed) ksyms_sizes_calc();
    mutex_exit(&ksyms_lock);
    return 0;
}

// Gone tables are still read, so the image matches the header made at open.
int ksymsread(dev_t, struct uio* uio, int) {
    // pos advances past every piece, copied or not, so each keeps its fixed place in the image
    // whatever offset the read starts from.
    off_t pos = 0;
    int error = copy_piece(&ksyms_hdr, kHeaderSize, pos, uio);
    pos += kHeaderSize;
    if (error == 0) error = copy_piece(&null_sym, kNullSymSize, pos, uio);
    pos += kNullSymSize;
    for (ksyms_symtab* st : symtabs()) {
        if (error != 0 || uio->uio_resid == 0) return error;
        error = copy_piece(st->sd_symstart, static_cast<size_t>(st->sd_symsize), pos, uio);
        pos += st->sd_symsize;
    }
    // A second pass, because the image needs all symbols together and then all strings. The order
    // must be that of ksyms_sizes_calc, which based st_name on it.
    for (ksyms_symtab* st : symtabs()) {
        if (error != 0 || uio->uio_resid == 0) return error;
        error = copy_piece(st->sd_strstart, static_cast<size_t>(st->sd_strsize), pos, uio);
        pos += st->sd_strsize;
    }
    if (error == 0 && uio->uio_resid != 0 && !symtabs().empty()) {
        const ksyms_symtab* first = symtabs().first();
        error = copy_piece(first->sd_ctfstart, first->sd_ctfsize, pos, uio);
    }
    return error;
}

int ksymswrite(dev_t, struct uio*, int) { return EROFS; }

int ksymsioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    switch (cmd) {
    case KIOCGSYMBOL:
    case KIOCGVALUE: {
        auto* g = static_cast<ksyms_gsymbol*>(data);
        // Read once, so that the kmem_free below passes the allocated size even if a module load
        // raises ksyms_maxlen in between. No symbol has a name that needs a larger buffer, so a
        // longer one can be refused by copyinstr.
        const size_t maxlen = static_cast<size_t>(ksyms_maxlen);
        // With no table the length is 0; one byte is allocated all the same so that allocation and
        // release stay paired.
        char* name = static_cast<char*>(kmem_alloc(maxlen == 0 ? 1 : maxlen, KM_SLEEPOK));
        int error = maxlen == 0 ? ENAMETOOLONG
                                : copyinstr(reinterpret_cast<const void*>(static_cast<uintptr_t>(g->kg_name)), name,
                                            maxlen, nullptr);
        if (error == 0 && cmd == KIOCGSYMBOL) {
            Elf32_Sym found{};
            error = ENOENT;
            mutex_enter(&ksyms_lock);
            for (ksyms_symtab* st : symtabs()) {
                if (st->sd_gone) continue;
                if (const Elf32_Sym* s = findsym(name, st, KSYMS_ANY)) {
                    // Copied out of the table so that copyout, which may fault on the user's page,
                    // runs after the lock is released. Its st_name is the offset within the device
                    // image.
                    found = *s;
                    error = 0;
                    break;
                }
            }
            mutex_exit(&ksyms_lock);
            if (error == 0)
                error = copyout(&found, reinterpret_cast<void*>(static_cast<uintptr_t>(g->kg_out)), sizeof found);
        } else if (error == 0) {
            unsigned long val = 0;
            // Unlike KIOCGSYMBOL, this request finds global symbols only.
            error = ksyms_getval(nullptr, name, &val, KSYMS_EXTERN);
            const uint32_t v32 = static_cast<uint32_t>(val);
            if (error == 0)
                error = copyout(&v32, reinterpret_cast<void*>(static_cast<uintptr_t>(g->kg_out)), sizeof v32);
        }
        kmem_free(name, maxlen == 0 ? 1 : maxlen);
        return error;
    }
    case KIOCGSIZE:
        // The lock keeps the two totals consistent with each other. The CTF data is not counted.
        mutex_enter(&ksyms_lock);
        *static_cast<int*>(data) = kHeaderSize + kNullSymSize + ksyms_symsz + ksyms_strsz;
        mutex_exit(&ksyms_lock);
        return 0;
    default:
        return ENOTTY;
    }
}

// Open, read and ioctl are all there is; the flag says it needs no big lock.
const struct cdevsw ksyms_cdevsw = {
    ksymsopen, ksymsclose, ksymsread, ksymswrite, ksymsioctl, voidop, nullptr, seltrue,
    enodev,    eopnotsupp, enodev,    DEVSW_MPSAFE,
};
