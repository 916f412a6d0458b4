/*
 * Models the pair of DMA controllers as register state that the host programs through port reads
 * and writes and that devices consume through transfer(). A host access is routed by port range to
 * one controller's registers or to the page latches. A device call checks can_run(), then moves
 * one unit at a time through the memory callback, using the address, count, mode and mask the host
 * left behind. Channels 0-3 also depend on controller 2's state, so programming one controller can
 * stop the other.
 */
#include "dev/chipset/i8237.h"

namespace emu {

namespace {

// Register numbers within a controller (port offset on controller 1, port
// offset / 2 on controller 2).
enum : unsigned {
    kRegStatus = 0x8,    // read: status; write: command
    kRegRequest = 0x9,
    kRegSingleMask = 0xa,
    kRegMode = 0xb,
    kRegClearFlipFlop = 0xc,
    kRegMasterClear = 0xd,  // read: temporary register
    kRegClearMask = 0xe,
    kRegAllMask = 0xf,
};

constexpr uint16_t kCtrl1Base = 0x00;
constexpr uint16_t kCtrl2Base = 0xc0;
constexpr uint16_t kPageBase = 0x80;

// Page register (offset from 0x80) of each channel.
constexpr uint8_t kPageOffset[8] = {0x7, 0x3, 0x1, 0x2, 0xf, 0xb, 0x9, 0xa};

}  // namespace

I8237Pair::I8237Pair() = default;

bool I8237Pair::attach(IoSpace& io) {
    return io.claim(kCtrl1Base, 16, this) && io.claim(kPageBase, 16, this) && io.claim(kCtrl2Base, 32, this);
}

void I8237Pair::reset() {
    for (Ctrl& c : ctrl_) {
        bool dreq[4];
        // The request levels belong to the devices, and assigning Ctrl{} would drop them, so they
        // are carried across. The same assignment masks all four channels through the field
        // defaults.
        for (unsigned i = 0; i < 4; ++i) dreq[i] = c.ch[i].dreq;
        c = Ctrl{};
        for (unsigned i = 0; i < 4; ++i) c.ch[i].dreq = dreq[i];
    }
    for (uint8_t& p : pages_) p = 0;
}

void I8237Pair::set_memory(MemFn fn, void* ctx) {
    mem_ = fn;
    mem_ctx_ = ctx;
}

void I8237Pair::set_dreq(unsigned channel, bool level) {
    if (channel > 7) return;
    ctrl_[channel >> 2].ch[channel & 3].dreq = level;
}

bool I8237Pair::masked(unsigned channel) const {
    return ctrl_[(channel >> 2) & 1].mask & (1u << (channel & 3));
}

uint8_t I8237Pair::page(unsigned channel) const { return pages_[kPageOffset[channel & 7]]; }

uint32_t I8237Pair::bus_address(unsigned channel) const {
    const Channel& c = ch(channel);
    // The page is never carried into: on channel 0 with page 0x12, the unit after 0x12ffff is at
    // 0x120000. On channel 5, page 0x0b and address 0x8000 give 0x0a0000 | 0x10000 = 0xb0000.
    if ((channel & 7) < 4) return (uint32_t(page(channel)) << 16) | c.cur_addr;
    // 16-bit channels: the address counts words and A0 is always 0; the page
    // register's bit 0 is not used, so a transfer wraps within 128 KiB.
    return (uint32_t(page(channel) & 0xfe) << 16) | (uint32_t(c.cur_addr) << 1);
}

// Numbers above 7 give false here, whereas the other inspection calls wrap them to 0-7.
bool I8237Pair::terminal_count(unsigned channel) const { return channel < 8 && ch(channel).eop; }

// Requires channel 0-7, since the controller index is not wrapped; transfer() checks this first.
bool I8237Pair::can_run(unsigned channel) const {
    const Ctrl& c = ctrl_[channel >> 2];
    if (c.command & kCmdDisable) return false;
    if (c.mask & (1u << (channel & 3))) return false;
    const uint8_t sel = c.ch[channel & 3].mode & kModeSelectMask;
    if (sel == kModeCascade) return false;
    if ((c.ch[channel & 3].mode & kModeTransferMask) == kModeTransferMask) return false;  // illegal
    if (channel < 4) {
        // Controller 1 reaches the bus through channel 4.
        const Ctrl& c2 = ctrl_[1];
        if (c2.command & kCmdDisable) return false;
        if (c2.mask & 1) return false;
        if ((c2.ch[0].mode & kModeSelectMask) != kModeCascade) return false;
    }
    return true;
}

size_t I8237Pair::transfer(unsigned channel, uint8_t* buf, size_t len) {
    if (channel > 7) return 0;
    Ctrl& c = ctrl_[channel >> 2];
    Channel& chn = c.ch[channel & 3];
    // Cleared before the can_run() test, so a refused transfer does not leave an old terminal
    // count showing.
    chn.eop = false;
    if (!can_run(channel)) return 0;
    const unsigned unit = channel < 4 ? 1 : 2;
    const uint8_t kind = chn.mode & kModeTransferMask;
    size_t done = 0;
    // A trailing odd byte is left alone on 16-bit channels: len 5 moves 4 bytes.
    while (done + unit <= len) {
        const uint32_t addr = bus_address(channel);
        // Verify matches neither branch, so buf stays untouched while address and count still
        // advance. The same happens to writes when no memory callback is set.
        if (kind == kModeWrite) {
            if (mem_) mem_(mem_ctx_, addr, buf + done, unit, true);
        } else if (kind == kModeRead) {
            if (mem_)
                mem_(mem_ctx_, addr, buf + done, unit, false);
            else
                for (unsigned i = 0; i < unit; ++i) buf[done + i] = 0xff;
        }
        done += unit;
        chn.cur_addr = static_cast<uint16_t>(chn.mode & kModeDecrement ? chn.cur_addr - 1 : chn.cur_addr + 1);
        // The count register holds units - 1: terminal count is the step
        // from 0 to 0xffff.
        if (chn.cur_count-- == 0) {
            const uint8_t b = static_cast<uint8_t>(1u << (channel & 3));
            c.tc |= b;
            c.request &= ~b;
            chn.eop = true;
            if (chn.mode & kModeAutoInit) {
                chn.cur_addr = chn.base_addr;
                chn.cur_count = chn.base_count;
            } else {
                c.mask |= b;
            }
            // Ends the call even if buf has room left; an auto-initialised channel continues from
            // its base values on the next call.
            break;
        }
    }
    return done;
}

// Modes, addresses, counts and request lines survive. On controller 2 this masks channel 4, which
// also halts channels 0-3.
void I8237Pair::master_clear(Ctrl& c) {
    c.command = 0;
    c.request = 0;
    c.tc = 0;
    c.temp = 0;
    c.flip_flop = false;
    c.mask = 0x0f;
}

uint8_t I8237Pair::ctrl_read(Ctrl& c, unsigned reg) {
    if (reg < 8) {
        const Channel& chn = c.ch[reg >> 1];
        const uint16_t v = (reg & 1) ? chn.cur_count : chn.cur_addr;
        const bool high = c.flip_flop;
        // One flip-flop serves all address and count registers of the controller, for reads and
        // writes alike, so an odd number of accesses shifts the byte order of the next.
        c.flip_flop = !c.flip_flop;
        return static_cast<uint8_t>(high ? v >> 8 : v);
    }
    switch (reg) {
    case kRegStatus: {
        uint8_t req = c.request;
        // Request lines and software requests merge into the high nibble: tc 0x02 with channel 2
        // requesting reads 0x42, then 0x40.
        for (unsigned i = 0; i < 4; ++i)
            if (c.ch[i].dreq) req |= static_cast<uint8_t>(1u << i);
        const uint8_t v = static_cast<uint8_t>(c.tc | (req << 4));
        c.tc = 0;  // terminal-count bits clear on read
        return v;
    }
    case kRegMasterClear: return c.temp;
    case kRegAllMask: return static_cast<uint8_t>(0xf0 | c.mask);
    default: return 0xff;
    }
}

void I8237Pair::ctrl_write(Ctrl& c, unsigned reg, uint8_t v) {
    if (reg < 8) {
        Channel& chn = c.ch[reg >> 1];
        uint16_t& base = (reg & 1) ? chn.base_count : chn.base_addr;
        uint16_t& cur = (reg & 1) ? chn.cur_count : chn.cur_addr;
        if (c.flip_flop)
            base = static_cast<uint16_t>((base & 0x00ff) | (v << 8));
        else
            base = static_cast<uint16_t>((base & 0xff00) | v);
        // Current follows base after each byte, not just the second. Writing 0x34 then 0x12 from a
        // cleared flip-flop leaves both at 0x1234.
        cur = base;
        c.flip_flop = !c.flip_flop;
        return;
    }
    // Bits 0-1 pick the channel and bit 2 sets or clears: 0x06 to the single-mask register masks
    // channel 2, 0x02 unmasks it.
    const uint8_t b = static_cast<uint8_t>(1u << (v & 3));
    switch (reg) {
    case kRegStatus: c.command = v; break;
    case kRegRequest:
        // Software requests show in the status register; with no device
        // behind them they move no data.
        if (v & 4)
            c.request |= b;
        else
            c.request &= ~b;
        break;
    case kRegSingleMask:
        if (v & 4)
            c.mask |= b;
        else
            c.mask &= ~b;
        break;
    case kRegMode: c.ch[v & 3].mode = v & 0xfc; break;
    case kRegClearFlipFlop: c.flip_flop = false; break;
    case kRegMasterClear: master_clear(c); break;
    case kRegClearMask: c.mask = 0; break;
    case kRegAllMask: c.mask = v & 0x0f; break;
    }
}

uint8_t I8237Pair::read8(uint16_t port) {
    if (port < kCtrl1Base + 16) return ctrl_read(ctrl_[0], port - kCtrl1Base);
    if (port >= kPageBase && port < kPageBase + 16) return pages_[port - kPageBase];
    // Ports 0xd0 and 0xd1 both give register 8, the status register.
    if (port >= kCtrl2Base && port < kCtrl2Base + 32) return ctrl_read(ctrl_[1], (port - kCtrl2Base) >> 1);
    return 0xff;
}

void I8237Pair::write8(uint16_t port, uint8_t v) {
    if (port < kCtrl1Base + 16)
        ctrl_write(ctrl_[0], port - kCtrl1Base, v);
    else if (port >= kPageBase && port < kPageBase + 16)
        pages_[port - kPageBase] = v;
    else if (port >= kCtrl2Base && port < kCtrl2Base + 32)
        ctrl_write(ctrl_[1], (port - kCtrl2Base) >> 1, v);
}

}  // namespace emu
