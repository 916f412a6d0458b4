// Boot-argument parsing and the bootstrap page allocator: the parts of the
// early machine set-up that are plain computation (built for the host
// tests too).

// By its path: the host test build has no board headers of its own.
#include "arch/arm/include/machine/bootconfig.h"

#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"  // pmap_md_direct
#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/systm.h"
#include "uvm/uvm_prot.h"

// Reads options out of the boot command line and hands out memory before the real allocators run.
// parse_mi_bootargs looks up each flag through get_bootconf_option and sets bits in boothowto.
// valloc_pages carves chunks off the free blocks in bootmem_info, and add_pages records them in a
// list sorted by physical address; the caller of valloc_pages does the recording. The remaining
// functions size the kernel's address space and cut physical memory into pieces with their free
// lists.
struct bootmem_info bootmem_info;
// Turns true once the kernel's L1 table has been carved out, and stops valloc_pages from looking
// for a place for it again.
bool l1pt_found;

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool ends_value(char c) { return c == '\0' || is_blank(c); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is above every base used here, so the digit < base test in read_int ends the number on
    // such a character.
    return 99;
}

// The number at p in base `base`, with an optional sign (and "0x" for
// base 16); stops at the first character that is not a digit.
int read_int(const char* p, int base) {
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    // The prefix is skipped only when a hex digit follows, so "0x1f" gives 31, while "0x" alone
    // reads as 0 and stops at the x.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) p += 2;
    // Unsigned, so a number that is too long wraps instead of overflowing a signed int:
    // "4294967295" comes out as -1.
    unsigned v = 0;
    for (int d; (d = digit_value(*p)) < base; p++) v = v * (unsigned)base + (unsigned)d;
    return (int)(neg ? 0u - v : v);
}

}  // namespace

// Returns 1 at the first matching word and 0 if there is none; without a match an int or string
// result is left untouched, so the caller can preset a default.
int get_bootconf_option(char* opts, const char* name, int type, void* result) {
    const int kind = type & BOOTOPT_TYPE_MASK;
    char* p = opts;
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == '\0') return 0;

        bool negated = false;
        if (kind == BOOTOPT_TYPE_BOOLEAN && *p == '!') {
            negated = true;
            p++;
        }
        char* word = p;
        while (!ends_value(*p) && *p != '=') p++;
        // The comparison below runs over the length of the word, not of the name: "verb" matches
        // "verbose", but "verbosely" does not.
        const size_t len = (size_t)(p - word);
        const bool has_value = *p == '=';

        // An empty word (a lone "!" or "=...") names no option.
        if (len > 0 && (has_value || kind == BOOTOPT_TYPE_BOOLEAN) &&
            libkern::strncmp(word, name, len) == 0) {
            // A value overrides the "!" of a boolean: "quiet=0" stores 0, and "!quiet=1" stores 1.
            char* value = has_value ? p + 1 : p;
            switch (kind) {
            case BOOTOPT_TYPE_BOOLEAN:
                if (has_value)
                    *(int*)result = read_int(value, 10) != 0;
                else
                    *(int*)result = negated ? 0 : 1;
                return 1;
            // The result points into opts and is not terminated: the value runs up to the next
            // blank or the end of the line, and opts must outlive it.
            case BOOTOPT_TYPE_STRING:
                *(char**)result = value;
                return 1;
            case BOOTOPT_TYPE_INT:
                *(int*)result = read_int(value, 10);
                return 1;
            case BOOTOPT_TYPE_BININT:
                *(int*)result = read_int(value, 2);
                return 1;
            case BOOTOPT_TYPE_HEXINT:
                *(int*)result = read_int(value, 16);
                return 1;
            case BOOTOPT_TYPE_MACADDR: {
                // Room for 17 characters, as in "00:11:22:33:44:55", and the terminator; longer
                // text is cut there.
                char text[18];
                size_t n = 0;
                while (n < sizeof text - 1 && !ends_value(value[n])) {
                    text[n] = value[n];
                    n++;
                }
                text[n] = '\0';
                if (n > 5 && ether_aton_r((uint8_t*)result, 6, text) == 0) return 1;
                break;  // not an address: look further
            }
            default:
                *(int*)result = 0;
                return 1;
            }
        }
        while (!ends_value(*p)) p++;
    }
}

void parse_mi_bootargs(char* args) {
    struct flag {
        const char* word;
        const char* dash1;
        const char* dash2;
        int bit;
    };
    static const flag kFlags[] = {
        {"single", "-s", nullptr, 0x2},     {"kdb", "-k", "-d", 0x40},
        {"ask", "-a", nullptr, 0x1},        {"quiet", "-q", nullptr, AB_QUIET},
        {"verbose", "-v", nullptr, AB_VERBOSE},
    };
    // Bits are only ever added to boothowto. "!single -s" leaves the single-user bit alone,
    // because the word form was found with the value 0 and the dash form is then not looked at.
    for (const flag& f : kFlags) {
        int on = 0;
        // The word form, when present, decides; a dash form only counts
        // without it.
        if (get_bootconf_option(args, f.word, BOOTOPT_TYPE_BOOLEAN, &on) ||
            get_bootconf_option(args, f.dash1, BOOTOPT_TYPE_BOOLEAN, &on) ||
            (f.dash2 != nullptr && get_bootconf_option(args, f.dash2, BOOTOPT_TYPE_BOOLEAN, &on))) {
            if (on) boothowto |= f.bit;
        }
    }
}

// ---- The bootstrap allocator.

namespace {

// Allocated chunks by address, and the spare records: through bc_link.
using chunk_list = islist<&bootmem_chunk::bc_link>;

// True if b starts exactly where a ends, both physically and virtually, with the same cache mode
// and protection. The order of the arguments matters: a is the lower one.
bool continues(const struct bootmem_chunk* a, const struct bootmem_chunk* b) {
    return a->bc_pa + a->bc_size == b->bc_pa && a->bc_va + a->bc_size == b->bc_va &&
           a->bc_cache == b->bc_cache && a->bc_prot == b->bc_prot;
}

// Whether the physical map uses the normal cache modes for its tables too:
// then table memory can be recorded (and merged) as ordinary memory.
bool pt_modes_are_normal() {
    return pte_l1_s_cache_mode == pte_l1_s_cache_mode_pt && pte_l2_l_cache_mode == pte_l2_l_cache_mode_pt &&
           pte_l2_s_cache_mode == pte_l2_s_cache_mode_pt;
}

}  // namespace

void valloc_pages(struct bootmem_chunk* c, u_int npages, int prot, int cache, bool zero) {
    struct bootmem_info* bmi = &bootmem_info;
    // The L1 table must start on a multiple of its own size. Each call checks whether the first
    // free block has just reached such an address, and takes the table there before serving the
    // request.
    if (!l1pt_found && bmi->nfree_blocks > 0 && (bmi->free_blocks[0].bc_pa & (L1_TABLE_SIZE - 1)) == 0 &&
        bmi->free_blocks[0].bc_size >= L1_TABLE_SIZE) {
        // Must be set before the nested call, which would otherwise find the same aligned block
        // and recurse without end.
        l1pt_found = true;
        valloc_pages(&kernel_l1pt, L1_TABLE_SIZE / PAGE_SIZE, VM_PROT_READ | VM_PROT_WRITE, PTE_PAGETABLE, true);
        add_pages(&kernel_l1pt);
    }

    // First fit: the request comes whole from one block, as blocks are not joined to satisfy it.
    const vsize_t nbytes = (vsize_t)npages * PAGE_SIZE;
    u_int i = 0;
    while (i < bmi->nfree_blocks && bmi->free_blocks[i].bc_size < nbytes) i++;
    if (i == bmi->nfree_blocks) panic("%s: could not allocate %zu bytes", "valloc_pages", (size_t)nbytes);

    struct bootmem_chunk* b = &bmi->free_blocks[i];
    c->bc_pa = b->bc_pa;
    c->bc_va = b->bc_va;
    c->bc_size = nbytes;
    c->bc_prot = prot;
    c->bc_cache = cache == PTE_PAGETABLE && pt_modes_are_normal() ? PTE_CACHE : cache;

    b->bc_pa += nbytes;
    b->bc_va += nbytes;
    b->bc_size -= nbytes;
    // An emptied block is closed up, so that free_blocks[0] is a block with memory left whenever
    // nfree_blocks is not 0.
    if (b->bc_size == 0) {
        for (u_int j = i + 1; j < bmi->nfree_blocks; j++) bmi->free_blocks[j - 1] = bmi->free_blocks[j];
        bmi->nfree_blocks--;
    }
    bmi->free_pages -= npages;
    // Zeroed through the direct mapping of the chunk, which must therefore be in place already.
    if (zero) libkern::memset(pmap_md_direct(c->bc_va, c->bc_pa), 0, nbytes);
}

void add_pages(const struct bootmem_chunk* c) {
    struct bootmem_info* bmi = &bootmem_info;
    chunk_list chunks(bmi->chunks), spare(bmi->free_chunks);
    struct bootmem_chunk* below = nullptr;  // the last chunk below c
    for (struct bootmem_chunk* ch : chunks) {
        // Only growth at the upper end is merged. A chunk that ends where a recorded one begins
        // gets a record of its own.
        if (continues(ch, c)) {
            ch->bc_size += c->bc_size;
            // The grown chunk may now touch its upper neighbour; the two become one and the
            // neighbour's record goes back to the spares.
            struct bootmem_chunk* next = chunk_list::next(ch);
            if (next != nullptr && continues(ch, next)) {
                ch->bc_size += next->bc_size;
                spare.insert_head(chunk_list::remove_after(ch));
            }
            return;
        }
        if (ch->bc_pa > c->bc_pa) break;
        below = ch;
    }
    struct bootmem_chunk* rec = spare.remove_head();
    if (rec == nullptr) panic("add_pages: no chunk record left for %#lx", (unsigned long)c->bc_pa);
    *rec = *c;
    if (below != nullptr)
        chunk_list::insert_after(below, rec);
    else
        chunks.insert_head(rec);
}

// For kernel_start 0x200000 and kernel_end 0x500000 with 4 KB pages: k is 0x50d000, counted from
// the 4 MB boundary below the start. Adding 0x18000 gives 0x525000, which touches two segments, so
// two more pages make s 0x527000, and l is 1 + 1 = 2.
struct arm32_kernel_vm_sizes arm32_kernel_vm_size(paddr_t kernel_start, paddr_t kernel_end) {
    constexpr psize_t kSeg = 4u << 20;  // the address space of one L2 table page
    struct arm32_kernel_vm_sizes r;
    r.k = (psize_t)(kernel_end - (kernel_start & ~(paddr_t)(kSeg - 1))) + 0xd000;
    psize_t s = r.k + 0x18000 + PAGE_SIZE * ((r.k + 0x18000 + (kSeg - 1)) / kSeg);
    r.s = (s + PAGE_MASK) & ~(psize_t)PAGE_MASK;
    r.l = (u_int)(r.s / kSeg) + 1;
    return r;
}

// Works in page numbers and covers the whole block without gaps. With pages 0 to 100 and a range
// of 5 pages at 10 on list 1, load gets 0-10 on list 0, 10-15 on list 1 and 15-100 on list 0; the
// ends are exclusive.
void bootmem_physload_pieces(paddr_t first, psize_t npages, const struct cats_physmem_range* ranges, int nranges,
                             void (*load)(paddr_t start, paddr_t end, int free_list)) {
    const paddr_t end = first + npages;
    paddr_t cur = first;
    while (cur < end) {
        paddr_t piece_end = end;
        int free_list = 0;
        for (int i = 0; i < nranges; i++) {
            const paddr_t rs = ranges[i].first_page;
            const paddr_t re = rs + ranges[i].npages;
            // The scan stops at the first entry that begins above cur, and the pages up to it go
            // to list 0. A lower range on another list must therefore come earlier in the array.
            if (cur < rs) {
                if (rs < piece_end) piece_end = rs;
                break;
            }
            if (cur < re) {
                if (re < piece_end) piece_end = re;
                free_list = ranges[i].free_list;
                break;
            }
        }
        load(cur, piece_end, free_list);
        cur = piece_end;
    }
}

bool bootmem_add_physmem(struct cats_physmem_range* ranges, int* n, int max, paddr_t pa, psize_t size,
                         paddr_t isa_pa, psize_t isa_size) {
    bool fitted = true;
    auto append = [&](paddr_t start, psize_t bytes, int free_list) {
        // A full array drops the piece and makes the result false; the entries already added stay.
        if (*n >= max) {
            fitted = false;
            return;
        }
        ranges[*n] = {start / PAGE_SIZE, bytes / PAGE_SIZE, free_list};
        ++*n;
    };
    if (isa_size == 0) {
        append(pa, size, 0);
        return fitted;
    }
    // The ISA part goes on list 1 and what lies around it on list 0. A block at 0 of 0x2000000
    // bytes with 0x400000 ISA bytes at 0x1000000 gives, in pages, 0x1000 + 0x400, 0 + 0x1000 and
    // 0x1400 + 0xc00.
    append(isa_pa, isa_size, 1);
    if (pa < isa_pa) append(pa, isa_pa - pa, 0);
    if (pa + size > isa_pa + isa_size) append(isa_pa + isa_size, pa + size - isa_pa - isa_size, 0);
    return fitted;
}
