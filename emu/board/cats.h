// The cats board: SDRAM at physical 0, the boot ROM, the DC21285 host
// bridge with its windows onto PCI, the ALi PCI-ISA function and the ISA
// devices behind it.  Implements the physical address space the CPU sees.
//
// Physical map:
//   0x00000000  SDRAM, one bank (16-256 MiB)
//   0x41000000  boot ROM, 1 MiB; fetching from it means the guest reset
//               the machine (its reset jumps there with the MMU off)
//   0x42000000  DC21285 control and status registers, 1 MiB
//   0x50000000  cache-cleaning region, 1 MiB, reads zero, writes ignored
//   0x79000000  PCI interrupt acknowledge, 16 MiB
//   0x7a000000  PCI configuration, type 1 cycles, 16 MiB
//   0x7b000000  PCI configuration, type 0 cycles, 16 MiB
//   0x7c000000  PCI I/O space (64 KiB decoded by the bridge)
//   0x80000000  PCI memory space, to the top of the address space
// Anything else is a bus error (an external abort for the CPU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "core/host_memory.h"
#include "dev/chipset/ali_m1533.h"
#include "dev/chipset/dc21285.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/pci.h"

namespace emu {

class Cpu;
class Ds1687;
class Ns16x50;
class I8254;
class I8237Pair;
class I8259Pair;
struct BoardIsaDevices;
class AliM1533;
struct BoardPciFunctions;

struct BoardConfig {
    uint32_t ram_bytes = 64u << 20;
    uint32_t fclk_hz = 50'000'000;
    int64_t rtc_time = 0;  // Unix seconds the RTC holds at virtual time 0
    bool rtc_battery_good = true;
};

// Observes device-register traffic (tracing).  `pc` is the guest pc of the
// access when a CPU is connected.
class DeviceObserver {
public:
    virtual ~DeviceObserver() = default;
    virtual void device_access(uint32_t pa, unsigned size, uint32_t value, bool write, bool ok) {}
    // First access to a register no model implements.
    virtual void unmodelled(const char* what, uint32_t addr, bool write, uint32_t value) {}
};

class CatsBoard final : public Bus, public DmaPort, public PowerSwitch {
public:
    static constexpr uint32_t kMiB = 1u << 20;
    static constexpr uint32_t kMinRam = 16 * kMiB;
    static constexpr uint32_t kMaxRam = 256 * kMiB;
    static constexpr uint32_t kRomBase = 0x41000000;
    static constexpr uint32_t kRomSize = kMiB;
    static constexpr uint32_t kCacheCleanBase = 0x50000000;
    static constexpr uint32_t kCacheCleanSize = kMiB;
    static constexpr uint32_t kWindow16M = 16 * kMiB;

    // `cfg.ram_bytes` must be a multiple of 1 MiB in [16, 256] MiB.
    CatsBoard(Clock& clock, const BoardConfig& cfg);
    ~CatsBoard() override;
    CatsBoard(const CatsBoard&) = delete;
    CatsBoard& operator=(const CatsBoard&) = delete;

    static bool valid_ram_size(uint64_t bytes) {
        return bytes >= kMinRam && bytes <= kMaxRam && bytes % kMiB == 0;
    }

    // Wires the bridge's IRQ/FIQ outputs to the CPU and lets the board stop
    // it on reset.  Call once, after constructing the CPU on this board.
    void connect_cpu(Cpu& cpu);

    // A power-on reset of everything but the RAM and the battery-backed
    // real-time clock (which sees only its RESET pin): the bridge, the PCI
    // functions, the ISA devices and the added devices start over in place
    // (the firmware's PCI set-up must run again), the reset is forgotten.
    // Every connection stays: interrupt wiring, port claims, the UART sink.
    void reset_devices();

    // What device models get: see dev/context.h.
    DeviceContext& context() { return ctx_; }
    // The south bridge's PCI-ISA function.
    AliM1533& isa_bridge();
    // Adds a model built on context(); the board owns it from now on and
    // resets it with the others.  Add before firmware_configure().
    Device& add_device(std::unique_ptr<Device> dev);
    // The first added device of type T, or nullptr.
    template <class T>
    T* find_device() const {
        for (const auto& d : added_)
            if (T* t = dynamic_cast<T*>(d.get())) return t;
        return nullptr;
    }
    // Every added device of type T, in the order added.
    template <class T>
    std::vector<T*> find_devices() const {
        std::vector<T*> out;
        for (const auto& d : added_)
            if (T* t = dynamic_cast<T*>(d.get())) out.push_back(t);
        return out;
    }

    // What the board firmware does before the kernel runs: assign PCI
    // resources and leave the bridge's SDRAM window as the kernel expects.
    void firmware_configure();

    // Bus.
    uint8_t* page_ptr(uint32_t pa, Access a) override;
    bool read(uint32_t pa, unsigned size, uint32_t& value, Access a) override;
    bool write(uint32_t pa, unsigned size, uint32_t value) override;

    uint8_t* ram() { return ram_.data(); }
    uint32_t ram_bytes() const { return static_cast<uint32_t>(ram_.size()); }
    Clock& clock() { return clock_; }
    Dc21285& bridge() { return *bridge_; }
    PciBus& pci() { return *pci_; }
    // The PCI-ISA function's log of its IDE channel-state byte (0x58).
    const std::vector<AliM1533::Write58>& isa_bridge_state_writes() const;
    IoSpace& isa_io() { return *isa_io_; }
    IsaMemSpace& isa_mem() { return *isa_mem_; }
    // The ISA interrupt and DMA controllers.
    I8259Pair& pic();
    I8237Pair& isa_dma();
    Ds1687& rtc() { return *rtc_; }
    // The serial port of unit 0 (0x3f8) or 1 (0x2f8).
    Ns16x50& com(unsigned unit);
    I8254& pit();  // the interval timer with port B

    // Bus-master access to guest RAM at a PCI bus address, through the
    // bridge's inbound window.  False (nothing transferred past the failing
    // page) when any byte falls outside the window or RAM.
    bool dma_read(uint32_t pci_addr, void* out, size_t n) override;
    bool dma_write(uint32_t pci_addr, const void* in, size_t n) override;

    // The guest fetched from the boot ROM: it reset the machine.
    bool reset_seen() const { return reset_seen_; }
    uint32_t reset_address() const { return reset_address_; }

    // A device cut the power (stop-after-writes): the CPU stops after the
    // instruction that caused it and the run ends; a warm reboot does not
    // bring the power back.
    void power_cut(const std::string& why) override;
    bool power_cut_seen() const { return power_cut_; }
    const std::string& power_cut_reason() const { return power_cut_why_; }

    void set_observer(DeviceObserver* obs) { observer_ = obs; }
    // Records unmodelled registers (once each) for the observer.
    void set_report_unmodelled(bool on) { report_unmodelled_ = on; }

    // Polled-register acceleration (on by default): repeated back-to-back
    // reads of one status or counter register cost exponentially more
    // virtual time, so guest delay and wait loops finish in few iterations.
    void set_poll_acceleration(bool on) { poll_accel_ = on; }
    static constexpr uint64_t kPollFirstCost = 16;
    static constexpr uint64_t kPollMaxCost = 1u << 16;  // ~330 us at 200 MHz
    // Whether `pa` is one of the registers guests poll in wait loops.
    static bool polled_register(uint32_t pa);

    // Number of device-register accesses so far (run control uses it to
    // tell an idle guest from a polling one).
    uint64_t device_accesses() const { return device_accesses_; }

    // Virtual cycles charged to polls of a timer or a disk's status: time
    // a guest spends waiting on the board itself, which nobody outside it
    // can shorten or see.  Run control does not wait that at real time.
    uint64_t delay_poll_cycles() const { return delay_poll_cycles_; }

private:
    static void isa_dma_memory(void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory);
    bool device_read(uint32_t pa, unsigned size, uint32_t& v);
    bool device_write(uint32_t pa, unsigned size, uint32_t v);
    void charge_poll(uint32_t pa);
    void note_unmodelled(const char* what, uint32_t addr, bool write, uint32_t v);
    bool io_port_modelled(uint32_t port);
    static void bridge_unmodelled(void* ctx, const char* what, uint32_t off, bool write, uint32_t v);

    Clock& clock_;
    ZeroedMemory ram_;  // untouched pages cost the host nothing
    uint8_t zero_page_[4096] = {};
    BoardConfig cfg_;
    // Built once, in this order, and reset in place.
    std::unique_ptr<IoSpace> isa_io_;
    std::unique_ptr<IsaMemSpace> isa_mem_;
    std::unique_ptr<PciBus> pci_;
    std::unique_ptr<Dc21285> bridge_;
    std::unique_ptr<BoardPciFunctions> pci_fns_;
    std::unique_ptr<BoardIsaDevices> isa_;
    std::unique_ptr<Ds1687> rtc_;  // battery-backed: keeps time through a reset
    DeviceContext ctx_;
    std::vector<Device*> isa_devices_;  // the fixed ISA-side models
    std::vector<std::unique_ptr<Device>> added_;
    Cpu* cpu_ = nullptr;

    bool reset_seen_ = false;
    uint32_t reset_address_ = 0;
    bool power_cut_ = false;
    std::string power_cut_why_;

    DeviceObserver* observer_ = nullptr;
    bool report_unmodelled_ = false;
    std::set<std::pair<std::string, uint32_t>> unmodelled_seen_;

    bool poll_accel_ = true;
    uint32_t poll_pa_ = 0;      // last polled register read, 0 = none
    uint64_t poll_cost_ = 0;
    uint64_t device_accesses_ = 0;
    uint64_t delay_poll_cycles_ = 0;
};

}  // namespace emu
