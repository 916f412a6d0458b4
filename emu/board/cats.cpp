#include "board/cats.h"

#include <algorithm>
#include <cstring>

#include "board/cats_wiring.h"
#include "cpu/cpu.h"

namespace emu {

namespace {

constexpr uint32_t kCsrSize = CatsBoard::kMiB;
constexpr uint32_t kIoSize = 0x10000;

// Registers guests spin on in delay and wait loops, by physical address.
// Back-to-back reads of one of them are charged extra virtual time.
// A com port's line status: the register whose poll must see each
// received character (charge_poll).
constexpr uint32_t kCom0LineStatus = Dc21285::kIoBase + 0x3fd;
constexpr uint32_t kCom1LineStatus = Dc21285::kIoBase + 0x2fd;
constexpr uint32_t kUartFlags = Dc21285::kCsrBase + 0x178;  // TX busy, RX empty
constexpr uint32_t kKbdStatus = Dc21285::kIoBase + 0x64;    // keyboard controller status
constexpr uint32_t kPolled[] = {
    Dc21285::kCsrBase + 0x304,  // timer 1 value
    Dc21285::kCsrBase + 0x324,  // timer 2 value
    Dc21285::kCsrBase + 0x344,  // timer 3 value (the kernel's delay)
    Dc21285::kCsrBase + 0x364,  // timer 4 value
    kUartFlags,
    Dc21285::kIoBase + 0x61,    // ISA port B (refresh toggle)
    kKbdStatus,
    Dc21285::kIoBase + 0x1f7,   // IDE status, primary
    Dc21285::kIoBase + 0x177,   // IDE status, secondary
    Dc21285::kIoBase + 0x3f6,   // IDE alternate status, primary
    Dc21285::kIoBase + 0x376,   // IDE alternate status, secondary
    kCom0LineStatus,
    kCom1LineStatus,
};

bool in(uint32_t pa, uint32_t base, uint32_t size) { return pa - base < size; }

// The polled registers a guest spins on while waiting for a key or for
// its console to take a byte: a person at the terminal is on the far side.
bool waits_for_input(uint32_t pa) {
    return pa == kUartFlags || pa == kKbdStatus || pa == kCom0LineStatus || pa == kCom1LineStatus;
}

}  // namespace

CatsBoard::CatsBoard(Clock& clock, const BoardConfig& cfg)
    : clock_(clock),
      ram_(cfg.ram_bytes),
      cfg_(cfg),
      isa_io_(std::make_unique<IoSpace>()),
      isa_mem_(std::make_unique<IsaMemSpace>()),
      pci_(std::make_unique<PciBus>()),
      bridge_(std::make_unique<Dc21285>(clock_, *pci_, *isa_io_, cfg_.ram_bytes, cfg_.fclk_hz)),
      pci_fns_(std::make_unique<BoardPciFunctions>()),
      isa_(std::make_unique<BoardIsaDevices>(clock_)),
      rtc_(std::make_unique<Ds1687>(clock, cfg.rtc_time)),
      ctx_{clock_, *pci_, *this, *isa_io_, *isa_mem_, isa_->pic, isa_->dma, isa_->pnp} {
    ctx_.power = this;
    wire_board(*bridge_, ctx_, *pci_fns_, *isa_, *rtc_, &CatsBoard::isa_dma_memory, this);
    rtc_->set_battery_good(cfg_.rtc_battery_good);
    isa_devices_ = {&isa_->pic, &isa_->dma, &isa_->cy, &isa_->pnp, rtc_.get(), &isa_->com[0], &isa_->com[1], &isa_->pit};
    bridge_->set_isa_memory(isa_mem_.get());
    bridge_->set_unmodelled_hook(&CatsBoard::bridge_unmodelled, this);
    pci_->set_map_listener([](void* ctx) { static_cast<CatsBoard*>(ctx)->bump_map_generation(); }, this);
}

AliM1533& CatsBoard::isa_bridge() { return pci_fns_->isa_bridge; }

CatsBoard::~CatsBoard() {
    // Added models go first: they refer to everything else.  The bridge
    // detaches from the PCI bus it refers to.
    added_.clear();
    pci_->set_map_listener(nullptr, nullptr);
    bridge_.reset();
}

Device& CatsBoard::add_device(std::unique_ptr<Device> dev) {
    added_.push_back(std::move(dev));
    return *added_.back();
}

void CatsBoard::reset_devices() {
    // The bridge, what sits on PCI (added functions among it), the ISA side.
    bridge_->reset();
    pci_->reset();
    for (Device* d : isa_devices_) d->reset();
    for (auto& d : added_)
        if (!dynamic_cast<PciFunction*>(d.get())) d->reset();
    reset_seen_ = false;
    reset_address_ = 0;
    poll_pa_ = 0;
    poll_cost_ = 0;
}

void CatsBoard::power_cut(const std::string& why) {
    if (power_cut_) return;
    power_cut_ = true;
    power_cut_why_ = why;
    // A crash test's oracle is the console: every character the guest
    // wrote before the cut counts, even one still waiting in the FIFO.
    bridge_->uart_drain_tx();
    if (cpu_) cpu_->request_stop();
}

I8259Pair& CatsBoard::pic() { return isa_->pic; }
I8237Pair& CatsBoard::isa_dma() { return isa_->dma; }
Ns16x50& CatsBoard::com(unsigned unit) { return isa_->com[unit & 1]; }
I8254& CatsBoard::pit() { return isa_->pit; }

// ISA DMA addresses are physical addresses: RAM starts at 0 and the ISA
// DMA range is its first 16 MiB.  Beyond RAM nothing answers.
void CatsBoard::isa_dma_memory(void* ctx, uint32_t addr, uint8_t* data, unsigned len, bool to_memory) {
    auto* b = static_cast<CatsBoard*>(ctx);
    for (unsigned i = 0; i < len; ++i) {
        const uint32_t pa = addr + i;
        const bool ram = pa < b->ram_.size();
        // Memory, not the CPU's caches.
        if (to_memory) {
            if (!ram) continue;
            if (b->cpu_) b->cpu_->memory_write(pa, &data[i], 1);
            else b->ram_.data()[pa] = data[i];
        } else if (!ram) {
            data[i] = 0xff;
        } else if (b->cpu_) {
            b->cpu_->memory_read(pa, &data[i], 1);
        } else {
            data[i] = b->ram_.data()[pa];
        }
    }
}

void CatsBoard::connect_cpu(Cpu& cpu) {
    cpu_ = &cpu;
    bridge_->irq_out().connect([](void* ctx, bool l) { static_cast<Cpu*>(ctx)->set_irq_line(l); }, &cpu);
    bridge_->fiq_out().connect([](void* ctx, bool l) { static_cast<Cpu*>(ctx)->set_fiq_line(l); }, &cpu);
}

void CatsBoard::firmware_configure() { pci_->firmware_configure(); }

uint8_t* CatsBoard::page_ptr(uint32_t pa, Access a) {
    if (pa < ram_.size()) return ram_.data() + (pa & ~0xfffu);
    if (a == Access::Read && (in(pa, kRomBase, kRomSize) || in(pa, kCacheCleanBase, kCacheCleanSize)))
        return zero_page_;
    // Memory-like BARs (frame buffers): the CPU goes straight to the
    // device's storage; no code runs from there.
    if (pa >= Dc21285::kMemBase && a != Access::Fetch) return pci_->mem_host_page(pa - Dc21285::kMemBase);
    // ROM fetches go to read(), which notices the reset.
    return nullptr;
}

bool CatsBoard::read(uint32_t pa, unsigned size, uint32_t& v, Access a) {
    if (pa < ram_.size()) {
        v = 0;
        std::memcpy(&v, ram_.data() + pa, std::min<size_t>(size, ram_.size() - pa));
        return true;
    }
    if (in(pa, kRomBase, kRomSize)) {
        if (a == Access::Fetch && !reset_seen_) {
            reset_seen_ = true;
            reset_address_ = pa;
            if (cpu_) cpu_->request_stop();
        }
        // The ROM holds a branch-to-self, so a CPU that has not stopped yet
        // stays put.
        v = a == Access::Fetch ? 0xeafffffe : 0;
        return true;
    }
    if (a == Access::Fetch) return false;  // no code in device windows
    if (in(pa, kCacheCleanBase, kCacheCleanSize)) {
        v = 0;
        return true;
    }
    ++device_accesses_;
    charge_poll(pa);
    bool ok = device_read(pa, size, v);
    if (observer_) observer_->device_access(pa, size, v, false, ok);
    return ok;
}

bool CatsBoard::write(uint32_t pa, unsigned size, uint32_t v) {
    if (pa < ram_.size()) {
        std::memcpy(ram_.data() + pa, &v, std::min<size_t>(size, ram_.size() - pa));
        return true;
    }
    if (in(pa, kRomBase, kRomSize) || in(pa, kCacheCleanBase, kCacheCleanSize)) return true;
    ++device_accesses_;
    poll_pa_ = 0;
    bool ok = device_write(pa, size, v);
    if (observer_) observer_->device_access(pa, size, v, true, ok);
    return ok;
}

bool CatsBoard::polled_register(uint32_t pa) {
    return std::find(std::begin(kPolled), std::end(kPolled), pa) != std::end(kPolled);
}

void CatsBoard::charge_poll(uint32_t pa) {
    if (!poll_accel_ || !polled_register(pa)) {
        poll_pa_ = 0;
        return;
    }
    if (pa != poll_pa_) {
        poll_pa_ = pa;
        poll_cost_ = kPollFirstCost;
        return;
    }
    // Never jump past the next scheduled event, so timer interrupts are
    // taken on time even while the guest spins.  A com port's line status
    // starts over once there: the event may be a received character, which
    // must be seen before the next one arrives, not skipped over by the
    // next doubled charge.  (The other registers keep doubling, which the
    // timing of every other board run is set to.)
    uint64_t now = clock_.now();
    uint64_t room = clock_.next_deadline() > now ? clock_.next_deadline() - now : 0;
    clock_.advance(std::min(poll_cost_, room));
    if (!waits_for_input(pa)) delay_poll_cycles_ += std::min(poll_cost_, room);
    const bool line_status = pa == kCom0LineStatus || pa == kCom1LineStatus;
    poll_cost_ = line_status && poll_cost_ >= room ? kPollFirstCost : std::min(poll_cost_ * 2, kPollMaxCost);
}

bool CatsBoard::device_read(uint32_t pa, unsigned size, uint32_t& v) {
    if (in(pa, Dc21285::kCsrBase, kCsrSize)) return bridge_->csr_read(pa - Dc21285::kCsrBase, size, v);
    if (in(pa, Dc21285::kIackBase, kWindow16M)) return bridge_->iack_read(size, v);
    if (in(pa, Dc21285::kConfig1Base, kWindow16M))
        return bridge_->config_read(true, pa - Dc21285::kConfig1Base, size, v);
    if (in(pa, Dc21285::kConfig0Base, kWindow16M))
        return bridge_->config_read(false, pa - Dc21285::kConfig0Base, size, v);
    if (in(pa, Dc21285::kIoBase, kIoSize)) {
        uint32_t port = pa - Dc21285::kIoBase;
        bool ok = bridge_->io_read(port, size, v);
        if (report_unmodelled_ && !io_port_modelled(port)) note_unmodelled("isa-io", port, false, v);
        return ok;
    }
    if (pa >= Dc21285::kMemBase) {
        bool ok = bridge_->mem_read(pa - Dc21285::kMemBase, size, v);
        if (!ok && report_unmodelled_) note_unmodelled("pci-mem", pa - Dc21285::kMemBase, false, 0);
        return ok;
    }
    return false;
}

bool CatsBoard::device_write(uint32_t pa, unsigned size, uint32_t v) {
    if (in(pa, Dc21285::kCsrBase, kCsrSize)) return bridge_->csr_write(pa - Dc21285::kCsrBase, size, v);
    if (in(pa, Dc21285::kIackBase, kWindow16M)) {
        // Nothing answers a write in the acknowledge window; drop it.
        if (report_unmodelled_) note_unmodelled("iack", pa - Dc21285::kIackBase, true, v);
        return true;
    }
    if (in(pa, Dc21285::kConfig1Base, kWindow16M))
        return bridge_->config_write(true, pa - Dc21285::kConfig1Base, size, v);
    if (in(pa, Dc21285::kConfig0Base, kWindow16M))
        return bridge_->config_write(false, pa - Dc21285::kConfig0Base, size, v);
    if (in(pa, Dc21285::kIoBase, kIoSize)) {
        uint32_t port = pa - Dc21285::kIoBase;
        if (report_unmodelled_ && !io_port_modelled(port)) note_unmodelled("isa-io", port, true, v);
        return bridge_->io_write(port, size, v);
    }
    if (pa >= Dc21285::kMemBase) {
        bool ok = bridge_->mem_write(pa - Dc21285::kMemBase, size, v);
        if (!ok && report_unmodelled_) note_unmodelled("pci-mem", pa - Dc21285::kMemBase, true, v);
        return ok;
    }
    return false;
}

bool CatsBoard::io_port_modelled(uint32_t port) {
    if (isa_io_->find(static_cast<uint16_t>(port))) return true;
    for (unsigned d = 0; d < PciBus::kDevices; ++d)
        for (unsigned f = 0; f < PciBus::kFunctions; ++f)
            if (PciFunction* fn = pci_->function(d, f)) {
                unsigned bar;
                if (fn->decodes_io(port, bar)) return true;
            }
    return false;
}

void CatsBoard::note_unmodelled(const char* what, uint32_t addr, bool write, uint32_t v) {
    if (!unmodelled_seen_.emplace(what, addr).second) return;
    if (observer_) observer_->unmodelled(what, addr, write, v);
}

void CatsBoard::bridge_unmodelled(void* ctx, const char* what, uint32_t off, bool write, uint32_t v) {
    auto* b = static_cast<CatsBoard*>(ctx);
    if (b->report_unmodelled_) b->note_unmodelled(what, off, write, v);
}

bool CatsBoard::dma_read(uint32_t pci_addr, void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    while (n) {
        uint32_t pa;
        if (!bridge_->pci_to_phys(pci_addr, pa) || pa >= ram_.size()) return false;
        size_t chunk = std::min<size_t>({n, 4096 - (pa & 0xfff), ram_.size() - pa});
        if (cpu_) cpu_->memory_read(pa, dst, chunk);  // memory, not the CPU's caches
        else std::memcpy(dst, ram_.data() + pa, chunk);
        dst += chunk;
        pci_addr += static_cast<uint32_t>(chunk);
        n -= chunk;
    }
    return true;
}

bool CatsBoard::dma_write(uint32_t pci_addr, const void* in, size_t n) {
    auto* src = static_cast<const uint8_t*>(in);
    while (n) {
        uint32_t pa;
        if (!bridge_->pci_to_phys(pci_addr, pa) || pa >= ram_.size()) return false;
        size_t chunk = std::min<size_t>({n, 4096 - (pa & 0xfff), ram_.size() - pa});
        if (cpu_) cpu_->memory_write(pa, src, chunk);
        else std::memcpy(ram_.data() + pa, src, chunk);
        src += chunk;
        pci_addr += static_cast<uint32_t>(chunk);
        n -= chunk;
    }
    return true;
}

const std::vector<AliM1533::Write58>& CatsBoard::isa_bridge_state_writes() const {
    return pci_fns_->isa_bridge.ide_state_writes();
}

}  // namespace emu
