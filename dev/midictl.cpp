// The controller-state store of a synthesizer: control changes are
// interpreted (fourteen-bit controllers, switches, RPN/NRPN selection and
// data entry, channel-mode messages) and their values kept per channel,
// several channels to one 64-bit hash-table entry.  Values never received
// read as the caller's default.  The table is doubled by the thread
// "midictlt" when half full, so nothing here sleeps or allocates under
// the client's lock.
//
// Entry layout (bit 15 present in every entry):
//   class 1: bits 0-6 controller, 7-10 first channel, bit 14 set,
//            bits 16-63 six 8-bit slots (bit 7 known, bits 0-6 value);
//   others:  bits 0-13 number, bit 14 clear, 16-19 first channel,
//            20-22 class, from bit 23 sixteen 2-bit slots (class 0: bit 1
//            known, bit 0 value) or two 16-bit slots (bit 15 MSB known,
//            bit 14 LSB known, bits 7-13 MSB, 0-6 LSB).

#include "dev/midictl.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t PRESENT = 1u << 15;
constexpr uint64_t CLASS1 = 1u << 14;
constexpr uint32_t INITIAL_LGCAPACITY = 6;
// Distinct values come from the wire (any NRPN number, on any channel):
// the table stops growing at 4096 entries (32 KiB), far above what the
// controllers and parameters a synthesizer uses need.  Changes that find
// it full are dropped and counted.
constexpr uint32_t MAX_LGCAPACITY = 12;

constexpr int packing(midictl_class c) {
    switch (c) {
    case midictl_class::CTL1: return 16;
    case midictl_class::CTL7: return 6;
    default: return 2;
    }
}

constexpr uint64_t key_mask(uint64_t entry) { return (entry & CLASS1) ? 0xffff : 0x7fffff; }

uint64_t make_key(midictl_class c, uint_fast8_t base, uint_fast16_t key) {
    if (c == midictl_class::CTL7) return PRESENT | CLASS1 | uint64_t(base) << 7 | (key & 0x7f);
    return PRESENT | uint64_t(c) << 20 | uint64_t(base) << 16 | (key & 0x3fff);
}

// The slot of `key` in a table of 2^lg entries: the matching entry, or the
// first free slot of its probe sequence, or `size` when the table is full
// and holds no match.
uint32_t store_idx(uint32_t lg, const uint64_t* table, uint64_t key, uint64_t mask) {
    const uint32_t size = 1u << lg;
    const uint32_t m = size - 1;
    const uint32_t k = static_cast<uint32_t>(key);
    uint32_t idx = (static_cast<uint32_t>(k * 0x61c88646u) >> (32 - lg)) & m;
    const uint32_t step = ((static_cast<uint32_t>(k * 0x9e3779b9u) >> (32 - lg)) | 1) & m;
    for (uint32_t probes = 0; probes < size; probes++) {
        const uint64_t e = table[idx];
        if ((e & PRESENT) == 0 || (e & mask) == key) return idx;
        idx = (idx - step) & m;
    }
    return size;
}

// Locates the entry of (class, channel, key); true when it is present.
// Leaves the slot in store->idx (size when no room) and the prepared key
// in store->key.
bool store_locate(struct midictl_store* s, midictl_class c, uint_fast8_t chan, uint_fast16_t key) {
    const int pack = packing(c);
    const uint_fast8_t base = static_cast<uint_fast8_t>(chan / pack * pack);
    s->key = make_key(c, base, key);
    s->idx = store_idx(s->lgcapacity, s->table, s->key & key_mask(s->key), key_mask(s->key));
    return s->idx < (1u << s->lgcapacity) && (s->table[s->idx] & PRESENT) != 0;
}

// The slot's position and width in an entry.
struct slot_pos {
    int shift;
    uint64_t mask;
};
slot_pos slot_of(midictl_class c, uint_fast8_t chan) {
    const int i = chan % packing(c);
    switch (c) {
    case midictl_class::CTL1: return {23 + 2 * i, 0x3};
    case midictl_class::CTL7: return {16 + 8 * i, 0xff};
    default: return {23 + 16 * i, 0xffff};
    }
}

uint_fast16_t store_extract(const struct midictl_store* s, midictl_class c, uint_fast8_t chan) {
    const slot_pos p = slot_of(c, chan);
    return static_cast<uint_fast16_t>((s->table[s->idx] >> p.shift) & p.mask);
}

// Writes the slot of the entry located last, making the entry if absent;
// false (and counted) when the table has no room for it.
bool store_update(struct midictl_store* s, midictl_class c, uint_fast8_t chan, uint_fast16_t value) {
    const uint32_t size = 1u << s->lgcapacity;
    if (s->idx >= size) {
        s->dropped++;
        return false;
    }
    uint64_t& e = s->table[s->idx];
    if ((e & PRESENT) == 0) {
        e = s->key;
        s->used++;
    }
    const slot_pos p = slot_of(c, chan);
    e = (e & ~(p.mask << p.shift)) | (uint64_t(value) & p.mask) << p.shift;
    if (s->used * 2 >= size) cv_signal(&s->cv);
    return true;
}

void notify_no_one(void*, midictl_evt, uint_fast8_t, uint_fast16_t) {}

void free_store(struct midictl_store* s) {
    if (s->table != nullptr) kmem_free(s->table, sizeof(uint64_t) << s->lgcapacity);
    cv_destroy(&s->cv);
    kmem_free(s, sizeof *s);
}

// Re-inserts every entry of the old table into `nt` of 2^lg entries.
void rehash(const struct midictl_store* s, uint64_t* nt, uint32_t lg) {
    for (uint32_t i = 1u << s->lgcapacity; i-- > 0;) {
        const uint64_t e = s->table[i];
        if ((e & PRESENT) == 0) continue;
        const uint64_t mask = key_mask(e);
        nt[store_idx(lg, nt, e & mask, mask)] = e;
    }
}

void store_thread(void* arg) {
    auto* s = static_cast<struct midictl_store*>(arg);
    kmutex_t* lock = s->lock;
    mutex_enter(lock);
    for (;;) {
        while (!s->destroy && (s->used * 2 < (1u << s->lgcapacity) || s->lgcapacity >= MAX_LGCAPACITY))
            cv_wait(&s->cv, lock);
        if (s->destroy) break;
        const uint32_t lg = s->lgcapacity;
        mutex_exit(lock);
        auto* nt = static_cast<uint64_t*>(kmem_zalloc(sizeof(uint64_t) << (lg + 1), KM_SLEEPOK));
        if (nt == nullptr) {
            (void)kpause("midictls", false, ms_to_ticks(1000), nullptr);
            mutex_enter(lock);
            continue;
        }
        mutex_enter(lock);
        if (s->destroy || s->lgcapacity != lg) {
            mutex_exit(lock);
            kmem_free(nt, sizeof(uint64_t) << (lg + 1));
            mutex_enter(lock);
            continue;
        }
        rehash(s, nt, lg + 1);
        uint64_t* old = s->table;
        s->table = nt;
        s->lgcapacity = lg + 1;
        mutex_exit(lock);
        kmem_free(old, sizeof(uint64_t) << lg);
        mutex_enter(lock);
    }
    free_store(s);
    mutex_exit(lock);
    kthread_exit(0);
}

bool accepts(const struct midictl* mc, midictl_class c) {
    return (mc->flags & (c == midictl_class::NRPN ? MIDICTL_ACCEPT_ANY_NRPN : MIDICTL_ACCEPT_ANY_CTL_RPN)) != 0;
}

midictl_evt change_event(midictl_class c) {
    switch (c) {
    case midictl_class::RPN: return MIDICTL_RPN;
    case midictl_class::NRPN: return MIDICTL_NRPN;
    default: return MIDICTL_CTLR;
    }
}

// One half of a fourteen-bit value.
void enter14(struct midictl* mc, midictl_class c, uint_fast8_t chan, uint_fast16_t key, uint_fast8_t value,
             bool msb) {
    struct midictl_store* s = mc->store;
    const bool present = store_locate(s, c, chan, key);
    const uint_fast16_t old = present ? store_extract(s, c, chan) : 0;
    if ((old & 0xc000) == 0 && !accepts(mc, c)) return;
    const uint_fast16_t slot =
        msb ? 0x8000 | (value & 0x7f) << 7 | (old & 0x407f) : 0x4000 | (value & 0x7f) | (old & 0xff80);
    if (!store_update(s, c, chan, slot)) return;
    mc->notify(mc->cookie, change_event(c), chan, key);
}

void enter_small(struct midictl* mc, midictl_class c, uint_fast8_t chan, uint_fast8_t ctl, uint_fast8_t value) {
    struct midictl_store* s = mc->store;
    const bool present = store_locate(s, c, chan, ctl);
    const uint_fast16_t known = c == midictl_class::CTL1 ? 0x2 : 0x80;
    if (!(mc->flags & MIDICTL_ACCEPT_ANY_CTL_RPN) && !(present && (store_extract(s, c, chan) & known))) return;
    const uint_fast16_t slot = c == midictl_class::CTL1 ? (0x2 | (value >= 64)) : (0x80 | (value & 0x7f));
    if (!store_update(s, c, chan, slot)) return;
    mc->notify(mc->cookie, MIDICTL_CTLR, chan, ctl);
}

// Forgets the value of a controller that reset-all covers.
void reset_one(struct midictl* mc, midictl_class c, uint_fast8_t chan, uint_fast8_t ctl) {
    struct midictl_store* s = mc->store;
    if (!store_locate(s, c, chan, ctl)) return;
    (void)store_update(s, c, chan, 0);
}

void reset_all(struct midictl* mc, uint_fast8_t chan) {
    for (uint_fast8_t c = 1; c < 32; c++)
        if (c <= 5 || c == 8 || c == 9 || c >= 11) reset_one(mc, midictl_class::CTL14, chan, c);
    for (uint_fast8_t c = 64; c <= 69; c++) reset_one(mc, midictl_class::CTL1, chan, c);
    for (uint_fast8_t c = 80; c <= 90; c++) reset_one(mc, midictl_class::CTL7, chan, c);
}

// Reads a fourteen-bit value; the halves never received come from `dflt`
// and are stored as known.
uint_fast16_t read14(struct midictl* mc, midictl_class c, uint_fast8_t chan, uint_fast16_t key,
                     uint_fast16_t dflt) {
    struct midictl_store* s = mc->store;
    dflt &= 0x3fff;
    const bool present = store_locate(s, c, chan, key);
    uint_fast16_t slot = present ? store_extract(s, c, chan) : 0;
    switch (slot & 0xc000) {
    case 0xc000: return slot & 0x3fff;
    case 0x8000: slot = (slot & 0xff80) | 0x4000 | (dflt & 0x7f); break;
    case 0x4000: slot = (slot & 0x407f) | 0x8000 | (dflt & 0x3f80); break;
    default: slot = 0xc000 | dflt; break;
    }
    (void)store_update(s, c, chan, slot);
    return slot & 0x3fff;
}

}  // namespace

int midictl_open(struct midictl* mc) {
    if (mc->lock == nullptr) panic("midictl_open: no lock");
    if (mc->notify == nullptr) mc->notify = notify_no_one;
    mc->rpn = mc->nrpn = 0;
    auto* s = static_cast<struct midictl_store*>(kmem_zalloc(sizeof(struct midictl_store), KM_SLEEPOK));
    if (s == nullptr) return ENOMEM;
    s->lgcapacity = INITIAL_LGCAPACITY;
    s->table = static_cast<uint64_t*>(kmem_zalloc(sizeof(uint64_t) << s->lgcapacity, KM_SLEEPOK));
    if (s->table == nullptr) {
        kmem_free(s, sizeof *s);
        return ENOMEM;
    }
    cv_init(&s->cv, "midictlv");
    s->lock = mc->lock;
    const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, store_thread, s, &s->thread, "midictlt");
    if (error != 0) {
        printf("midictl: cannot create kthread, error = %d\n", error);
        free_store(s);
        return error;
    }
    mc->store = s;
    return 0;
}

void midictl_close(struct midictl* mc) {
    struct midictl_store* s = mc->store;
    if (s == nullptr) return;
    mutex_enter(mc->lock);
    s->destroy = true;
    cv_signal(&s->cv);
    mc->store = nullptr;
    mutex_exit(mc->lock);
}

void midictl_change(struct midictl* mc, uint_fast8_t chan, uint8_t* ctlval) {
    const uint_fast8_t ctl = ctlval[0] & 0x7f;
    const uint_fast8_t val = ctlval[1] & 0x7f;
    chan &= 0xf;
    switch (ctl) {
    case 6:
    case 38: {
        const bool rpn = (mc->rpn & 0x8000) != 0;
        const bool nrpn = (mc->nrpn & 0x8000) != 0;
        if (rpn == nrpn) return;
        const uint_fast16_t sel = (rpn ? mc->rpn : mc->nrpn) & 0x3fff;
        if (sel == 0x3fff) return;
        enter14(mc, rpn ? midictl_class::RPN : midictl_class::NRPN, chan, sel, val, ctl == 6);
        return;
    }
    case 96:
    case 97: return;
    case 98: mc->nrpn = static_cast<uint16_t>(0x8000 | (mc->nrpn & 0x3f80) | val); mc->rpn &= 0x7fff; return;
    case 99: mc->nrpn = static_cast<uint16_t>(0x8000 | (mc->nrpn & 0x4000) | val << 7); mc->rpn &= 0x7fff; return;
    case 100: mc->rpn = static_cast<uint16_t>(0x8000 | (mc->rpn & 0x3f80) | val); mc->nrpn &= 0x7fff; return;
    case 101: mc->rpn = static_cast<uint16_t>(0x8000 | (mc->rpn & 0x4000) | val << 7); mc->nrpn &= 0x7fff; return;
    case 120: mc->notify(mc->cookie, MIDICTL_SOUND_OFF, chan, 0); return;
    case 121:
        reset_all(mc, chan);
        mc->notify(mc->cookie, MIDICTL_RESET, chan, 0);
        return;
    case 122: mc->notify(mc->cookie, MIDICTL_LOCAL, chan, val); return;
    case 123: mc->notify(mc->cookie, MIDICTL_NOTES_OFF, chan, 0); return;
    default: break;
    }
    if (ctl < 64) {
        enter14(mc, midictl_class::CTL14, chan, ctl & 0x1f, val, ctl < 32);
    } else if (ctl <= 69) {
        enter_small(mc, midictl_class::CTL1, chan, ctl, val);
    } else if (ctl <= 119) {
        enter_small(mc, midictl_class::CTL7, chan, ctl, val);
    }
    // 124-127: mode messages, not kept.
}

uint_fast16_t midictl_read(struct midictl* mc, uint_fast8_t chan, uint_fast8_t ctlr, uint_fast16_t dflt) {
    struct midictl_store* s = mc->store;
    chan &= 0xf;
    ctlr &= 0x7f;
    if (ctlr < 64) return read14(mc, midictl_class::CTL14, chan, ctlr & 0x1f, dflt);
    if (ctlr >= 64 && ctlr <= 69) {
        if (store_locate(s, midictl_class::CTL1, chan, ctlr)) {
            const uint_fast16_t v = store_extract(s, midictl_class::CTL1, chan);
            if (v & 0x2) return (v & 1) ? 0x7f : 0;
        }
        (void)store_update(s, midictl_class::CTL1, chan, 0x2 | (dflt >= 64));
        return dflt >= 64 ? 0x7f : 0;
    }
    if (store_locate(s, midictl_class::CTL7, chan, ctlr)) {
        const uint_fast16_t v = store_extract(s, midictl_class::CTL7, chan);
        if (v & 0x80) return v & 0x7f;
    }
    (void)store_update(s, midictl_class::CTL7, chan, 0x80 | (dflt & 0x7f));
    return dflt & 0x7f;
}

uint_fast16_t midictl_rpn_read(struct midictl* mc, uint_fast8_t chan, uint_fast16_t ctlr, uint_fast16_t dflt) {
    return read14(mc, midictl_class::RPN, chan & 0xf, ctlr & 0x3fff, dflt);
}

uint_fast16_t midictl_nrpn_read(struct midictl* mc, uint_fast8_t chan, uint_fast16_t ctlr, uint_fast16_t dflt) {
    return read14(mc, midictl_class::NRPN, chan & 0xf, ctlr & 0x3fff, dflt);
}
