// The board with --usb and --usb-device as the USB model tests drive it,
// and a small host-side driver: it builds endpoint and transfer
// descriptors in the board's RAM, runs the controller in virtual time and
// reads back what the controller wrote, as a kernel driver would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/usb_models.h"
#include "dev/usb/ohci.h"

namespace emu {

class UsbRig {
public:
    using Bytes = std::vector<uint8_t>;
    using Hc = usb::OhciCore;
    static constexpr uint32_t kRamBus = 0x20000000;  // the bridge's SDRAM window
    static constexpr uint32_t kHcca = 0x10000;
    static constexpr uint32_t kDi0 = 0, kDiNone = 0xe00000, kData0 = 0x2000000, kData1 = 0x3000000,
                              kCarry = 0, kRounding = 0x40000, kSetup = 0, kOut = 0x80000, kIn = 0x100000,
                              kNotAccessed = 0xf0000000;

    UsbRig(const std::string& hc, const std::vector<std::string>& devices) : board(clock, config()) {
        std::vector<DeviceSpec> hcs(1), devs(devices.size());
        std::string err;
        EXPECT_TRUE(parse_device_spec(hc, hcs[0], err)) << err;
        for (size_t i = 0; i < devices.size(); ++i) EXPECT_TRUE(parse_device_spec(devices[i], devs[i], err)) << err;
        EXPECT_TRUE(create_usb(board, hcs, devs, err)) << err;
        board.firmware_configure();
        ohci = board.find_device<usb::Ohci>();
        tree = board.find_device<UsbDevices>();
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }

    // The CPU's view of the controller.
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (kSlot << 11) + reg, 4, v, Access::Read));
        return v;
    }
    uint32_t regs() { return Dc21285::kMemBase + (cfg(0x10) & ~0xfu); }
    uint32_t rd(uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(regs() + off, 4, v, Access::Read));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(board.write(regs() + off, 4, v)); }
    bool irq() { return (board.bridge().irq_raw() >> PciBus::line_source(cfg(0x3c) & 0xff)) & 1; }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    void run_ms(uint64_t ms) { clock.run_for_us(ms * 1000); }
    uint32_t port(unsigned n) { return rd(Hc::kRhPortStatus + 4 * (n - 1)); }

    // RAM, by physical address; the controller sees it at kRamBus + address.
    static uint32_t bus(uint32_t phys) { return phys ? kRamBus + phys : 0; }
    static uint32_t phys(uint32_t bus_addr) { return bus_addr ? bus_addr - kRamBus : 0; }
    uint32_t get32(uint32_t a) {
        uint32_t v;
        std::memcpy(&v, board.ram() + a, 4);
        return v;
    }
    uint16_t get16(uint32_t a) {
        uint16_t v;
        std::memcpy(&v, board.ram() + a, 2);
        return v;
    }
    void put32(uint32_t a, uint32_t v) { std::memcpy(board.ram() + a, &v, 4); }
    void put16(uint32_t a, uint16_t v) { std::memcpy(board.ram() + a, &v, 2); }
    Bytes mem(uint32_t a, size_t n) { return Bytes(board.ram() + a, board.ram() + a + n); }
    void put(uint32_t a, const Bytes& b) {
        if (!b.empty()) std::memcpy(board.ram() + a, b.data(), b.size());
    }
    uint32_t alloc(size_t n, uint32_t align = 16) {
        next_ = (next_ + align - 1) & ~(align - 1);
        const uint32_t a = next_;
        next_ += static_cast<uint32_t>(n);
        std::memset(board.ram() + a, 0, n);
        return a;
    }

    // Brings the controller up as a driver does: HCCA, empty lists, frame
    // interval, operational with every list enabled, interrupts on.
    void start(uint32_t extra_control = 0) {
        std::memset(board.ram() + kHcca, 0, 256);
        wr(Hc::kHcca, bus(kHcca));
        wr(Hc::kControlHeadEd, 0);
        wr(Hc::kBulkHeadEd, 0);
        wr(Hc::kFmInterval, 0x80000000u | ((11999 - 210) * 6 / 7) << 16 | 11999);
        wr(Hc::kPeriodicStart, 11999 * 9 / 10);
        wr(Hc::kInterruptEnable, 0x5b | Hc::kMie);
        wr(Hc::kControl, Hc::kCbsr | Hc::kPle | Hc::kIe | Hc::kCle | Hc::kBle | Hc::kStateOperational | extra_control);
    }
    // Powers root port n and resets it: connected and enabled.
    void attach(unsigned n) {
        wr(Hc::kRhPortStatus + 4 * (n - 1), 0x100);
        run_ms(1);
        ASSERT_TRUE(port(n) & 1) << "a device on port " << n;
        wr(Hc::kRhPortStatus + 4 * (n - 1), 0x10);
        run_ms(11);
        ASSERT_EQ(port(n) & 0x13, 0x3u) << "enabled, reset over";
        wr(Hc::kRhPortStatus + 4 * (n - 1), 0x1f0000);
    }

    // An ED with its idle tail TD: fa, en, direction (0 from TD, 1 out, 2 in).
    uint32_t ed(uint8_t fa, uint8_t en, unsigned dir, uint16_t mps, bool low = false, bool iso = false) {
        const uint32_t e = alloc(16), tail = alloc(iso ? 32 : 16, iso ? 32 : 16);
        put32(e, fa | en << 7 | dir << 11 | (low ? 0x2000u : 0) | (iso ? 0x8000u : 0) | uint32_t(mps) << 16);
        put32(e + 4, bus(tail));
        put32(e + 8, bus(tail));
        put32(e + 12, 0);
        return e;
    }
    void link_control(uint32_t e) { link(Hc::kControlHeadEd, e); }
    void skip(uint32_t e) { put32(e, get32(e) | 0x4000); }
    // As a driver recovers a halted ED: the failed transfer's TDs dropped.
    void unhalt(uint32_t e) { put32(e + 8, get32(e + 4)); }
    void link_bulk(uint32_t e) { link(Hc::kBulkHeadEd, e); }
    // Every frame's interrupt slot starts at ED e.
    void link_periodic(uint32_t e) {
        for (unsigned i = 0; i < 32; ++i) put32(kHcca + 4 * i, bus(e));
    }
    // Fills the ED's tail TD (w0, buffer from cbp to be) and gives it a new
    // tail; returns the TD.
    uint32_t td_raw(uint32_t e, uint32_t w0, uint32_t cbp, uint32_t be) {
        const uint32_t t = phys(get32(e + 4)), tail = alloc(16);
        put32(t, w0);
        put32(t + 4, cbp);
        put32(t + 8, bus(tail));
        put32(t + 12, be);
        put32(e + 4, bus(tail));
        return t;
    }
    uint32_t td(uint32_t e, uint32_t w0, uint32_t buf, uint32_t len) {
        return td_raw(e, w0, len ? bus(buf) : 0, len ? bus(buf + len - 1) : 0);
    }
    static unsigned cc(uint32_t w0) { return w0 >> 28; }

    // Runs frames until the controller writes the done queue back (at most
    // `ms`); the TDs in the order they completed.
    std::vector<uint32_t> done(unsigned ms = 50) {
        for (unsigned i = 0; i < ms; ++i) {
            run_ms(1);
            if (rd(Hc::kInterruptStatus) & Hc::kWdh) {
                last_head = get32(kHcca + 0x84);
                std::vector<uint32_t> lifo;
                for (uint32_t a = phys(last_head & ~0xfu); a && lifo.size() < 64; a = phys(get32(a + 8) & ~0xfu))
                    lifo.push_back(a);
                put32(kHcca + 0x84, 0);
                wr(Hc::kInterruptStatus, Hc::kWdh);
                return {lifo.rbegin(), lifo.rend()};
            }
        }
        return {};
    }

    struct Control {
        unsigned setup = 15, data = 15, status = 15;
        Bytes in;
    };
    // One control transfer on ED e: SETUP, a data stage of `len` bytes
    // (`out` for an OUT request) and the status stage.
    Control control(uint32_t e, const std::array<uint8_t, 8>& s, const Bytes& out = {}) {
        const bool in = s[0] & 0x80;
        const uint16_t len = static_cast<uint16_t>(s[6] | s[7] << 8);
        const uint32_t sb = alloc(8), db = alloc(len ? len : 1);
        put(sb, Bytes(s.begin(), s.end()));
        if (!in) put(db, out);
        const uint32_t t0 = td(e, kNotAccessed | kSetup | kData0 | kDiNone, sb, 8);
        const uint32_t t1 = len ? td(e, kNotAccessed | (in ? kIn : kOut) | kData1 | kDiNone | kRounding, db, len) : 0;
        const uint32_t t2 = td(e, kNotAccessed | (in && len ? kOut : kIn) | kData1 | kDi0, 0, 0);
        wr(Hc::kCommandStatus, Hc::kClf);
        Control r;
        for (unsigned round = 0; round < 5; ++round) {
            done();
            r.setup = cc(get32(t0));
            r.data = t1 ? cc(get32(t1)) : 0;
            r.status = cc(get32(t2));
            if (r.status != 15 || (r.setup != 15 && r.setup != 0) || (r.data != 15 && r.data != 0)) break;
        }
        if (t1 && in) {
            const uint32_t cbp = get32(t1 + 4);
            r.in = mem(db, cbp ? phys(cbp) - db : len);
        }
        return r;
    }
    static std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
        return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(len),
                uint8_t(len >> 8)};
    }
    // SET_ADDRESS and SET_CONFIGURATION on the default ED, which then
    // talks to the new address.
    void address_and_configure(uint32_t ep0, uint8_t addr, uint8_t config) {
        Control c = control(ep0, setup(0x00, 5, addr, 0, 0));
        ASSERT_EQ(c.status, 0u) << "SET_ADDRESS";
        put32(ep0, (get32(ep0) & ~0x7fu) | addr);
        c = control(ep0, setup(0x00, 9, config, 0, 0));
        ASSERT_EQ(c.status, 0u) << "SET_CONFIGURATION";
    }

    static constexpr unsigned kSlot = 20;
    Clock clock;
    CatsBoard board;
    usb::Ohci* ohci = nullptr;
    UsbDevices* tree = nullptr;
    uint32_t last_head = 0;

private:
    void link(uint32_t head_reg, uint32_t e) {
        const uint32_t head = rd(head_reg);
        if (!head) {
            wr(head_reg, bus(e));
            return;
        }
        uint32_t a = phys(head);
        while (get32(a + 12)) a = phys(get32(a + 12));
        put32(a + 12, bus(e));
    }
    uint32_t next_ = 0x20000;
};

}  // namespace emu
