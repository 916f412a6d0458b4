// PCI configuration space and the buses of the board.  A PciFunction holds
// the 256-byte configuration space of one function with the standard header
// semantics (read-only identification, BAR sizing, write-one-to-clear
// status); a PciBus routes configuration cycles by bus/device/function and
// memory or I/O accesses by the BARs its functions decode, and forwards both
// through PCI-PCI bridges to the buses behind them.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// Standard configuration header offsets and bits.
namespace pcicfg {
constexpr unsigned kVendor = 0x00;
constexpr unsigned kDevice = 0x02;
constexpr unsigned kCommand = 0x04;
constexpr unsigned kStatus = 0x06;
constexpr unsigned kRevision = 0x08;  // class code in bits 31-8 of this word
constexpr unsigned kCacheLine = 0x0c;
constexpr unsigned kLatency = 0x0d;
constexpr unsigned kHeaderType = 0x0e;
constexpr unsigned kBar0 = 0x10;
constexpr unsigned kCapPtr = 0x34;
constexpr unsigned kIntLine = 0x3c;
constexpr unsigned kIntPin = 0x3d;
// Type 0 (device) header.
constexpr unsigned kSubsysVendor = 0x2c;
constexpr unsigned kSubsysId = 0x2e;
constexpr unsigned kRom = 0x30;
// Type 1 (PCI-PCI bridge) header.
constexpr unsigned kPrimaryBus = 0x18;
constexpr unsigned kSecondaryBus = 0x19;
constexpr unsigned kSubordinateBus = 0x1a;
constexpr unsigned kSecLatency = 0x1b;
constexpr unsigned kIoBase = 0x1c;
constexpr unsigned kIoLimit = 0x1d;
constexpr unsigned kSecStatus = 0x1e;
constexpr unsigned kMemBase = 0x20;
constexpr unsigned kMemLimit = 0x22;
constexpr unsigned kPrefBase = 0x24;
constexpr unsigned kPrefLimit = 0x26;
constexpr unsigned kBridgeRom = 0x38;
constexpr unsigned kBridgeControl = 0x3e;

constexpr uint16_t kCmdIo = 0x0001;
constexpr uint16_t kCmdMemory = 0x0002;
constexpr uint16_t kCmdMaster = 0x0004;
constexpr uint16_t kCmdIntDisable = 0x0400;
constexpr uint16_t kStatusInterrupt = 0x0008;  // the function's INTx request, read-only
constexpr uint16_t kStatusSignaledTargetAbort = 0x0800;
// Status bits software clears by writing ones.
constexpr uint16_t kStatusW1C = 0xf900;
constexpr uint16_t kStatusMasterAbort = 0x2000;

constexpr uint32_t kBarIo = 0x1;
constexpr uint32_t kBarPrefetch = 0x8;

constexpr uint32_t kNoDevice = 0xffffffff;
}  // namespace pcicfg

class PciBus;
class PciBridge;

// How a memory or I/O transaction on PCI ended.
enum class PciResult : uint8_t {
    Ok,
    MasterAbort,  // nobody claimed it
    TargetAbort,  // the claiming function refused it
};

// One function's configuration space.  Devices with registers of their own
// derive from it and override the cfg_*_hook and bar_* functions.
class PciFunction {
public:
    enum class BarKind : uint8_t { None, Io, Mem32, Mem32Prefetch };

    struct Ids {
        uint16_t vendor = 0xffff;
        uint16_t device = 0xffff;
        uint8_t revision = 0;
        uint32_t class_code = 0;  // 24 bits: class, subclass, programming interface
        uint8_t header_type = 0;  // 0 device, 1 PCI-PCI bridge; bit 7 multi-function
        uint16_t subsys_vendor = 0;
        uint16_t subsys_id = 0;
        uint8_t int_pin = 0;  // 0 none, 1..4 INTA..INTD
        uint16_t status = 0x0200;  // read-only status bits (medium DEVSEL timing)
    };

    explicit PciFunction(const Ids& ids);
    virtual ~PciFunction() = default;

    // The PCI reset: configuration space back to what it held when the
    // function was placed on a bus, INTx released.  Devices with registers
    // of their own override it and call this one.
    virtual void reset();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    // Declares BAR n (0..5; 0..1 on a bridge) decoding `size` bytes: a power
    // of two, at least 4 for I/O and 16 for memory (smaller sizes are raised).
    void define_bar(unsigned n, BarKind kind, uint32_t size);

    // Configuration access.  `reg` is aligned to `size` (1, 2 or 4).
    uint32_t cfg_read(unsigned reg, unsigned size);
    void cfg_write(unsigned reg, unsigned size, uint32_t v);

    uint16_t vendor() const { return get16(pcicfg::kVendor); }
    uint16_t device_id() const { return get16(pcicfg::kDevice); }
    uint16_t command() const { return get16(pcicfg::kCommand); }
    uint16_t status() const { return get16(pcicfg::kStatus); }
    uint32_t class_code() const { return get32(pcicfg::kRevision) >> 8; }
    uint8_t header_type() const { return cfg_[pcicfg::kHeaderType] & 0x7f; }
    bool multi_function() const { return (cfg_[pcicfg::kHeaderType] & 0x80) != 0; }
    uint8_t int_pin() const { return cfg_[pcicfg::kIntPin]; }
    uint8_t int_line() const { return cfg_[pcicfg::kIntLine]; }
    unsigned bar_count() const { return header_type() == 1 ? 2 : 6; }
    BarKind bar_kind(unsigned n) const { return n < 6 ? bars_[n].kind : BarKind::None; }
    uint32_t bar_size(unsigned n) const { return n < 6 ? bars_[n].size : 0; }
    // Address the BAR holds, flag bits masked off.
    uint32_t bar_base(unsigned n) const;

    // Device side: status bits the function sets itself (master abort it saw,
    // parity error it detected...).  They read back until software clears them.
    void set_status_bits(uint16_t bits);

    // The function's interrupt request.  It shows in status bit 3 whatever
    // the command register says; the INTx pin carries it to the bus (and the
    // board's routing) unless command bit 10 disables it.  No pin effect
    // before the function is on a bus or when it has no pin.
    void set_intx(bool level);
    bool intx() const { return intx_; }
    // What the pin drives now.
    bool intx_pin_asserted() const { return pin_asserted_; }

    // Called from bar_read/bar_write: this access is refused.  Sets the
    // signalled-target-abort status bit; the master sees a target abort.
    void target_abort();

    // For memory-like BARs (frame buffers, RAM windows): host storage of
    // the whole BAR, which the CPU may then access directly, without
    // bar_read/bar_write.  Only used for BARs of at least 4 KiB.
    virtual uint8_t* bar_host_ptr(unsigned bar) { return nullptr; }

    // Whether an enabled BAR decodes the address (a base of 0 included: the
    // firmware keeps the space disabled when it could not place a BAR);
    // `bar` receives its number.
    bool decodes_io(uint32_t port, unsigned& bar) const;
    bool decodes_mem(uint32_t addr, unsigned& bar) const;

    // Accesses to a decoded BAR, `off` relative to its base.  The plain
    // function has nothing behind its BARs: reads float, writes are dropped.
    virtual uint32_t bar_read(unsigned bar, uint32_t off, unsigned size);
    virtual void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v);

    // The command register the firmware leaves, given the one it worked
    // out from the BARs it placed.  A display adapter's firmware also turns
    // on the legacy ranges it decodes without BARs.
    virtual uint16_t firmware_command(uint16_t computed) const { return computed; }

    // Non-null for a PCI-PCI bridge.
    virtual PciBridge* as_bridge() { return nullptr; }
    PciBus* secondary_bus();

protected:
    // Device-specific registers (0x40 up, or anything the device wants to
    // own).  Return true when handled; otherwise the backing store serves
    // the access with the writable mask set by set_writable().
    virtual bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) { return false; }
    virtual bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) { return false; }

    uint16_t get16(unsigned r) const { return static_cast<uint16_t>(cfg_[r] | cfg_[r + 1] << 8); }
    uint32_t get32(unsigned r) const;
    void put8(unsigned r, uint8_t v) { cfg_[r] = v; }
    void put16(unsigned r, uint16_t v);
    void put32(unsigned r, uint32_t v);
    // Bits of [reg, reg + size) that software may write.
    void set_writable(unsigned reg, unsigned size, uint32_t mask);

private:
    friend class PciBus;
    void write_byte(unsigned reg, uint8_t v);
    void write_config(unsigned reg, unsigned size, uint32_t v);
    void update_pin();
    bool take_abort() {
        const bool a = abort_;
        abort_ = false;
        return a;
    }
    void write_bar(unsigned n, uint32_t merged);
    unsigned bar_index(unsigned reg) const;  // 6 when reg is not in a BAR

    struct Bar {
        BarKind kind = BarKind::None;
        uint32_t size = 0;
    };
    uint8_t cfg_[256] = {};
    uint8_t wmask_[256] = {};
    uint8_t w1c_[256] = {};
    Bar bars_[6];
    uint8_t power_on_[256] = {};
    bool intx_ = false;
    bool pin_asserted_ = false;
    bool abort_ = false;
    PciBus* bus_ = nullptr;
    unsigned dev_ = 0;
};

// An Ethernet controller on INTA.  `subsys` holds the subsystem vendor in
// its low half and the subsystem id in its high half, as --nic takes it.
inline PciFunction::Ids pci_nic_ids(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t subsys = 0) {
    PciFunction::Ids ids;
    ids.vendor = vendor;
    ids.device = device;
    ids.revision = revision;
    ids.class_code = 0x020000;
    ids.subsys_vendor = static_cast<uint16_t>(subsys);
    ids.subsys_id = static_cast<uint16_t>(subsys >> 16);
    ids.int_pin = 1;
    return ids;
}

// A PCI bus: bus 0 behind the host bridge, or the secondary bus of a
// PciBridge.  Bus numbers follow the bridges' configuration registers, as
// the firmware (or the guest) programmed them.
class PciBus {
public:
    static constexpr unsigned kDevices = 32;
    static constexpr unsigned kFunctions = 8;

    // Where the firmware places BARs.  Memory between kMemBase and kMemEnd
    // (PCI bus addresses; the host bridge's memory window reaches PCI
    // 0..0x7fffffff, and the first MiB is ISA memory, 0x20000000 up is where
    // the host bridge's SDRAM window sits); I/O from kIoBase up to 0xffff,
    // leaving the ISA range below it alone.
    static constexpr uint32_t kMemBase = 0x40000000;
    static constexpr uint32_t kMemEnd = 0x80000000;
    static constexpr uint32_t kIoBase = 0x1000;
    static constexpr uint32_t kIoEnd = 0x10000;

    PciBus() = default;
    PciBus(const PciBus&) = delete;
    PciBus& operator=(const PciBus&) = delete;

    // Places a function (replacing nothing: an occupied slot or a number out
    // of range is ignored and returns false).
    bool add(unsigned dev, unsigned fn, PciFunction* f);
    PciFunction* function(unsigned dev, unsigned fn) const;

    // Configuration cycle; absent → all ones.  `size` 1/2/4, `reg` offset in
    // the 256-byte space, aligned to size.  `bus` is the absolute bus number:
    // this bus's own number for a type 0 cycle here, or one that a bridge on
    // this bus forwards.
    uint32_t config_read(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned size);
    void config_write(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned size, uint32_t v);
    // Whether a function answers that cycle (anything else master-aborts).
    bool present(unsigned bus, unsigned dev, unsigned fn) const;

    // The loader's firmware duty: numbers the buses behind bridges, assigns
    // BARs and bridge windows inside the windows above (natural alignment,
    // no overlaps, prefetchable memory grouped after the rest), sets the
    // command bits (I/O, memory, bus master), cache line size and interrupt
    // line of every function.  Called once before the kernel is entered.
    void firmware_configure();

    // Board interrupt routing.  Bus 0 has four interrupt lines, numbered 1..4
    // as the interrupt line register (0x3c) names them; pin INTx (1..4) of
    // device d on bus 0 drives line ((d + pin - 1) mod 4) + 1.  Behind a
    // bridge the pin is first swizzled by the bridge's device number, as the
    // PCI-PCI bridge rules say.  0xff when pin is 0.
    static unsigned int_line_for(unsigned dev, unsigned pin);
    // Host bridge interrupt source of a bus 0 line: 1→18, 2→8, 3→9, 4→11.
    static unsigned line_source(unsigned line);

    // Called with (line 1..4, level) whenever the wired-OR level of a bus 0
    // line changes.  The host bridge installs itself here.
    void set_interrupt_sink(void (*fn)(void* ctx, unsigned line, bool level), void* ctx);
    bool line_level(unsigned line) const { return line >= 1 && line <= 4 && asserted_[line - 1] != 0; }

    // Routes accesses that hit a function's BARs or a bridge's window,
    // through decode maps rebuilt after configuration writes.  Where
    // decoders overlap (a misprogrammed guest) the lower slot wins.
    PciResult mem_access(uint32_t pci_addr, unsigned size, uint32_t& v, bool write);
    PciResult io_access(uint16_t port, unsigned size, uint32_t& v, bool write);
    // The same, true when a function claimed the access.
    bool mem_read(uint32_t pci_addr, unsigned size, uint32_t& v) {
        return mem_access(pci_addr, size, v, false) != PciResult::MasterAbort;
    }
    bool mem_write(uint32_t pci_addr, unsigned size, uint32_t v) {
        return mem_access(pci_addr, size, v, true) != PciResult::MasterAbort;
    }
    bool io_read(uint16_t port, unsigned size, uint32_t& v) {
        return io_access(port, size, v, false) != PciResult::MasterAbort;
    }
    bool io_write(uint16_t port, unsigned size, uint32_t v) {
        return io_access(port, size, v, true) != PciResult::MasterAbort;
    }
    // Host storage behind the 4 KiB page of PCI memory at `pci_addr`, when
    // a memory-like BAR decodes all of it; else nullptr.
    uint8_t* mem_host_page(uint32_t pci_addr);

    // Resets every function on this bus and the buses behind it.
    void reset();

    // Called whenever configuration may have changed what decodes where
    // (any configuration write, a reset); on bus 0 only.
    void set_map_listener(void (*fn)(void* ctx), void* ctx);

private:
    friend class PciFunction;
    void intx_changed(unsigned dev, unsigned pin, bool level);
    void number_buses(unsigned bus, unsigned& next);
    void finish(unsigned bridge_devs[], unsigned depth);
    PciFunction* bridge_for(unsigned bus) const;
    unsigned own_number() const;

    // One decoded range: a BAR of `f`, or (bar < 0) a bridge window leading
    // to f's secondary bus.  Ranges in a map do not overlap.
    struct Decode {
        uint32_t first;
        uint64_t end;
        PciFunction* f;
        int bar;
    };
    PciBus& root();
    void map_changed();
    void rebuild_maps();
    const Decode* lookup(bool io, uint32_t addr);
    PciResult bar_access(bool io, uint32_t addr, unsigned size, uint32_t& v, bool write);
    uint64_t generation_ = 0;  // bus 0: bumped by map_changed()
    uint64_t built_ = ~uint64_t{0};
    std::vector<Decode> mem_map_, io_map_;
    void (*map_fn_)(void*) = nullptr;
    void* map_ctx_ = nullptr;

    PciFunction* fn_[kDevices][kFunctions] = {};
    PciFunction* parent_bridge_ = nullptr;  // set for a secondary bus
    PciBus* parent_ = nullptr;
    unsigned parent_dev_ = 0;
    // Functions asserting each line, counted (bus 0 only).
    unsigned asserted_[4] = {};
    void (*sink_)(void*, unsigned, bool) = nullptr;
    void* sink_ctx_ = nullptr;
};

// A transparent PCI-PCI bridge with a bus of its own behind it.  Bus
// numbers and forwarding windows are its configuration registers.
class PciBridge : public PciFunction {
public:
    explicit PciBridge(const Ids& ids);
    PciBridge* as_bridge() override { return this; }
    PciBus& secondary() { return secondary_; }

    uint8_t primary() const { return get32(pcicfg::kPrimaryBus) & 0xff; }
    uint8_t secondary_number() const { return (get32(pcicfg::kPrimaryBus) >> 8) & 0xff; }
    uint8_t subordinate() const { return (get32(pcicfg::kPrimaryBus) >> 16) & 0xff; }
    // Forwarding windows as programmed (inclusive limits); empty when base > limit.
    bool forwards_io(uint32_t port) const;
    bool forwards_mem(uint32_t addr) const;

    // The firmware gives this bridge no bus number (secondary bus 0), as
    // firmware that does not know the slot would: nothing behind it is
    // reachable until software numbers it.
    void leave_unnumbered(bool v) { unnumbered_ = v; }
    bool left_unnumbered() const { return unnumbered_; }
    // The firmware gives this bridge the number of the bus it sits on as
    // its secondary bus, as broken firmware might: a walk that trusts it
    // finds that bus again behind the bridge, without end.
    void point_back(bool v) { points_back_ = v; }
    bool points_back() const { return points_back_; }

private:
    PciBus secondary_;
    bool unnumbered_ = false;
    bool points_back_ = false;
};

}  // namespace emu
