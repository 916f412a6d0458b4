// Address translation, the two TLB levels, the memory slow paths, the
// decoded-code cache and debugger access to virtual memory.
#include <algorithm>

#include "cpu/handlers.h"

namespace emu {

using namespace cpu_detail;

namespace {
// The low four bits of a fault status. Where the domain is known it is ORed in at bits 4 to 7, so
// a page permission fault in domain 3 reads 0x3f.
constexpr uint32_t kFsrAlign = 1;
constexpr uint32_t kFsrTransSection = 5, kFsrTransPage = 7;
constexpr uint32_t kFsrExtSection = 8, kFsrExtPage = 10;
constexpr uint32_t kFsrDomainSection = 9, kFsrDomainPage = 11;
constexpr uint32_t kFsrExtL1 = 12, kFsrExtL2 = 14;
constexpr uint32_t kFsrPermSection = 13, kFsrPermPage = 15;

// n = 0 is split off because a shift by 32 is undefined for a 32-bit value.
uint32_t rotr(uint32_t v, unsigned n) { return n ? (v >> n) | (v << (32 - n)) : v; }
}  // namespace

// ---- translation -------------------------------------------------------------

bool Cpu::Impl::read_table(uint32_t pa, uint32_t& v, bool probe) {
    if (uint8_t* h = bus.page_ptr(pa & ~kPageMask, Access::Read)) {
        if (strict) mem_read(pa, &v, 4);  // the walker sees memory, not the D-cache
        else std::memcpy(&v, h + (pa & kPageMask), 4);
        return true;
    }
    // A probe gives up on a table outside plain memory: bus_read would count a side effect, end
    // the block and might disturb a device.
    if (probe) return false;
    return bus_read(pa, 4, v, Access::Read);
}

// Fills out from the guest's tables, or returns false with the fault status in fsr. Permissions
// are left to check_access. On failure out may be partly written, so callers must not use it then.
bool Cpu::Impl::walk(uint32_t va, ArchTlbEntry& out, uint32_t& fsr, bool probe) {
    uint32_t d1;
    // The first-level table has one word per MiB: va 0x12345678 gives index 0x123, byte offset
    // 0x48c.
    if (!read_table((cp.ttb & 0xffffc000u) | ((va >> 20) << 2), d1, probe)) {
        fsr = kFsrExtL1;
        return false;
    }
    uint32_t dom = (d1 >> 5) & 15;
    uint32_t l2a;
    switch (d1 & 3) {
    // A missing first-level entry is reported without a domain, unlike the second-level faults
    // below.
    case 0: fsr = kFsrTransSection; return false;
    case 2:
        out.kind = Mapping::Section;
        out.mask = 0xfff00000u;
        out.va = va & out.mask;
        out.pa = d1 & 0xfff00000u;
        // Multiplying by 0x55 copies the two permission bits into all four fields (2 becomes
        // 0xaa), so check_access finds the same value whichever field it picks.
        out.aps = uint8_t(((d1 >> 10) & 3) * 0x55);
        out.domain = uint8_t(dom);
        out.sub_shift = 10;
        out.cb = uint8_t((d1 >> 2) & 3);
        return true;
    // Coarse table: 256 words, one per 4 KiB. For va 0x12345678 the index is 0x45, byte offset
    // 0x114.
    case 1: l2a = (d1 & 0xfffffc00u) | (((va >> 12) & 0xff) << 2); break;
    // Fine table: 1024 words, one per KiB. The same va gives index 0x115, byte offset 0x454.
    default: l2a = (d1 & 0xfffff000u) | (((va >> 10) & 0x3ff) << 2); break;
    }
    uint32_t d2;
    if (!read_table(l2a, d2, probe)) {
        fsr = kFsrExtL2 | dom << 4;
        return false;
    }
    // Pages take their domain from the first-level entry; the second-level word has none.
    out.domain = uint8_t(dom);
    switch (d2 & 3) {
    case 0: fsr = kFsrTransPage | dom << 4; return false;
    case 1:
        out.kind = Mapping::Large;
        out.mask = 0xffff0000u;
        out.pa = d2 & 0xffff0000u;
        out.aps = uint8_t(d2 >> 4);
        // A large page has four 16 KiB subpages with their own permissions, chosen by va bits 14
        // and 15. For small pages it is four of 1 KiB and bits 10 and 11.
        out.sub_shift = 14;
        break;
    case 2:
        out.kind = Mapping::Small;
        out.mask = 0xfffff000u;
        out.pa = d2 & 0xfffff000u;
        out.aps = uint8_t(d2 >> 4);
        out.sub_shift = 10;
        break;
    default:
        // Tiny pages exist only in fine tables; in a coarse table the entry
        // is treated as invalid.
        if ((d1 & 3) == 1) {
            fsr = kFsrTransPage | dom << 4;
            return false;
        }
        out.kind = Mapping::Tiny;
        out.mask = 0xfffffc00u;
        out.pa = d2 & 0xfffffc00u;
        out.aps = uint8_t(((d2 >> 4) & 3) * 0x55);
        out.sub_shift = 10;
        break;
    }
    out.va = va & out.mask;
    out.cb = uint8_t((d2 >> 2) & 3);
    return true;
}

// The S and R control bits are read at each check and not stored in the TLB entry, so an entry
// stays usable when they change.
bool Cpu::Impl::ap_allows(unsigned ap, bool write, bool user) const {
    switch (ap) {
    case 0:
        // S and R both set is reserved; it behaves as S alone.
        if (control & cp15::S) return !user && !write;
        if (control & cp15::R) return !write;
        return false;
    case 1: return !user;
    case 2: return !user || !write;
    default: return true;
    }
}

// Returns 0 if the access may go ahead, else the complete fault status. The domain is tested
// first: value 3 skips the permission bits altogether, value 1 goes on to them.
uint32_t Cpu::Impl::check_access(const ArchTlbEntry& e, uint32_t va, bool write, bool user) const {
    uint32_t dom = e.domain;
    bool page = e.kind != Mapping::Section;
    // Domain value 2 is reserved: treated as no access.
    switch ((cp.dacr >> (2 * dom)) & 3) {
    case 3: return 0;
    case 1: break;
    default: return (page ? kFsrDomainPage : kFsrDomainSection) | dom << 4;
    }
    // With aps 0x1b on a small page, offset 0x800 lies in subpage 2, so bits 4 and 5 are taken and
    // ap is 1.
    unsigned ap = (e.aps >> (2 * ((va >> e.sub_shift) & 3))) & 3;
    if (!ap_allows(ap, write, user)) return (page ? kFsrPermPage : kFsrPermSection) | dom << 4;
    return 0;
}

// Returns 0 and sets pa and ent, or returns a fault status and leaves both alone. ent points into
// the TLB itself, so it holds good until that slot is refilled or invalidated; it is null with the
// MMU off.
uint32_t Cpu::Impl::translate(uint32_t va, Acc acc, bool user, uint32_t& pa, const ArchTlbEntry** ent) {
    if (!(control & cp15::M)) {
        pa = va;
        *ent = nullptr;
        return 0;
    }
    ArchTlbEntry* tlbs = acc == Acc::Fetch ? itlb : dtlb;
    // Direct mapped by 4 KiB page whatever the mapping size. A section therefore takes a slot for
    // each page used, and the four tiny pages of one 4 KiB page compete for a single slot.
    ArchTlbEntry& e = tlbs[(va >> kPageShift) & (kArchTlbSize - 1)];
    if (e.kind == Mapping::None || (va & e.mask) != e.va) {
        // Walk into a local, so that a failed walk leaves the slot's old entry intact.
        ArchTlbEntry w;
        uint32_t fsr = 0;
        if (!walk(va, w, fsr, false)) return fsr;
        e = w;
    }
    // Checked on hits as well as after a walk, because the domain register and the mode can differ
    // from when the entry was loaded. A refused access still leaves the new entry cached.
    if (uint32_t f = check_access(e, va, acc == Acc::Write, user)) return f;
    pa = e.pa | (va & ~e.mask);
    *ent = &e;
    return 0;
}

// With the MMU off there is no entry, hence no domain to report, and the section code is used.
uint32_t Cpu::Impl::external_status(const ArchTlbEntry* e) const {
    if (!e) return kFsrExtSection;
    return (e->kind == Mapping::Section ? kFsrExtSection : kFsrExtPage) | uint32_t(e->domain) << 4;
}

// Tells whether one answer holds for the whole 4 KiB page around va, which is the unit of the soft
// TLB. Tiny pages may map each KiB elsewhere, so they are refused; small pages need all four
// subpages to agree. In large pages and sections 4 KiB lies within one permission field.
bool Cpu::Impl::page_allows(const ArchTlbEntry* e, uint32_t va, bool write, bool user) const {
    if (!e) return true;
    if (e->kind == Mapping::Tiny) return false;
    if (e->kind == Mapping::Small) {
        for (uint32_t sub = 0; sub < 4; ++sub)
            if (check_access(*e, (va & ~kPageMask) | sub << 10, write, user)) return false;
        return true;
    }
    return check_access(*e, va, write, user) == 0;
}

// ---- soft TLB ------------------------------------------------------------------

SoftTlbEntry& Cpu::Impl::claim_entry(SoftTlbEntry* t, uint32_t va, uint32_t pa) {
    // Data fills and code entry share a slot. If it already describes this virtual and physical
    // page, the tags set by the other user survive; otherwise all are cleared, since one addend
    // and one ppn serve them all.
    SoftTlbEntry& s = tlb_entry(t, va);
    uint32_t vpage = va & ~kPageMask, ppn = pa >> kPageShift;
    if (s.vpage != vpage || s.ppn != ppn) {
        s.rtag = s.wtag = s.xtag = kNoTag;
        s.wcode = 0;
        s.strict = 0;
        s.vpage = vpage;
        s.ppn = ppn;
        s.addend = 0;
    }
    // The listed flag keeps a slot from being entered twice, which bounds filled at one place per
    // slot of the two tables.
    if (!s.listed) {
        s.listed = 1;
        filled[nfilled++] = &s;
    }
    return s;
}

// Sets up the fast path after a slow access has succeeded. It may decline without notice, and
// later accesses then keep taking the slow path.
void Cpu::Impl::fill_data(SoftTlbEntry* t, uint32_t va, uint32_t pa, const ArchTlbEntry* e) {
    // The table decides the privilege checked, not the current mode.
    bool user = t == tlb_user;
    bool r_ok = page_allows(e, va, false, user);
    bool w_ok = r_ok && page_allows(e, va, true, user);
    // Watched pages are kept out of the soft TLB so that every access to them reaches watch_check.
    if (!r_ok || (!watches.empty() && page_watched(va))) return;
    uint32_t vpage = va & ~kPageMask, ppage = pa & ~kPageMask;
    uint8_t* hr = bus.page_ptr(ppage, Access::Read);
    if (!hr) return;
    CodePage* cpg = code[ppage >> kPageShift];
    uint8_t* hw = w_ok ? bus.page_ptr(ppage, Access::Write) : nullptr;
    const bool live = cpg && cpg->live;
    SoftTlbEntry& s = claim_entry(t, va, pa);
    // Biased by the virtual page, so the host address is simply addend + va. Unsigned wraparound
    // makes this work for any pair of addresses.
    s.addend = reinterpret_cast<uintptr_t>(hr) - vpage;
    if (strict) {
        // No plain fast path: every access goes through the cache model.
        s.rtag = s.wtag = kNoTag;
        s.wcode = 0;
        s.strict = uint8_t(kStrictRead | (hw == hr ? kStrictWrite : 0) | strict_bits(e));
        return;
    }
    s.rtag = vpage;
    // One addend serves reads and writes, so fast writes need both host pointers to be equal. Live
    // decoded code also bars them: wcode then sends the store to store_slow, which undecodes
    // first.
    s.wtag = hw == hr && !live ? vpage : kNoTag;
    s.wcode = hw == hr && live;
}

namespace {
void clear_entry(SoftTlbEntry& e) {
    e.rtag = e.wtag = e.xtag = kNoTag;
    e.wcode = 0;
    e.strict = 0;
    e.vpage = 1;  // no page address
    e.ppn = ~0u;
    e.addend = 0;
    e.listed = 0;
}
}  // namespace

void Cpu::Impl::flush_soft_tlb() {
    // Clearing the listed slots is enough unless the list is full or init_soft_tlb asks for every
    // slot to be put into its empty state.
    if (nfilled == 2 * kSoftTlbSize || init_soft_tlb) {
        for (SoftTlbEntry* t : {tlb_priv, tlb_user})
            for (unsigned i = 0; i < kSoftTlbSize; ++i) clear_entry(t[i]);
        init_soft_tlb = false;
    } else {
        for (unsigned i = 0; i < nfilled; ++i) clear_entry(*filled[i]);
    }
    nfilled = 0;
    need_resolve = true;
}

void Cpu::Impl::flush_arch_tlb(bool itlb_too, bool dtlb_too) {
    for (unsigned i = 0; i < kArchTlbSize; ++i) {
        if (itlb_too) itlb[i].kind = Mapping::None;
        if (dtlb_too) dtlb[i].kind = Mapping::None;
    }
    // Soft entries are derived from these, so they must go too or old translations would stay in
    // use.
    flush_soft_tlb();
}

void Cpu::Impl::flush_arch_tlb_entry(ArchTlbEntry* tlbs, uint32_t va) {
    // A section is cached once per 4 KiB page it was used through: drop every
    // entry that covers va, as the one hardware entry would be.
    for (unsigned i = 0; i < kArchTlbSize; ++i)
        if (tlbs[i].kind != Mapping::None && (va & tlbs[i].mask) == tlbs[i].va) tlbs[i].kind = Mapping::None;
    // The entry dropped may have fed many soft entries, one per 4 KiB page, so the whole soft TLB
    // is flushed.
    flush_soft_tlb();
}

// ---- memory slow paths ---------------------------------------------------------

bool Cpu::Impl::bus_read(uint32_t pa, unsigned size, uint32_t& v, Access a) {
    sync();
    ++side_effects;
    v = 0;
    bool ok = bus.read(pa, size, v, a);
    end_block();
    // The read itself may have changed the memory map, in which case cached host pointers are
    // stale.
    check_map_generation();
    return ok;
}

bool Cpu::Impl::bus_write(uint32_t pa, unsigned size, uint32_t v) {
    sync();
    ++side_effects;
    bool ok = bus.write(pa, size, v);
    end_block();
    check_map_generation();  // a window register may have moved memory
    return ok;
}

// Returns false once data_fault has been raised, and true with v zero-extended. Successful loads
// from plain memory also refill t.
bool Cpu::Impl::load_slow(uint32_t va, unsigned size, uint32_t& v, SoftTlbEntry* t) {
    if (va & (size - 1)) {
        if (control & cp15::A) {
            data_fault(kFsrAlign, va);
            return false;
        }
        if (size == 4) {
            // Misaligned word loads rotate the aligned word.
            uint32_t w;
            if (!load32(va & ~3u, w, t)) return false;
            // With bytes 11 22 33 44 in memory the word is 0x44332211; a load at offset 1 rotates
            // it by 8 to 0x11443322.
            v = rotr(w, (va & 3) * 8);
            return true;
        }
        return load16(va & ~1u, v, t);  // halfwords: the aligned halfword
    }
    uint32_t pa = 0;
    const ArchTlbEntry* e = nullptr;
    if (uint32_t f = translate(va, Acc::Read, t == tlb_user, pa, &e)) {
        data_fault(f, va);
        return false;
    }
    // Placed after translation, so a load that faults there does not trip a watchpoint.
    if (__builtin_expect(!watches.empty(), 0)) watch_check(va, size, false);
    if (strict) {
        if (strict_load(pa, size, v, strict_bits(e))) {
            fill_data(t, va, pa, e);
            return true;
        }
        // The cache-clean area and other cacheable non-RAM: lines allocate.
        if (strict_bits(e) & kStrictCached) dc_touch(pa, false, false);
    } else if (uint8_t* h = bus.page_ptr(pa & ~kPageMask, Access::Read)) {
        h += pa & kPageMask;
        if (size == 4) std::memcpy(&v, h, 4);
        else if (size == 2) {
            uint16_t x;
            std::memcpy(&x, h, 2);
            v = x;
        } else v = *h;
        fill_data(t, va, pa, e);
        return true;
    }
    // A local takes the bus result, leaving v unchanged if the access aborts.
    uint32_t x;
    if (!bus_read(pa, size, x, Access::Read)) {
        data_fault(external_status(e), va);
        return false;
    }
    v = size == 4 ? x : size == 2 ? (x & 0xffff) : (x & 0xff);
    return true;
}

// Only a store into plain memory that idle skipping can put back is noted as
// such (with strict caches, strict_store decides); every other slow store
// (decoded code, devices, faults) counts as a side effect.  A soft-TLB refill alone changes nothing
// the guest can see.
bool Cpu::Impl::store_slow(uint32_t va, unsigned size, uint32_t v, SoftTlbEntry* t) {
    if (va & (size - 1)) {
        if (control & cp15::A) {
            ++side_effects;
            data_fault(kFsrAlign, va);
            return false;
        }
        // Misaligned stores ignore the low address bits.
        va &= ~(size - 1);
    }
    SoftTlbEntry& se = tlb_entry(t, va);
    // No translation is needed here: fill_data set wcode after checking write permission for the
    // whole page, and rtag confirms that the slot still belongs to it.
    if (!strict && se.wcode && se.rtag == (va & ~kPageMask)) {
        ++side_effects;
        // Writable RAM holding decoded code: only the word written needs
        // undecoding; once the page has none left, the fast path is back.
        CodePage* p = code[se.ppn];
        if (p && p->ops[(va & kPageMask) >> 2].fn != op_stub) undecode((se.ppn << kPageShift) | (va & kPageMask), size);
        // undecode drops the page from code when its last decoded op goes, so a null here means
        // plain stores may use the fast path again.
        if (!code[se.ppn] || !code[se.ppn]->live) {
            se.wtag = se.vpage;
            se.wcode = 0;
        }
        uint8_t* h = reinterpret_cast<uint8_t*>(se.addend + va);
        if (size == 4) std::memcpy(h, &v, 4);
        else if (size == 2) {
            uint16_t x = uint16_t(v);
            std::memcpy(h, &x, 2);
        } else *h = uint8_t(v);
        return true;
    }
    uint32_t pa = 0;
    const ArchTlbEntry* e = nullptr;
    if (uint32_t f = translate(va, Acc::Write, t == tlb_user, pa, &e)) {
        ++side_effects;
        data_fault(f, va);
        return false;
    }
    if (__builtin_expect(!watches.empty(), 0)) watch_check(va, size, true);
    if (uint8_t* h = bus.page_ptr(pa & ~kPageMask, Access::Write)) {
        if (strict) {
            strict_store(pa, size, v, strict_bits(e));
            fill_data(t, va, pa, e);
            return true;
        }
        if (code[pa >> kPageShift]) {
            ++side_effects;
            undecode(pa, size);
        }
        h += pa & kPageMask;
        // Must come before the copy, while h still holds the bytes that idle skipping would put
        // back.
        note_store(h, size);
        if (size == 4) std::memcpy(h, &v, 4);
        else if (size == 2) {
            uint16_t x = uint16_t(v);
            std::memcpy(h, &x, 2);
        } else *h = uint8_t(v);
        fill_data(t, va, pa, e);
        return true;
    }
    uint32_t x = size == 4 ? v : size == 2 ? (v & 0xffff) : (v & 0xff);
    if (!bus_write(pa, size, x)) {
        data_fault(external_status(e), va);
        return false;
    }
    return true;
}

// ---- decoded code --------------------------------------------------------------

Cpu::Impl::CodePage* Cpu::Impl::code_page(uint32_t ppn, uint8_t* host) {
    // Pages are keyed by physical page number, so virtual aliases share one set of decoded ops. A
    // changed host pointer reuses the object but resets its ops.
    CodePage* p = code[ppn];
    if (p && p->host == host) return p;
    if (!p) {
        p = new CodePage;
        p->ppn = ppn;
        code[ppn] = p;
        // One extra op past the last instruction: execution that runs off the page lands in
        // op_page_end without a bounds check per op.
        Op& end = p->ops[kOpsPerPage];
        end.fn = op_page_end;
        end.cmask = 0xffff;
        end.rd = end.rn = 0;
        end.imm = 0;
    }
    // New page, or the bus now backs this physical page with other memory.
    for (unsigned i = 0; i < kOpsPerPage; ++i) {
        p->ops[i].fn = op_stub;
        p->ops[i].cmask = 0xffff;
    }
    // live counts the ops that are not op_stub. undecode relies on it being exact.
    p->live = 0;
    p->host = host;
    if (p->jit) jit_forget(*p);
    return p;
}

// The handler of every op not yet decoded. It decodes the word in place, then runs the real
// handler with the same n, so the next visit goes straight there.
const Op* cpu_detail::op_stub(Cpu::Impl& c, const Op* op, int64_t n) {
    CodePage* p = c.cur_page;
    size_t idx = size_t(op - p->ops);
    if (c.icache_on) return c.ic_fetch(p, idx, n);
    uint32_t word;
    std::memcpy(&word, p->host + idx * 4, 4);
    Op& o = p->ops[idx];
    decode(word, o, c.fuse_pairs);
    if (c.jit) jit_decoded(c, *p, idx);
    // The first decoded op takes fast writes away from the page, before any instruction on it can
    // store to it.
    if (p->live++ == 0) c.page_went_live(p);
    return o.fn(c, &o, n);
}

void Cpu::Impl::page_went_live(CodePage* p) {
    // Writes to the page must now see the decoded code.
    for (unsigned i = 0; i < nfilled; ++i)
        if (filled[i]->ppn == p->ppn && filled[i]->wtag != kNoTag) {
            filled[i]->wtag = kNoTag;
            filled[i]->wcode = 1;
        }
}

void Cpu::Impl::undecode(uint32_t pa, uint32_t len) {
    // 64-bit arithmetic lets a range end at 4 GiB without wrapping. The start is rounded down to a
    // word: pa 0x1003 with len 2 covers the words at 0x1000 and 0x1004.
    uint64_t a = pa & ~3u, end = std::min<uint64_t>(uint64_t(pa) + len, uint64_t(1) << 32);
    while (a < end) {
        uint32_t ppn = uint32_t(a >> kPageShift);
        uint64_t page_end = std::min<uint64_t>(end, (uint64_t(ppn) + 1) << kPageShift);
        if (CodePage* p = code[ppn]) {
            for (; a < page_end; a += 4) {
                Op& o = p->ops[(a & kPageMask) >> 2];
                // Skipping stubs keeps live from being decremented twice for one word.
                if (o.fn == op_stub) continue;
                o.fn = op_stub;
                o.cmask = 0xffff;
                if (p->jit) jit_forget(*p);
                if (--p->live == 0) {
                    kill_page(p);
                    // With live at zero the rest of this page holds just stubs, so go on to the
                    // next page.
                    break;
                }
            }
        }
        a = page_end;
    }
}

void Cpu::Impl::kill_page(CodePage* p) {
    // The page may be the one executing: free it between blocks.
    code[p->ppn] = nullptr;
    dead_pages.push_back(p);
    need_resolve = true;
    end_block();
}

void Cpu::Impl::free_dead_pages() {
    for (CodePage* p : dead_pages) {
        // cur_page must not be left pointing at freed memory.
        if (cur_page == p) cur_page = nullptr;
        delete p;
    }
    dead_pages.clear();
}

void Cpu::Impl::check_map_generation() {
    uint32_t g = bus.map_generation();
    if (g == map_gen) return;
    map_gen = g;
    // Soft entries hold host pointers, which a remap invalidates. The architectural TLB holds
    // physical addresses and stays; code_page notices a changed host page itself.
    flush_soft_tlb();
}

// Returns true with the cur_ fields set for running decoded ops at pc. False means there is
// nothing to run from a page: the slow path has taken an abort or dealt with the instruction
// itself.
bool Cpu::Impl::enter_page() {
    uint32_t va = r[15];
    SoftTlbEntry& e = tlb_entry(tlb, va);
    if (__builtin_expect(e.xtag == (va & ~kPageMask), 1)) {
        // xtag can outlive the code page, because kill_page does not clear it. The slow path then
        // makes a new one.
        if (CodePage* p = code[e.ppn]) {
            cur_page = p;
            cur_ops_base = reinterpret_cast<uintptr_t>(p->ops);
            cur_va_page = va & ~kPageMask;
            return true;
        }
    }
    return enter_page_slow();
}

bool Cpu::Impl::enter_page_slow() {
    uint32_t va = r[15];
    bool user = !privileged();
    uint32_t pa = 0;
    const ArchTlbEntry* e = nullptr;
    if (translate(va, Acc::Fetch, user, pa, &e)) {
        // Prefetch aborts leave FSR and FAR alone on this core.
        --budget;
        take_exception(Exception::PrefetchAbort, va + 4, va + 4);
        return false;
    }
    uint8_t* host = bus.page_ptr(pa & ~kPageMask, Access::Fetch);
    if (!host) {
        exec_uncached(va, pa);
        return false;
    }
    if (!page_allows(e, va, false, user)) {
        // Permissions or the mapping change inside this 4 KiB page: run it
        // one instruction at a time so every fetch is checked.
        uint32_t word;
        std::memcpy(&word, host + (pa & kPageMask), 4);
        --budget;
        exec_word(va, word);
        return false;
    }
    CodePage* p = code_page(pa >> kPageShift, host);
    SoftTlbEntry& s = claim_entry(tlb, va, pa);
    // Set only after the whole page passed the fetch check, as enter_page will skip translation
    // and permissions from now on.
    s.xtag = va & ~kPageMask;
    cur_page = p;
    cur_ops_base = reinterpret_cast<uintptr_t>(p->ops);
    cur_va_page = va & ~kPageMask;
    return true;
}

void Cpu::Impl::exec_word(uint32_t va, uint32_t word) {
    decode(word, tmp_op, false);  // no op follows it
    cur_page = nullptr;
    cur_va_page = va & ~kPageMask;
    // Places tmp_op where it would sit in a real page, so the instruction's address can be worked
    // out from the op pointer. At page offset 0x10 the base is 0x40 bytes below tmp_op: 16 bytes
    // of ops per 4-byte instruction.
    cur_ops_base = reinterpret_cast<uintptr_t>(&tmp_op) - ((va & kPageMask) << 2);
    // A chain of this one instruction: n = 0 stops it before the next op.
    chain_rest = budget;
    // A null result means that the handler did not fall through, and r[15] is left as it set it.
    if (tmp_op.fn(*this, &tmp_op, 0)) r[15] = va + 4;
}

void Cpu::Impl::exec_uncached(uint32_t va, uint32_t pa) {
    sync();
    uint32_t word = 0;
    ++side_effects;
    bool ok = bus.read(pa, 4, word, Access::Fetch);
    // sync has accounted for what ran before, so both are zeroed: if a stop is seen next, this
    // instruction is not counted.
    budget = budget_start = 0;
    // A stop requested by the fetch (the board's reset detection) leaves pc
    // on this instruction.
    if (stop_req.load(std::memory_order_acquire)) return;
    budget_start = 1;  // this instruction, counted at the next sync
    if (!ok) {
        take_exception(Exception::PrefetchAbort, va + 4, va + 4);
        return;
    }
    exec_word(va, word);
    end_block();
}

// ---- debugger access -----------------------------------------------------------

bool Cpu::debug_translate(uint32_t va, uint32_t& pa) const {
    Impl& c = *impl_;
    if (!(c.control & cp15::M)) {
        pa = va;
        return true;
    }
    cpu_detail::ArchTlbEntry e;
    uint32_t fsr;
    // Walks the tables as a probe and bypasses the TLBs, so looking at memory from the debugger
    // changes no guest state.
    if (!c.walk(va, e, fsr, true)) return false;
    // Checked as a privileged read. debug_write uses this too, so a page the guest may not write
    // can still be patched if the bus gives a write pointer.
    if (c.check_access(e, va, false, false)) return false;
    pa = e.pa | (va & ~e.mask);
    return true;
}

// Copies plain memory only; a page without a host pointer ends it with false. Chunks before that
// point have already been copied.
bool Cpu::debug_read(uint32_t va, void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    while (n) {
        uint32_t pa;
        if (!debug_translate(va, pa)) return false;
        // At va 0x13f0 with n = 0x40 the first chunk is 0x10 bytes, and the other 0x30 are
        // translated afresh at 0x1400.
        size_t chunk = std::min<size_t>(n, 0x400 - (va & 0x3ff));  // tiny-page granularity
        uint8_t* h = impl_->bus.page_ptr(pa & ~kPageMask, Access::Read);
        if (!h) return false;
        std::memcpy(dst, h + (pa & kPageMask), chunk);
        dst += chunk;
        va += uint32_t(chunk);
        n -= chunk;
    }
    return true;
}

bool Cpu::debug_write(uint32_t va, const void* in, size_t n) {
    auto* src = static_cast<const uint8_t*>(in);
    while (n) {
        uint32_t pa;
        if (!debug_translate(va, pa)) return false;
        size_t chunk = std::min<size_t>(n, 0x400 - (va & 0x3ff));
        uint8_t* h = impl_->bus.page_ptr(pa & ~kPageMask, Access::Write);
        if (!h) return false;
        std::memcpy(h + (pa & kPageMask), src, chunk);
        if (impl_->strict) impl_->debug_wrote(pa, src, chunk);
        // Without this the CPU would go on running the old decoded instructions.
        impl_->undecode(pa, uint32_t(chunk));
        src += chunk;
        va += uint32_t(chunk);
        n -= chunk;
    }
    return true;
}

}  // namespace emu

namespace emu {

// Skips translation and goes through mem_read, one physical 4 KiB page at a time, after checking
// that each page is backed by memory.
bool Cpu::debug_read_phys(uint32_t pa, void* out, size_t n) {
    Impl& c = *impl_;
    for (size_t off = 0; off < n;) {
        const uint32_t a = pa + uint32_t(off);
        const size_t chunk = std::min<size_t>(n - off, 0x1000 - (a & kPageMask));
        if (!c.bus.page_ptr(a & ~kPageMask, Access::Read)) return false;
        c.mem_read(a, static_cast<uint8_t*>(out) + off, chunk);
        off += chunk;
    }
    return true;
}

// A real bus access, so a device register may react to it. The address is rounded down to a
// multiple of size, which must be a power of two.
bool Cpu::debug_bus_read(uint32_t pa, unsigned size, uint32_t& value) {
    value = 0;
    return impl_->bus.read(pa & ~(size - 1), size, value, Access::Read);
}

bool Cpu::debug_bus_write(uint32_t pa, unsigned size, uint32_t value) {
    Impl& c = *impl_;
    const bool ok = c.bus.write(pa & ~(size - 1), size, value);
    // The write may have moved memory, just as a guest store can.
    c.check_map_generation();
    return ok;
}

std::string Cpu::tlb_dump() const {
    // Indexed by the value of Mapping, so the order must follow that enum.
    static const char* const kKind[] = {"none", "section", "large", "small", "tiny"};
    std::string s;
    for (const auto* side : {"I", "D"}) {
        const ArchTlbEntry* t = side[0] == 'I' ? impl_->itlb : impl_->dtlb;
        for (unsigned i = 0; i < kArchTlbSize; ++i) {
            const ArchTlbEntry& e = t[i];
            if (e.kind == Mapping::None) continue;
            char line[128];
            // The second address is the last one covered: va 0x12300000 with mask 0xfff00000 ends
            // at 0x123fffff. A section can appear on several lines, one for each slot it occupies.
            std::snprintf(line, sizeof line, "%s %08x-%08x -> %08x %-7s ap=%02x domain=%u cb=%u\n", side, e.va,
                          e.va + ~e.mask, e.pa, kKind[unsigned(e.kind)], e.aps, e.domain, e.cb);
            s += line;
        }
    }
    return s;
}

}  // namespace emu
