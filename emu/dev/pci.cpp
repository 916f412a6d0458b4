/*
 * Models PCI configuration space, interrupt routing, address decoding and the set-up a PC's
 * firmware performs. A function holds its 256 configuration bytes with masks that say what
 * software may change; a bus holds functions, and a bridge is a function that owns a further bus.
 * Configuration and BAR accesses enter at a bus and recurse through bridges, while interrupts and
 * map changes travel up to the root. Each bus builds its decode maps lazily, when the root's
 * generation number differs from the one it last built for. firmware_configure() goes through the
 * same configuration writes as a guest would.
 */
#include "dev/pci.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace emu {

namespace {

// Four bytes need their own case, since shifting a 32-bit one by 32 is undefined.
uint32_t all_ones(unsigned size) { return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

bool valid_access(unsigned reg, unsigned size) {
    // The size is checked first, so the remainder never divides by zero. Natural alignment keeps
    // an access inside one dword and inside the 256 bytes: 2 bytes at 254 pass, 2 bytes at 255 do
    // not.
    return (size == 1 || size == 2 || size == 4) && reg < 256 && reg % size == 0;
}

uint32_t round_pow2(uint32_t v, uint32_t min) {
    uint32_t p = min;
    while (p < v && p < 0x80000000u) p <<= 1;
    return p;
}

// `a` must be a power of two: 0x1234 aligned to 0x1000 gives 0x2000. The sum is taken in 64 bits
// so that it cannot wrap.
uint32_t align_up(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) & ~static_cast<uint64_t>(a - 1)); }

// Pin of a device behind a bridge as seen at the bridge's own pin, per the
// PCI-PCI bridge interrupt swizzle.
unsigned swizzle(unsigned dev, unsigned pin) { return ((pin - 1 + dev) & 3) + 1; }

}  // namespace

// ---------------------------------------------------------------------------
// PciFunction

PciFunction::PciFunction(const Ids& ids) {
    using namespace pcicfg;
    put16(kVendor, ids.vendor);
    put16(kDevice, ids.device);
    put16(kStatus, ids.status);
    cfg_[kRevision] = ids.revision;
    // The class code is stored low byte first, so 0x060400 lands as 00, 04, 06 after the revision.
    cfg_[kRevision + 1] = ids.class_code & 0xff;
    cfg_[kRevision + 2] = (ids.class_code >> 8) & 0xff;
    cfg_[kRevision + 3] = (ids.class_code >> 16) & 0xff;
    cfg_[kHeaderType] = ids.header_type;
    // Only 0 (no pin) to 4 are meaningful; anything else becomes no pin.
    cfg_[kIntPin] = ids.int_pin <= 4 ? ids.int_pin : 0;

    // Command: I/O, memory, master, write-and-invalidate, parity response,
    // SERR enable, interrupt disable.
    set_writable(kCommand, 2, 0x0557);
    // Error bits in the upper status byte are cleared by writing ones, which write_byte() handles
    // apart from the ordinary write mask.
    w1c_[kStatus + 1] = kStatusW1C >> 8;
    set_writable(kCacheLine, 1, 0xff);
    set_writable(kLatency, 1, 0xff);
    set_writable(kIntLine, 1, 0xff);

    if (header_type() == 1) {
        set_writable(kPrimaryBus, 4, 0xffffffff);
        // Only the upper four bits of base and limit can be written, which gives I/O windows their
        // 4 KB steps; the memory masks below give 1 MB steps in the same way.
        set_writable(kIoBase, 2, 0xf0f0);
        w1c_[kSecStatus + 1] = kStatusW1C >> 8;
        set_writable(kMemBase, 4, 0xfff0fff0);
        set_writable(kPrefBase, 4, 0xfff0fff0);
        set_writable(kBridgeControl, 2, 0x0fff);
        // Windows closed until the firmware opens them (base above limit).
        cfg_[kIoBase] = 0xf0;
        put16(kMemBase, 0xfff0);
        put16(kPrefBase, 0xfff0);
    } else {
        put16(kSubsysVendor, ids.subsys_vendor);
        put16(kSubsysId, ids.subsys_id);
    }
}

// Sizes are rounded up to a power of two, at least 4 bytes for I/O and 16 for memory, because
// write_bar() uses size - 1 as a mask. The closing write of 0 puts the type bits in place. An
// index beyond the header's BARs is ignored.
void PciFunction::define_bar(unsigned n, BarKind kind, uint32_t size) {
    if (n >= bar_count()) return;
    Bar& b = bars_[n];
    b.kind = kind;
    if (kind == BarKind::None) {
        b.size = 0;
        put32(pcicfg::kBar0 + 4 * n, 0);
        return;
    }
    b.size = round_pow2(size, kind == BarKind::Io ? 4 : 16);
    write_bar(n, 0);
}

uint32_t PciFunction::get32(unsigned r) const {
    return static_cast<uint32_t>(cfg_[r]) | static_cast<uint32_t>(cfg_[r + 1]) << 8 |
           static_cast<uint32_t>(cfg_[r + 2]) << 16 | static_cast<uint32_t>(cfg_[r + 3]) << 24;
}

void PciFunction::put16(unsigned r, uint16_t v) {
    cfg_[r] = v & 0xff;
    cfg_[r + 1] = v >> 8;
}

void PciFunction::put32(unsigned r, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) cfg_[r + i] = (v >> (8 * i)) & 0xff;
}

void PciFunction::set_writable(unsigned reg, unsigned size, uint32_t mask) {
    for (unsigned i = 0; i < size && reg + i < 256; ++i) wmask_[reg + i] = (mask >> (8 * i)) & 0xff;
}

// Returns 6 for a register that is not a BAR. The count depends on the header type, so a bridge's
// bus numbers are not mistaken for BARs.
unsigned PciFunction::bar_index(unsigned reg) const {
    if (reg < pcicfg::kBar0) return 6;
    unsigned n = (reg - pcicfg::kBar0) / 4;
    return n < bar_count() ? n : 6;
}

uint32_t PciFunction::bar_base(unsigned n) const {
    if (n >= 6 || bars_[n].kind == BarKind::None) return 0;
    uint32_t v = get32(pcicfg::kBar0 + 4 * n);
    return bars_[n].kind == BarKind::Io ? v & ~3u : v & ~0xfu;
}

// Address bits below the size stay zero, which is how software finds the size: all ones written to
// a 32-byte I/O BAR reads back as 0xffffffe1. The type bits are put back on each write.
void PciFunction::write_bar(unsigned n, uint32_t merged) {
    const Bar& b = bars_[n];
    uint32_t v = 0;
    switch (b.kind) {
    case BarKind::None: return;  // unimplemented: reads 0 whatever is written
    case BarKind::Io: v = (merged & ~(b.size - 1) & ~3u) | pcicfg::kBarIo; break;
    case BarKind::Mem32: v = merged & ~(b.size - 1) & ~0xfu; break;
    case BarKind::Mem32Prefetch: v = (merged & ~(b.size - 1) & ~0xfu) | pcicfg::kBarPrefetch; break;
    }
    put32(pcicfg::kBar0 + 4 * n, v);
}

// Read-only bits keep their value, writable ones take v, and then any write-one-to-clear bit that
// is set in v is cleared.
void PciFunction::write_byte(unsigned reg, uint8_t v) {
    cfg_[reg] = static_cast<uint8_t>((cfg_[reg] & ~wmask_[reg]) | (v & wmask_[reg]));
    cfg_[reg] &= static_cast<uint8_t>(~(v & w1c_[reg]));
}

uint32_t PciFunction::cfg_read(unsigned reg, unsigned size) {
    if (!valid_access(reg, size)) return all_ones(size);
    uint32_t v = 0;
    // A derived function can answer the whole access itself; its value is cut to the access size.
    if (cfg_read_hook(reg, size, v)) return v & all_ones(size);
    for (unsigned i = 0; i < size; ++i) v |= static_cast<uint32_t>(cfg_[reg + i]) << (8 * i);
    return v;
}

// The bytes are stored first, since both the interrupt pin and the address maps are then worked
// out from the new contents.
void PciFunction::cfg_write(unsigned reg, unsigned size, uint32_t v) {
    if (!valid_access(reg, size)) return;
    write_config(reg, size, v);
    update_pin();  // the command register may mask or unmask the pin
    // The command register, the BARs and a bridge's bus numbers and windows
    // decide what decodes where.
    const bool decode = (reg < pcicfg::kCommand + 2 && reg + size > pcicfg::kCommand) ||
                        (reg < pcicfg::kPrefBase + 4 && reg + size > pcicfg::kBar0);
    // A function not yet on a bus has no map to refresh; add() announces it when it is placed.
    if (decode && bus_) bus_->map_changed();
}

void PciFunction::write_config(unsigned reg, unsigned size, uint32_t v) {
    if (cfg_write_hook(reg, size, v)) return;
    unsigned n = bar_index(reg);
    if (n < 6) {
        // An aligned access lies within one BAR: merge the bytes written into
        // the current value, then apply the BAR's size and type bits.
        unsigned base = pcicfg::kBar0 + 4 * n;
        uint32_t merged = get32(base);
        for (unsigned i = 0; i < size; ++i) {
            // Position of the byte within the dword: a one-byte write to the BAR's second byte
            // shifts by 8 and leaves the other three as they were.
            unsigned sh = 8 * (reg + i - base);
            merged = (merged & ~(0xffu << sh)) | (((v >> (8 * i)) & 0xff) << sh);
        }
        write_bar(n, merged);
        return;
    }
    for (unsigned i = 0; i < size; ++i) write_byte(reg + i, (v >> (8 * i)) & 0xff);
}

// For the device's own use: it sets bits directly and bypasses the masks that bind configuration
// writes.
void PciFunction::set_status_bits(uint16_t bits) { put16(pcicfg::kStatus, status() | bits); }

// The status bit follows the device's request even while the command register's interrupt disable
// keeps the pin quiet.
void PciFunction::set_intx(bool level) {
    intx_ = level;
    if (level)
        cfg_[pcicfg::kStatus] |= pcicfg::kStatusInterrupt;
    else
        cfg_[pcicfg::kStatus] &= static_cast<uint8_t>(~pcicfg::kStatusInterrupt);
    update_pin();
}

void PciFunction::update_pin() {
    const unsigned pin = int_pin();
    const bool level = intx_ && !(command() & pcicfg::kCmdIntDisable) && bus_ && pin >= 1 && pin <= 4;
    // The bus counts assertions, so only changes may be passed on; reporting the same level twice
    // would upset the count. Without a bus the level is low, and a pending request waits for
    // add().
    if (level == pin_asserted_) return;
    pin_asserted_ = level;
    bus_->intx_changed(dev_, pin, level);
}

void PciFunction::reset() {
    // Brings back the command register as well, so the set_intx() below works with power-on
    // settings and lowers the pin if it was up.
    std::memcpy(cfg_, power_on_, sizeof cfg_);
    abort_ = false;
    set_intx(false);
    if (bus_) bus_->map_changed();
}

// Called by a device from within a BAR access. The flag lasts until bar_access() collects it right
// after that access.
void PciFunction::target_abort() {
    abort_ = true;
    set_status_bits(pcicfg::kStatusSignaledTargetAbort);
}

bool PciFunction::decodes_io(uint32_t port, unsigned& bar) const {
    if (!(command() & pcicfg::kCmdIo)) return false;
    for (unsigned n = 0; n < bar_count(); ++n) {
        if (bars_[n].kind != BarKind::Io) continue;
        uint32_t base = bar_base(n);
        // One unsigned comparison checks both ends: a port below the base wraps to a huge offset,
        // as 0x10 - 0x20 gives 0xfffffff0.
        if (port - base < bars_[n].size) {
            bar = n;
            return true;
        }
    }
    return false;
}

bool PciFunction::decodes_mem(uint32_t addr, unsigned& bar) const {
    if (!(command() & pcicfg::kCmdMemory)) return false;
    for (unsigned n = 0; n < bar_count(); ++n) {
        if (bars_[n].kind != BarKind::Mem32 && bars_[n].kind != BarKind::Mem32Prefetch) continue;
        uint32_t base = bar_base(n);
        if (addr - base < bars_[n].size) {
            bar = n;
            return true;
        }
    }
    return false;
}

// What a function without its own BAR handlers does: reads give all ones and writes are dropped.
uint32_t PciFunction::bar_read(unsigned, uint32_t, unsigned size) { return all_ones(size); }
void PciFunction::bar_write(unsigned, uint32_t, unsigned, uint32_t) {}

PciBus* PciFunction::secondary_bus() {
    PciBridge* b = as_bridge();
    return b ? &b->secondary() : nullptr;
}

// ---------------------------------------------------------------------------
// PciBridge

namespace {
// The header type has to be right before the base constructor runs, because that is where the
// bridge layout is chosen. Bit 7, the multi-function flag, is kept.
PciFunction::Ids bridge_ids(PciFunction::Ids ids) {
    ids.header_type = static_cast<uint8_t>((ids.header_type & 0x80) | 1);
    return ids;
}
}  // namespace

PciBridge::PciBridge(const Ids& ids) : PciFunction(bridge_ids(ids)) {}

// One 16-bit read holds the base in its low byte and the limit in its high byte: 0x3020 forwards
// 0x2000 to 0x3fff. A base above the limit matches nothing.
bool PciBridge::forwards_io(uint32_t port) const {
    uint32_t base = static_cast<uint32_t>(get16(pcicfg::kIoBase) & 0xf0) << 8;
    uint32_t limit = (static_cast<uint32_t>(get16(pcicfg::kIoBase) & 0xf000)) | 0xfff;
    return port >= base && port <= limit;
}

bool PciBridge::forwards_mem(uint32_t addr) const {
    for (unsigned r : {pcicfg::kMemBase, pcicfg::kPrefBase}) {
        uint32_t base = static_cast<uint32_t>(get16(r) & 0xfff0) << 16;
        // The limit names the last 1 MB block included: base 0xe000 with limit 0xe010 covers
        // 0xe0000000 to 0xe01fffff.
        uint32_t limit = (static_cast<uint32_t>(get16(r + 2) & 0xfff0) << 16) | 0xfffff;
        if (addr >= base && addr <= limit) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// PciBus

bool PciBus::add(unsigned dev, unsigned fn, PciFunction* f) {
    // A slot takes one function and a function sits in one slot; a second placement of either is
    // refused before anything changes.
    if (dev >= kDevices || fn >= kFunctions || !f || fn_[dev][fn] || f->bus_) return false;
    fn_[dev][fn] = f;
    f->bus_ = this;
    f->dev_ = dev;
    // Tie the bus behind a bridge to this one, so that its interrupts and map changes can climb to
    // the root.
    if (PciBus* sec = f->secondary_bus()) {
        sec->parent_ = this;
        sec->parent_bridge_ = f;
        sec->parent_dev_ = dev;
    }
    // What reset() returns to, the interrupt request aside.
    std::memcpy(f->power_on_, f->cfg_, sizeof f->power_on_);
    f->power_on_[pcicfg::kStatus] &= static_cast<uint8_t>(~pcicfg::kStatusInterrupt);
    // A function that asserted its pin before it was placed is counted now.
    f->update_pin();
    map_changed();
    return true;
}

PciFunction* PciBus::function(unsigned dev, unsigned fn) const {
    return dev < kDevices && fn < kFunctions ? fn_[dev][fn] : nullptr;
}

// A bus behind a bridge takes its number from the bridge's secondary bus register, so it follows
// whatever software programs there. The root bus is 0.
unsigned PciBus::own_number() const {
    return parent_bridge_ ? (parent_bridge_->get32(pcicfg::kPrimaryBus) >> 8) & 0xff : 0;
}

PciFunction* PciBus::bridge_for(unsigned bus) const {
    for (unsigned d = 0; d < kDevices; ++d)
        for (unsigned f = 0; f < kFunctions; ++f) {
            PciFunction* p = fn_[d][f];
            if (!p || !p->secondary_bus()) continue;
            uint32_t nums = p->get32(pcicfg::kPrimaryBus);
            unsigned sec = (nums >> 8) & 0xff, sub = (nums >> 16) & 0xff;
            // A secondary number of 0 marks a bridge not yet numbered, which forwards nothing.
            // Otherwise it claims every bus from its secondary to its subordinate, both included.
            if (sec != 0 && bus >= sec && bus <= sub) return p;
        }
    return nullptr;
}

bool PciBus::present(unsigned bus, unsigned dev, unsigned fn) const {
    if (dev >= kDevices || fn >= kFunctions) return false;
    if (bus == own_number()) return fn_[dev][fn] != nullptr;
    PciFunction* b = bridge_for(bus);
    return b && b->secondary_bus()->present(bus, dev, fn);
}

uint32_t PciBus::config_read(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned size) {
    if (!valid_access(reg, size) || dev >= kDevices || fn >= kFunctions) return all_ones(size);
    // Answer here if the number is this bus's own, otherwise hand the same address to the bridge
    // whose range holds it. An empty slot or an unclaimed bus reads as all ones.
    if (bus == own_number()) {
        PciFunction* f = fn_[dev][fn];
        return f ? f->cfg_read(reg, size) : all_ones(size);
    }
    PciFunction* b = bridge_for(bus);
    return b ? b->secondary_bus()->config_read(bus, dev, fn, reg, size) : all_ones(size);
}

void PciBus::config_write(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned size, uint32_t v) {
    if (!valid_access(reg, size) || dev >= kDevices || fn >= kFunctions) return;
    if (bus == own_number()) {
        if (PciFunction* f = fn_[dev][fn]) f->cfg_write(reg, size, v);
        return;
    }
    if (PciFunction* b = bridge_for(bus)) b->secondary_bus()->config_write(bus, dev, fn, reg, size, v);
}

unsigned PciBus::int_line_for(unsigned dev, unsigned pin) {
    if (pin < 1 || pin > 4) return 0xff;
    return ((dev + pin - 1) & 3) + 1;
}

unsigned PciBus::line_source(unsigned line) {
    static constexpr unsigned kSources[4] = {18, 8, 9, 11};
    return line >= 1 && line <= 4 ? kSources[line - 1] : 0;
}

void PciBus::set_interrupt_sink(void (*fn)(void*, unsigned, bool), void* ctx) {
    sink_ = fn;
    sink_ctx_ = ctx;
    // Report all four lines at once, so a sink connected late starts from the current levels.
    if (sink_)
        for (unsigned l = 1; l <= 4; ++l) sink_(sink_ctx_, l, asserted_[l - 1] != 0);
}

void PciBus::intx_changed(unsigned dev, unsigned pin, bool level) {
    if (parent_) {
        // Only the root counts. Each bridge on the way turns the pin by the device number: pin 1
        // of device 2 arrives as pin 3 of the bridge.
        parent_->intx_changed(parent_dev_, swizzle(dev, pin), level);
        return;
    }
    // Lines are shared, so this counts the pins holding each one. With two devices asserting, the
    // sink hears the first rise and the last fall, and nothing between.
    unsigned& n = asserted_[int_line_for(dev, pin) - 1];
    bool was = n != 0;
    if (level)
        ++n;
    else if (n > 0)
        --n;
    if ((n != 0) != was && sink_) sink_(sink_ctx_, int_line_for(dev, pin), n != 0);
}

PciBus& PciBus::root() {
    PciBus* b = this;
    while (b->parent_) b = b->parent_;
    return *b;
}

void PciBus::map_changed() {
    PciBus& r = root();
    // Every bus compares against the root's number, so one step here makes all maps in the tree
    // stale without visiting them.
    ++r.generation_;
    if (r.map_fn_) r.map_fn_(r.map_ctx_);
}

void PciBus::set_map_listener(void (*fn)(void*), void* ctx) {
    map_fn_ = fn;
    map_ctx_ = ctx;
}

void PciBus::reset() {
    for (auto& row : fn_)
        for (PciFunction* f : row) {
            if (!f) continue;
            f->reset();
            // The bus behind is reset through its functions one by one, so each pin still asserted
            // is taken off the root's counts.
            if (PciBus* sec = f->secondary_bus()) sec->reset();
        }
    map_changed();
}

namespace {

// Adds the parts of [first, end) that no earlier (higher-priority) range
// covers; `map` stays sorted and free of overlaps.
template <class D>
void add_range(std::vector<D>& map, D d) {
    if (d.end <= d.first) return;
    std::vector<D> pieces;
    // Kept in 64 bits because a range may end at 4 GB, which does not fit in 32. Adding 0x80-0x280
    // to a map that holds 0x100-0x200 yields two pieces, 0x80-0x100 and 0x200-0x280.
    uint64_t cur = d.first;
    for (const D& e : map) {
        if (e.end <= cur) continue;
        if (e.first >= d.end) break;
        if (e.first > cur) {
            D p = d;
            p.first = static_cast<uint32_t>(cur);
            p.end = e.first;
            pieces.push_back(p);
        }
        cur = std::max<uint64_t>(cur, e.end);
    }
    if (cur < d.end) {
        D p = d;
        p.first = static_cast<uint32_t>(cur);
        pieces.push_back(p);
    }
    // The pieces go in after the walk, as inserting during it would invalidate the iteration.
    map.insert(map.end(), pieces.begin(), pieces.end());
    std::sort(map.begin(), map.end(), [](const D& a, const D& b) { return a.first < b.first; });
}

}  // namespace

// Visits functions in device and function order, and add_range() favours what is already there, so
// where ranges overlap the lower-numbered function wins, and within a function the lower BAR.
void PciBus::rebuild_maps() {
    mem_map_.clear();
    io_map_.clear();
    for (auto& row : fn_)
        for (PciFunction* f : row) {
            if (!f) continue;
            const uint16_t cmd = f->command();
            for (unsigned n = 0; n < f->bar_count(); ++n) {
                const PciFunction::BarKind k = f->bar_kind(n);
                if (k == PciFunction::BarKind::None) continue;
                const bool io = k == PciFunction::BarKind::Io;
                if (!(cmd & (io ? pcicfg::kCmdIo : pcicfg::kCmdMemory))) continue;
                const Decode d{f->bar_base(n), uint64_t(f->bar_base(n)) + f->bar_size(n), f, static_cast<int>(n)};
                add_range(io ? io_map_ : mem_map_, d);
            }
            if (!f->secondary_bus()) continue;
            if (cmd & pcicfg::kCmdIo) {
                const uint32_t base = static_cast<uint32_t>(f->get16(pcicfg::kIoBase) & 0xf0) << 8;
                const uint32_t limit = static_cast<uint32_t>(f->get16(pcicfg::kIoBase) & 0xf000) | 0xfff;
                // The bar value -1 marks a range to be forwarded to the bus behind. A closed
                // window (base 0xf000, limit 0x0fff) ends before it starts, and add_range()
                // discards it.
                add_range(io_map_, Decode{base, uint64_t(limit) + 1, f, -1});
            }
            if (cmd & pcicfg::kCmdMemory)
                for (unsigned r : {pcicfg::kMemBase, pcicfg::kPrefBase}) {
                    const uint32_t base = static_cast<uint32_t>(f->get16(r) & 0xfff0) << 16;
                    const uint32_t limit = (static_cast<uint32_t>(f->get16(r + 2) & 0xfff0) << 16) | 0xfffff;
                    add_range(mem_map_, Decode{base, uint64_t(limit) + 1, f, -1});
                }
        }
}

const PciBus::Decode* PciBus::lookup(bool io, uint32_t addr) {
    const uint64_t gen = root().generation_;
    // Rebuild only on the first lookup after a change, so a run of configuration writes costs one
    // rebuild. The returned pointer is good only until the next rebuild.
    if (built_ != gen) {
        rebuild_maps();
        built_ = gen;
    }
    const std::vector<Decode>& map = io ? io_map_ : mem_map_;
    // Finds the first range that starts beyond addr. As ranges never overlap, the one before it is
    // the only candidate, and its end decides.
    auto it = std::upper_bound(map.begin(), map.end(), addr, [](uint32_t a, const Decode& d) { return a < d.first; });
    if (it == map.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

// A BAR access in either space: the decode, the function's answer, and a
// target abort turned into all ones for a read.
PciResult PciBus::bar_access(bool io, uint32_t addr, unsigned size, uint32_t& v, bool write) {
    const Decode* d = lookup(io, addr);
    if (!d) return PciResult::MasterAbort;
    if (d->bar < 0) {
        PciBus* sec = d->f->secondary_bus();
        // The bus behind the bridge decodes the address again with its own maps, so a window with
        // nothing at that address still ends in a master abort.
        return io ? sec->io_access(static_cast<uint16_t>(addr), size, v, write) : sec->mem_access(addr, size, v, write);
    }
    const unsigned bar = static_cast<unsigned>(d->bar);
    const uint32_t off = addr - d->f->bar_base(bar);
    if (write)
        d->f->bar_write(bar, off, size, v);
    else
        v = d->f->bar_read(bar, off, size);
    // Must follow the access at once, as it also clears the flag that would otherwise be charged
    // to the next one.
    if (!d->f->take_abort()) return PciResult::Ok;
    if (!write) v = all_ones(size);
    return PciResult::TargetAbort;
}

PciResult PciBus::mem_access(uint32_t addr, unsigned size, uint32_t& v, bool write) {
    return bar_access(false, addr, size, v, write);
}

PciResult PciBus::io_access(uint16_t port, unsigned size, uint32_t& v, bool write) {
    return bar_access(true, port, size, v, write);
}

// Gives a direct pointer to a page of a BAR backed by host memory. One range must cover the full 4
// KB; on null the caller has to use mem_access(). Behind a bridge the next bus applies the same
// test.
uint8_t* PciBus::mem_host_page(uint32_t addr) {
    const uint32_t page = addr & ~0xfffu;
    const Decode* d = lookup(false, page);
    if (!d || d->first > page || d->end < uint64_t(page) + 0x1000) return nullptr;
    if (d->bar < 0) return d->f->secondary_bus()->mem_host_page(addr);
    const unsigned bar = static_cast<unsigned>(d->bar);
    if (d->f->bar_size(bar) < 0x1000) return nullptr;
    uint8_t* base = d->f->bar_host_ptr(bar);
    return base ? base + (page - d->f->bar_base(bar)) : nullptr;
}

// ---------------------------------------------------------------------------
// Firmware configuration

namespace {

enum Space { kIo, kMem, kPref, kSpaces };

// Granularity of a bridge's forwarding window per space.
constexpr uint32_t kWindowGrain[kSpaces] = {0x1000, 0x100000, 0x100000};

// One block of address space to place: a BAR, or a bridge's window that already includes
// everything behind it.
struct Item {
    PciFunction* f;
    int bar;  // -1: the bridge's window for the space
    uint32_t size;
    uint32_t align;
};

Space space_of(PciFunction::BarKind k) {
    switch (k) {
    case PciFunction::BarKind::Io: return kIo;
    case PciFunction::BarKind::Mem32Prefetch: return kPref;
    default: return kMem;
    }
}

// Requirements of a bus in one space: its functions' BARs plus, for each
// bridge, a window holding the bus behind it; largest alignment first, so
// that packing from an aligned start leaves no gaps.
std::vector<Item> collect(const PciBus& bus, Space sp);

// Bytes a bus needs from an origin aligned to its largest alignment, and
// that alignment.
void need(const PciBus& bus, Space sp, uint32_t& size, uint32_t& align) {
    // Plays through the packing that assign() does, from 0 instead of a real base. collect() and
    // need() call each other, one level deeper for each bridge.
    uint64_t cursor = 0;
    align = 1;
    for (const Item& it : collect(bus, sp)) {
        cursor = align_up(cursor, it.align) + static_cast<uint64_t>(it.size);
        align = std::max(align, it.align);
        if (cursor > 0xffffffffull) cursor = 0xffffffffull;
    }
    size = static_cast<uint32_t>(cursor);
}

std::vector<Item> collect(const PciBus& bus, Space sp) {
    std::vector<Item> items;
    for (unsigned d = 0; d < PciBus::kDevices; ++d)
        for (unsigned fn = 0; fn < PciBus::kFunctions; ++fn) {
            PciFunction* f = bus.function(d, fn);
            if (!f) continue;
            for (unsigned n = 0; n < f->bar_count(); ++n)
                if (f->bar_kind(n) != PciFunction::BarKind::None && space_of(f->bar_kind(n)) == sp)
                    items.push_back({f, static_cast<int>(n), f->bar_size(n), f->bar_size(n)});
            if (PciBus* sec = f->secondary_bus()) {
                uint32_t size, align;
                need(*sec, sp, size, align);
                // Nothing behind the bridge in this space: no item, and the window stays closed.
                if (size == 0) continue;
                uint32_t g = kWindowGrain[sp];
                // Windows open in whole grains, so 0x20 bytes of I/O behind a bridge take up
                // 0x1000.
                uint64_t rounded = (static_cast<uint64_t>(size) + g - 1) & ~static_cast<uint64_t>(g - 1);
                items.push_back({f, -1, static_cast<uint32_t>(std::min<uint64_t>(rounded, 0xfff00000u)),
                                 std::max(align, g)});
            }
        }
    // The stable sort keeps device order among equal alignments, so the layout is the same on each
    // run.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.align > b.align; });
    return items;
}

void open_window(PciFunction& br, Space sp, uint32_t base, uint32_t end) {
    // The limit register is inclusive while `end` is not. For 0x2000 to 0x3000 the last address is
    // 0x2fff, and both I/O registers get 0x20; using `end` itself would open another 4 KB.
    uint32_t last = end - 1;
    switch (sp) {
    case kIo:
        br.cfg_write(pcicfg::kIoBase, 1, (base >> 8) & 0xf0);
        br.cfg_write(pcicfg::kIoLimit, 1, (last >> 8) & 0xf0);
        break;
    case kMem:
        br.cfg_write(pcicfg::kMemBase, 2, (base >> 16) & 0xfff0);
        br.cfg_write(pcicfg::kMemLimit, 2, (last >> 16) & 0xfff0);
        break;
    case kPref:
        br.cfg_write(pcicfg::kPrefBase, 2, (base >> 16) & 0xfff0);
        br.cfg_write(pcicfg::kPrefLimit, 2, (last >> 16) & 0xfff0);
        break;
    default: break;
    }
}

void close_windows(PciFunction& br) {
    // Base and limit go in one write with the base in the low half, leaving base above limit.
    br.cfg_write(pcicfg::kIoBase, 2, 0x00f0);
    br.cfg_write(pcicfg::kMemBase, 4, 0x0000fff0);
    br.cfg_write(pcicfg::kPrefBase, 4, 0x0000fff0);
}

// Places the bus's requirements in [base, end); returns the first free
// address.  Whatever does not fit is left unassigned (a BAR at 0 decodes
// nothing; a bridge window stays closed).
uint32_t assign(PciBus& bus, Space sp, uint32_t base, uint32_t end) {
    uint64_t cursor = base;
    for (const Item& it : collect(bus, sp)) {
        uint64_t at = align_up(cursor, it.align);
        // The cursor does not move for an item that is too big, so a smaller one later in the list
        // can still take the room.
        if (at + it.size > end || it.size == 0) continue;
        if (it.bar >= 0) {
            it.f->cfg_write(pcicfg::kBar0 + 4 * it.bar, 4, static_cast<uint32_t>(at));
        } else {
            open_window(*it.f, sp, static_cast<uint32_t>(at), static_cast<uint32_t>(at + it.size));
            // The window was sized by need() from the same list in the same order, so placing the
            // bus behind it repeats that packing from the real base.
            assign(*it.f->secondary_bus(), sp, static_cast<uint32_t>(at), static_cast<uint32_t>(at + it.size));
        }
        cursor = at + it.size;
    }
    return static_cast<uint32_t>(cursor);
}

}  // namespace

// Numbers buses depth first. `next` is shared by the whole walk, so a bridge's range covers
// exactly the buses handed out behind it. With one bridge behind another, the outer gets 1 to 2
// and the inner 2 to 2.
void PciBus::number_buses(unsigned bus, unsigned& next) {
    for (unsigned d = 0; d < kDevices; ++d)
        for (unsigned fn = 0; fn < kFunctions; ++fn) {
            PciFunction* f = fn_[d][fn];
            if (!f || !f->secondary_bus()) continue;
            close_windows(*f);
            const PciBridge* br = f->as_bridge();
            if (br && br->points_back()) {
                // Secondary and subordinate both name the bus the bridge sits on, and no new
                // number is used up.
                f->cfg_write(pcicfg::kPrimaryBus, 4, bus | bus << 8 | bus << 16 | 0x20u << 24);
                continue;
            }
            if (next > 255 || (br && br->left_unnumbered())) {
                f->cfg_write(pcicfg::kPrimaryBus, 4, bus);  // no number left: nothing behind it is reachable
                continue;
            }
            unsigned sec = next++;
            // The subordinate number is unknown until the walk behind this bridge returns, so the
            // range stays open to 0xff and is narrowed to the last number used.
            f->cfg_write(pcicfg::kPrimaryBus, 4, bus | sec << 8 | 0xffu << 16 | 0x20u << 24);
            f->secondary_bus()->number_buses(sec, next);
            f->cfg_write(pcicfg::kSubordinateBus, 1, next - 1);
        }
}

// Runs after placement, because a command register may only enable spaces whose BARs got an
// address. chain[0..depth) holds the device number of each bridge on the path down, starting at
// the top bus.
void PciBus::finish(unsigned chain[], unsigned depth) {
    for (unsigned d = 0; d < kDevices; ++d)
        for (unsigned fn = 0; fn < kFunctions; ++fn) {
            PciFunction* f = fn_[d][fn];
            if (!f) continue;
            uint16_t cmd = f->command();
            bool any = false;
            uint16_t unplaced = 0;
            for (unsigned n = 0; n < f->bar_count(); ++n) {
                if (f->bar_kind(n) == PciFunction::BarKind::None) continue;
                const uint16_t space = f->bar_kind(n) == PciFunction::BarKind::Io ? pcicfg::kCmdIo : pcicfg::kCmdMemory;
                // Base 0 is taken as not placed. One such BAR keeps its whole space off, even if
                // another BAR of the function did get an address there.
                if (f->bar_base(n) == 0) {
                    unplaced |= space;
                    continue;
                }
                any = true;
                cmd |= space;
            }
            // A BAR that did not fit stays at 0, where it would decode once
            // its space is on: leave that space off.
            cmd &= static_cast<uint16_t>(~unplaced);
            if (any) cmd |= pcicfg::kCmdMaster;
            // Bridges (host, ISA, PCI-PCI) forward both spaces and master
            // on behalf of what is behind them.
            if ((f->class_code() >> 16) == 0x06 || f->secondary_bus())
                cmd |= pcicfg::kCmdIo | pcicfg::kCmdMemory | pcicfg::kCmdMaster;
            // The function has the last word on the command value through firmware_command().
            f->cfg_write(pcicfg::kCommand, 2, f->firmware_command(cmd));
            f->cfg_write(pcicfg::kCacheLine, 1, 8);  // 32-byte lines, in words
            f->cfg_write(pcicfg::kLatency, 1, 0x20);

            unsigned pin = f->int_pin();
            if (pin >= 1 && pin <= 4) {
                // Swizzle up through every bridge to the bus 0 device.
                unsigned p = pin, dev = d;
                for (unsigned i = depth; i-- > 0;) {
                    p = swizzle(dev, p);
                    dev = chain[i];
                }
                f->cfg_write(pcicfg::kIntLine, 1, int_line_for(dev, p));
            }
            if (PciBus* sec = f->secondary_bus()) {
                // Keeps the index inside the 256 entries that firmware_configure() provides.
                if (depth < 255) {
                    chain[depth] = d;
                    sec->finish(chain, depth + 1);
                }
            }
        }
}

// The order matters: buses are numbered first, which also closes all bridge windows; then
// addresses are placed and windows opened; then finish() turns decoding on.
void PciBus::firmware_configure() {
    unsigned next = own_number() + 1;
    number_buses(own_number(), next);
    uint32_t io_base = kIoBase, mem_base = kMemBase;
    assign(*this, kIo, io_base, kIoEnd);
    uint32_t mem_end = assign(*this, kMem, mem_base, kMemEnd);
    // Prefetchable memory begins where ordinary memory stopped, so the two share one region and
    // cannot overlap.
    assign(*this, kPref, mem_end, kMemEnd);
    unsigned chain[256];
    finish(chain, 0);
}

}  // namespace emu
