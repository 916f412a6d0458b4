// Strict cache mode: the SA-110's instruction and data caches (see Caches in
// impl.h for how memory, RAM and the lines relate).
//
// What the part does and this model follows: the D-cache allocates on read
// misses only (a write miss goes to memory); a write hit marks the line
// dirty when the page is bufferable (C and B) and writes through when it is
// not (C alone); uncacheable accesses and the table walker go to memory;
// c7,c6,x invalidate without writing back, so dirty data is lost; a line
// operation by address loads no translation into the TLB.  What it
// leaves out: the write buffer (writes reach memory at once, so c7,c10,4 has
// nothing to drain), the half-line dirty bits (a whole line is written
// back), virtual tags (an alias shares its line), and the cacheability of
// instruction fetches (everything is cacheable while the I-cache is on).
#include <algorithm>

#include "cpu/handlers.h"

namespace emu {

using namespace cpu_detail;

namespace {
unsigned set_of(uint32_t line) { return (line >> kLineShift) & (kCacheSets - 1); }
unsigned hint_of(uint32_t line) { return (line >> kLineShift) & (kCacheLines - 1); }
}  // namespace

void Cpu::Impl::caches_reset() {
    if (!caches) return;
    Caches& k = *caches;
    for (unsigned i = 0; i < kCacheLines; ++i) {
        k.dtag[i] = k.itag[i] = kNoLine;
        k.ddirty[i] = k.dshadowed[i] = false;
    }
    k.dvalid = 0;
    std::fill(std::begin(k.drr), std::end(k.drr), 0);
    std::fill(std::begin(k.irr), std::end(k.irr), 0);
    std::fill(std::begin(k.dhint), std::end(k.dhint), 0);
    std::fill(std::begin(k.ihint), std::end(k.ihint), 0);
    std::fill(std::begin(k.dmemo), std::end(k.dmemo), kNoMemo);
    std::fill(std::begin(k.dfilter), std::end(k.dfilter), 0);
}

// The memo entry of the line in `slot`, as the slot now stands.
void Cpu::Impl::dc_memo(int slot) {
    Caches& k = *caches;
    k.dmemo[memo_of(k.dtag[slot])] = k.dtag[slot] | (k.ddirty[slot] ? kMemoDirty : 0);
}

int Cpu::Impl::dc_find(uint32_t line) {
    Caches& k = *caches;
    uint16_t& h = k.dhint[hint_of(line)];
    if (k.dtag[h] != line) {
        if (!k.dfilter[filter_of(line)]) return -1;
        const uint32_t* t = &k.dtag[set_of(line) * kCacheWays];
        unsigned w = 0;
        while (w < kCacheWays && t[w] != line) ++w;
        if (w == kCacheWays) return -1;
        h = uint16_t(set_of(line) * kCacheWays + w);
    }
    dc_memo(h);
    return h;
}

int Cpu::Impl::ic_find(uint32_t line) {
    Caches& k = *caches;
    uint16_t& h = k.ihint[hint_of(line)];
    if (k.itag[h] == line) return h;
    const uint32_t* t = &k.itag[set_of(line) * kCacheWays];
    for (unsigned w = 0; w < kCacheWays; ++w)
        if (t[w] == line) {
            h = uint16_t(set_of(line) * kCacheWays + w);
            return h;
        }
    return -1;
}

// Leaves the slot empty.  With `restore` the CPU's view goes back to memory
// (an invalidate); without, memory takes the view (a write-back) when dirty.
void Cpu::Impl::dc_drop(int slot, bool restore) {
    Caches& k = *caches;
    if (k.dtag[slot] == kNoLine) return;
    // What the CPU or memory holds may change.  (Filling an empty slot needs
    // no note: the next pass finds the line there and changes nothing.)
    ++side_effects;
    const bool back = restore || !k.ddirty[slot];
    if (k.dshadowed[slot] && back)
        if (uint8_t* h = ram_at(k.dtag[slot])) std::memcpy(h, k.dshadow[slot], kLineBytes);
    dc_forget(slot);
}

// Empties a valid slot, with everything kept per line (its memo entry,
// when it names the line, and its filter count).
void Cpu::Impl::dc_forget(int slot) {
    Caches& k = *caches;
    if (uint32_t& m = k.dmemo[memo_of(k.dtag[slot])]; (m & ~kMemoDirty) == k.dtag[slot]) m = kNoMemo;
    --k.dfilter[filter_of(k.dtag[slot])];
    k.dtag[slot] = kNoLine;
    k.ddirty[slot] = k.dshadowed[slot] = false;
    --k.dvalid;
}

void Cpu::Impl::ic_drop(int slot) {
    Caches& k = *caches;
    const uint32_t line = k.itag[slot];
    if (line == kNoLine) return;
    ++side_effects;
    k.itag[slot] = kNoLine;
    // Its decoded code goes with it; reaching a stub fills the line again.
    // The page stays, even with nothing decoded: it may be executing.
    if (CodePage* p = code[line >> kPageShift]) {
        for (unsigned i = 0; i < kLineBytes / 4; ++i) {
            Op& o = p->ops[((line & kPageMask) >> 2) + i];
            if (o.fn == op_stub) continue;
            o.fn = op_stub;
            o.cmask = 0xffff;
            if (p->jit) jit_forget(*p);
            --p->live;
        }
    }
}

void Cpu::Impl::dc_touch(uint32_t pa, bool write, bool buffered) {
    Caches& k = *caches;
    const uint32_t line = pa & ~(kLineBytes - 1);
    int slot = dc_find(line);
    if (slot < 0) {
        if (write) return;  // no allocation on a write miss
        const unsigned set = set_of(line);
        slot = int(set * kCacheWays + k.drr[set]);
        k.drr[set] = uint8_t((k.drr[set] + 1) % kCacheWays);
        dc_drop(slot, false);
        k.dtag[slot] = line;
        ++k.dvalid;
        ++k.dfilter[filter_of(line)];
        k.dhint[hint_of(line)] = uint16_t(slot);
        dc_memo(slot);
        return;
    }
    if (!write) return;
    if (buffered) {
        if (!k.dshadowed[slot]) {
            // Memory keeps the line as it was before this first write.
            if (uint8_t* h = ram_at(line)) std::memcpy(k.dshadow[slot], h, kLineBytes);
            k.dshadowed[slot] = true;
        }
        k.ddirty[slot] = true;
        dc_memo(slot);
    }
}

[[gnu::noinline]] bool Cpu::Impl::strict_load(uint32_t pa, unsigned size, uint32_t& v, uint8_t bits) {
    uint8_t* h = ram_at(pa);
    if (bits & kStrictCached) {
        dc_touch(pa, false, false);
        if (!h) return false;
    } else {
        if (!h) return false;
        uint32_t x = 0;
        mem_read(pa, &x, size);
        v = x;
        return true;
    }
    v = read_n(h, size);
    return true;
}

// For idle skipping, a store is noted with the old value of every byte it
// changes (the CPU's view, and memory's copy under a shadowed line when
// written through), so a pass that puts them all back changed nothing.
// Where it changes the cache's own state (a clean line turning dirty, a
// shadow made under an uncached write, code undecoded) it is progress.
[[gnu::noinline]] bool Cpu::Impl::strict_store(uint32_t pa, unsigned size, uint32_t v, uint8_t bits) {
    uint8_t* h = ram_at(pa);
    if (!h) {
        ++side_effects;
        return false;
    }
    if (bits & kStrictCached) {
        const uint32_t line = pa & ~(kLineBytes - 1);
        const int slot = dc_find(line);
        if (slot >= 0 && (bits & kStrictBuffered) && !caches->ddirty[slot]) {
            ++side_effects;
        } else {
            note_store(h, size);
            if (slot >= 0 && caches->dshadowed[slot] && !(bits & kStrictBuffered))
                note_store(caches->dshadow[slot] + (pa & (kLineBytes - 1)), size);
        }
        dc_touch(pa, true, bits & kStrictBuffered);
        std::memcpy(h, &v, size);  // little-endian host: the low bytes
        // Written through: memory's copy under a shadowed line gets it too.
        if (slot >= 0 && caches->dshadowed[slot] && !(bits & kStrictBuffered))
            std::memcpy(caches->dshadow[slot] + (pa & (kLineBytes - 1)), &v, size);
    } else {
        if (caches->dvalid && dc_find(pa & ~(kLineBytes - 1)) >= 0) ++side_effects;
        else note_store(h, size);
        mem_write(pa, &v, size);
    }
    if (!icache_on && code[pa >> kPageShift]) {
        ++side_effects;
        undecode(pa, size);
    }
    return true;
}

void Cpu::Impl::mem_read(uint32_t pa, void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    // Without a valid D-cache line memory is RAM: a page at a time.
    const uint32_t step = strict && caches->dvalid ? kLineBytes : 0x1000;
    while (n) {
        const size_t chunk = std::min<size_t>(n, step - (pa & (step - 1)));
        const int slot = strict && caches->dvalid ? dc_find(pa & ~(kLineBytes - 1)) : -1;
        if (slot >= 0 && caches->dshadowed[slot]) std::memcpy(dst, caches->dshadow[slot] + (pa & (kLineBytes - 1)), chunk);
        else if (uint8_t* h = ram_at(pa)) std::memcpy(dst, h, chunk);
        else std::memset(dst, 0, chunk);
        dst += chunk;
        pa += uint32_t(chunk);
        n -= chunk;
    }
}

void Cpu::Impl::mem_write(uint32_t pa, const void* in, size_t n) {
    auto* src = static_cast<const uint8_t*>(in);
    const uint32_t step = strict && caches->dvalid ? kLineBytes : 0x1000;
    while (n) {
        const size_t chunk = std::min<size_t>(n, step - (pa & (step - 1)));
        const uint32_t line = pa & ~(kLineBytes - 1);
        uint8_t* h = ram_at(pa);
        const int slot = strict && caches->dvalid ? dc_find(line) : -1;
        if (h && slot >= 0) {
            // Under a cached line: the CPU keeps seeing the line.
            Caches& k = *caches;
            if (!k.dshadowed[slot]) {
                std::memcpy(k.dshadow[slot], h - (pa - line), kLineBytes);
                k.dshadowed[slot] = true;
            }
            std::memcpy(k.dshadow[slot] + (pa - line), src, chunk);
        } else if (h) {
            std::memcpy(h, src, chunk);
            if (!icache_on) undecode(pa, uint32_t(chunk));
        }
        src += chunk;
        pa += uint32_t(chunk);
        n -= chunk;
    }
}

// The I-cache miss or refill behind an undecoded op of a page while the
// I-cache is on: the line comes from memory, never from the D-cache.
const Op* Cpu::Impl::ic_fetch(CodePage* p, size_t idx, int64_t n) {
    Caches& k = *caches;
    const uint32_t pa = p->ppn << kPageShift | uint32_t(idx * 4);
    const uint32_t line = pa & ~(kLineBytes - 1);
    int slot = ic_find(line);
    if (slot < 0) {
        const unsigned set = set_of(line);
        slot = int(set * kCacheWays + k.irr[set]);
        k.irr[set] = uint8_t((k.irr[set] + 1) % kCacheWays);
        ic_drop(slot);
        k.itag[slot] = line;
        k.ihint[hint_of(line)] = uint16_t(slot);
        mem_read(line, k.idata[slot], kLineBytes);
    }
    const size_t first = (line & kPageMask) >> 2;
    for (size_t i = 0; i < kLineBytes / 4; ++i) {
        Op& o = p->ops[first + i];
        if (o.fn != op_stub) continue;
        uint32_t word;
        std::memcpy(&word, k.idata[slot] + 4 * i, 4);
        decode(word, o, fuse_pairs);
        if (jit) jit_decoded(*this, *p, first + i);
        if (p->live++ == 0) page_went_live(p);
    }
    Op& o = p->ops[idx];
    return o.fn(*this, &o, n);
}

void Cpu::Impl::debug_wrote(uint32_t pa, const uint8_t* src, size_t n) {
    Caches& k = *caches;
    for (size_t off = 0; off < n;) {
        const uint32_t a = pa + uint32_t(off), line = a & ~(kLineBytes - 1);
        const size_t chunk = std::min<size_t>(n - off, kLineBytes - (a - line));
        if (int s = dc_find(line); s >= 0 && k.dshadowed[s]) std::memcpy(k.dshadow[s] + (a - line), src + off, chunk);
        if (int s = ic_find(line); s >= 0) ic_drop(s);
        off += chunk;
    }
}

void Cpu::Impl::kill_all_code() {
    for (uint32_t i = 0; i < (1u << (32 - kPageShift)); ++i)
        if (CodePage* p = code[i]) kill_page(p);
}

void Cpu::Impl::set_icache_on(bool on) {
    if (on == icache_on) return;
    // The decoded code changes meaning (memory's words, or the I-cache's).
    kill_all_code();
    icache_on = on;
}

void Cpu::Impl::cache_op(unsigned crm, unsigned opc2, uint32_t v) {
    // The part finds a line by its virtual tag and writes it back to the
    // physical address it came from: a line operation walks no table into
    // the TLB and checks no permission.  The model tags lines physically,
    // so it needs that address: the TLB's when it holds the page, else a
    // walk's that installs nothing.  (Filling the TLB here left a writable
    // entry behind a descriptor made read-only right after its page's
    // clean, which the part never has.)
    auto line_of = [&](uint32_t va, uint32_t& line) {
        uint32_t pa = va;
        if (control & cp15::M) {
            const ArchTlbEntry& e = dtlb[(va >> kPageShift) & (kArchTlbSize - 1)];
            ArchTlbEntry w;
            uint32_t fsr = 0;
            if (e.kind != Mapping::None && (va & e.mask) == e.va) pa = e.pa | (va & ~e.mask);
            else if (walk(va, w, fsr, true)) pa = w.pa | (va & ~w.mask);
            else return false;
        }
        line = pa & ~(kLineBytes - 1);
        return true;
    };
    uint32_t line;
    switch (crm << 3 | opc2) {
    case 5 << 3 | 0:  // invalidate I
        for (unsigned i = 0; i < kCacheLines; ++i) ic_drop(int(i));
        break;
    case 6 << 3 | 0:  // invalidate D
        for (unsigned i = 0; i < kCacheLines; ++i) dc_drop(int(i), true);
        break;
    case 7 << 3 | 0:  // invalidate I and D
        for (unsigned i = 0; i < kCacheLines; ++i) {
            ic_drop(int(i));
            dc_drop(int(i), true);
        }
        break;
    case 6 << 3 | 1:  // invalidate D entry
        if (line_of(v, line))
            if (int s = dc_find(line); s >= 0) dc_drop(s, true);
        break;
    case 10 << 3 | 1:  // clean D entry
        if (line_of(v, line))
            if (int s = dc_find(line); s >= 0 && caches->ddirty[s]) {
                ++side_effects;  // memory takes the line
                caches->ddirty[s] = caches->dshadowed[s] = false;
                dc_memo(s);
            }
        break;
    default: break;  // c7,c10,4 drain write buffer: nothing is buffered here
    }
}

// ---- public interface ----------------------------------------------------

void Cpu::set_strict_caches(bool on) {
    Impl& c = *impl_;
    if (on && !c.caches) c.caches = std::make_unique<Caches>();
    c.strict = on;
    c.caches_reset();
    c.kill_all_code();
    c.free_dead_pages();
    c.icache_on = on && (c.control & cp15::I);
    c.flush_soft_tlb();
}

bool Cpu::strict_caches() const { return impl_->strict; }

void Cpu::memory_read(uint32_t pa, void* out, size_t n) { impl_->mem_read(pa, out, n); }

void Cpu::memory_write(uint32_t pa, const void* in, size_t n) {
    Impl& c = *impl_;
    if (!c.strict) {
        if (uint8_t* h = c.ram_at(pa)) {
            // Page by page: RAM is contiguous on the board, not in every bus.
            auto* src = static_cast<const uint8_t*>(in);
            while (n) {
                const size_t chunk = std::min<size_t>(n, 0x1000 - (pa & kPageMask));
                if (!(h = c.ram_at(pa))) return;
                std::memcpy(h, src, chunk);
                c.undecode(pa, uint32_t(chunk));
                src += chunk;
                pa += uint32_t(chunk);
                n -= chunk;
            }
        }
        return;
    }
    c.mem_write(pa, in, n);
}

}  // namespace emu
