// The recording fake task file (fake_taskfile.h).

#include "dev/ata/tests/fake_taskfile.h"

#include <string.h>

#include <algorithm>
#include <cstdio>

#include "tests/host/host_autoconf.h"

namespace fake_ata {

namespace {

// Puts a two-drive model behind a bus-space tag: each accessor turns a handle and offset into a
// register number and calls read() or write(). Writing the command register makes start_command()
// snapshot the registers and obtain a command_plan, whose phases then run in the per-drive state.
// Nothing runs in the background; tick() compares the virtual clock with busy_until and advances
// the phase when a register access, irq_line() or a DMA hook calls it. PIO bytes go through
// data_in() or data_out(), which call end_block() at block boundaries, while a DMA burst is copied
// whole inside tick().
constexpr bus_space_handle_t kHandleBase = 0x1000;

FakeTaskfile* self(void* t) { return static_cast<FakeTaskfile*>(t); }
// Handle and offset are simply added, so the control handle 0x1010 with offset 0 and the base
// handle 0x1000 with offset 16 both give kCtl.
int reg_of(bus_space_handle_t h, bus_size_t o) { return static_cast<int>(h + o - kHandleBase); }

uint8_t r1(void* t, bus_space_handle_t h, bus_size_t o) { return static_cast<uint8_t>(self(t)->read(reg_of(h, o), 1)); }
uint16_t r2(void* t, bus_space_handle_t h, bus_size_t o) {
    return static_cast<uint16_t>(self(t)->read(reg_of(h, o), 2));
}
uint32_t r4(void* t, bus_space_handle_t h, bus_size_t o) { return self(t)->read(reg_of(h, o), 4); }
void w1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) { self(t)->write(reg_of(h, o), v, 1); }
void w2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v) { self(t)->write(reg_of(h, o), v, 2); }
void w4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v) { self(t)->write(reg_of(h, o), v, 4); }
// The offset stays fixed because a multi access drains one port. Each element is a separate read,
// so a DRQ block can end, and an interrupt be raised, in the middle of the loop.
void rm2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t c) {
    for (bus_size_t i = 0; i < c; i++) b[i] = r2(t, h, o);
}
void rm4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t* b, bus_size_t c) {
    for (bus_size_t i = 0; i < c; i++) b[i] = r4(t, h, o);
}
void wm2(void* t, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t c) {
    for (bus_size_t i = 0; i < c; i++) w2(t, h, o, b[i]);
}
void wm4(void* t, bus_space_handle_t h, bus_size_t o, const uint32_t* b, bus_size_t c) {
    for (bus_size_t i = 0; i < c; i++) w4(t, h, o, b[i]);
}

bool failing(const command_plan& p) { return (p.status & (WDCS_ERR | WDCS_DWF)) != 0; }

const char* reg_name(int reg) {
    switch (reg) {
    case wd_data: return "data";
    case wd_error: return "err";
    case wd_seccnt: return "cnt";
    case wd_sector: return "sec";
    case wd_cyl_lo: return "cyl_lo";
    case wd_cyl_hi: return "cyl_hi";
    case wd_sdh: return "sdh";
    case wd_command: return "cmd";
    case kCtl: return "ctl";
    case kData32: return "data32";
    case kSControl: return "scontrol";
    case kSStatus: return "sstatus";
    case kSError: return "serror";
    }
    return "?";
}

// Words 3 and 6 equal fake_drive's default heads and sectors, which default_plan() uses to
// translate CHS addresses; change them together.
std::vector<uint8_t> default_identify() {
    std::vector<uint16_t> w(256, 0);
    w[0] = 0x0040;
    w[1] = 1024;
    w[3] = 16;
    w[6] = 63;
    const char model[] = "FAKE TASKFILE DISK                      ";
    // The first character of each pair goes into the high byte, so "FA" becomes 0x4641.
    for (int i = 0; i < 20; i++) w[27 + i] = static_cast<uint16_t>(model[2 * i] << 8 | model[2 * i + 1]);
    w[47] = 0x8010;
    w[49] = 0x0200;
    w[53] = 0x0006;
    w[60] = 0;
    // The count is split low word first: 0x10 << 16 is 1048576. Words 100 and 101 repeat it for
    // 48-bit addressing.
    w[61] = 0x10;  // 1 Mi sectors
    w[64] = 0x0003;
    w[80] = 0x007e;
    w[83] = 0x4400;
    w[86] = 0x0400;
    w[100] = 0;
    w[101] = 0x10;
    std::vector<uint8_t> b(512);
    memcpy(b.data(), w.data(), 512);
    return b;
}

}  // namespace

// Reads create entries too. Map nodes do not move, so a returned reference survives later
// insertions.
std::vector<uint8_t>& fake_drive::sector(uint64_t lba) {
    auto& s = disk[lba];
    if (s.empty()) s.assign(512, 0);
    return s;
}

struct FakeTaskfile::state {
    // Slot 0 of reg has no latched register of its own and holds the command byte that write()
    // leaves for start_command().
    struct drv {
        uint8_t reg[6] = {};  // wd_error (features) .. wd_cyl_hi, the current layer
        uint8_t hob[6] = {};  // the earlier layer
        uint8_t error = 0;
        uint8_t status = WDCS_DRDY | WDCS_DSC;
        uint64_t busy_until = 0;
        bool irq = false;
        enum class phase { idle, busy, drq_in, drq_out, dma } ph = phase::idle;
        command_plan plan;
        // moved counts bytes over the whole data phase, in_block counts bytes in the current DRQ
        // block, and blocks counts finished DRQ blocks.
        uint32_t moved = 0, in_block = 0, blocks = 0;
    } d[2];
    // One copy of sdh and ctl serves both drives, and bit 4 of sdh picks the drive that answers.
    uint8_t sdh = WDSD_IBM;
    uint8_t ctl = WDCTL_4BIT;
    // engine is set by the start hook and cleared when a burst has run or is stopped; dma_done
    // stays set from the burst until the next successful init.
    bool engine = false, dma_done = false;
    uint32_t scontrol = 0;
    int sel() const { return (sdh >> 4) & 1; }
};

FakeTaskfile::FakeTaskfile() : tag_{}, st_(new state) {
    // The accessors get the object back from this cookie, so the fake must stay at one address
    // while the tag is in use.
    tag_.bs_cookie = this;
    tag_.bs_r_1 = r1;
    tag_.bs_r_2 = r2;
    tag_.bs_r_4 = r4;
    tag_.bs_w_1 = w1;
    tag_.bs_w_2 = w2;
    tag_.bs_w_4 = w4;
    tag_.bs_rm_2 = rm2;
    tag_.bs_rm_4 = rm4;
    tag_.bs_wm_2 = wm2;
    tag_.bs_wm_4 = wm4;
}

FakeTaskfile::~FakeTaskfile() { delete st_; }

void FakeTaskfile::fill_regs(struct wdc_channel_regs* regs) {
    regs->cmd_iot = &tag_;
    regs->cmd_baseioh = kHandleBase;
    regs->cmd_ios = 8;
    for (int i = 0; i < WDC_NREG; i++) regs->cmd_iohs[i] = kHandleBase + i;
    // Status shares the command handle and features the error handle, so read() and write() tell
    // them apart by direction alone.
    regs->cmd_iohs[wd_status] = regs->cmd_iohs[wd_command];
    regs->cmd_iohs[wd_features] = regs->cmd_iohs[wd_error];
    regs->ctl_iot = &tag_;
    regs->ctl_ioh = kHandleBase + kCtl;
    regs->ctl_ios = 1;
    regs->data32iot = &tag_;
    regs->data32ioh = kHandleBase + kData32;
    regs->sata_iot = &tag_;
    regs->sata_baseioh = kHandleBase + kSControl;
    regs->sata_control = kHandleBase + kSControl;
    regs->sata_status = kHandleBase + kSStatus;
    regs->sata_error = kHandleBase + kSError;
}

void FakeTaskfile::install_dma(struct wdc_controller* wdc) {
    wdc->dma_arg = this;
    wdc->dma_init = dma_init_hook;
    wdc->dma_start = dma_start_hook;
    wdc->dma_finish = dma_finish_hook;
}

// The clock is global: all fakes in a process share it, and advancing one advances the others.
uint64_t FakeTaskfile::now() { return host::delay_total_us; }
void FakeTaskfile::advance(uint64_t us) { host::delay_total_us += us; }

bool FakeTaskfile::irq_line() {
    // Run the model first, so that a busy time that has just elapsed can raise its interrupt
    // before the line is sampled.
    tick();
    int d = st_->sel();
    if (absent || !drives_[d].present) return false;
    // WDCTL_IDS hides a pending interrupt without clearing it; the line rises once the bit is
    // dropped.
    return st_->d[d].irq && (st_->ctl & WDCTL_IDS) == 0;
}

std::vector<std::string> FakeTaskfile::writes() const {
    std::vector<std::string> out;
    for (const access& a : log) {
        if (!a.write) continue;
        char buf[32];
        // %02x is a minimum width, so a 32-bit value still prints in full, for example
        // data32=12345678.
        std::snprintf(buf, sizeof buf, a.width == 2 ? "%s=%04x" : "%s=%02x", reg_name(a.reg), a.value);
        out.emplace_back(buf);
    }
    return out;
}

// A dropped interrupt leaves no trace: neither the pending flag nor irqs_raised changes, though
// the drive's status has already moved on.
void FakeTaskfile::raise_irq(int d) {
    fake_drive& fd = drives_[d];
    if (fd.drop_irqs > 0) {
        fd.drop_irqs--;
        return;
    }
    st_->d[d].irq = true;
    irqs_raised++;
}

void FakeTaskfile::finish(int d) {
    auto& s = st_->d[d];
    s.status = s.plan.status & ~(WDCS_BSY | WDCS_DRQ);
    // The error register is filled only when the plan sets WDCS_ERR; a plan with WDCS_DWF alone
    // reads back 0 here.
    s.error = (s.plan.status & WDCS_ERR) ? s.plan.error : 0;
    s.ph = state::drv::phase::idle;
    raise_irq(d);
}

void FakeTaskfile::tick() {
    for (int d = 0; d < 2; d++) {
        auto& s = st_->d[d];
        if (now() < s.busy_until) continue;
        using ph = state::drv::phase;
        if (s.ph == ph::busy) {
            const command_plan& p = s.plan;
            if (p.dma && p.dir != command_plan::data::none) {
                s.ph = ph::dma;
                s.status = WDCS_BSY | WDCS_DRDY | WDCS_DSC;
            } else if (p.dir == command_plan::data::in && !(failing(p) && p.good_blocks == 0)) {
                s.ph = ph::drq_in;
                s.status = WDCS_DRDY | WDCS_DSC | WDCS_DRQ;
                raise_irq(d);
            } else if (p.dir == command_plan::data::out) {
                // The first data-out block is offered without an interrupt, so the host has to
                // poll for DRQ.
                s.ph = ph::drq_out;
                s.status = WDCS_DRDY | WDCS_DSC | WDCS_DRQ;
            } else {
                finish(d);
            }
        }
        // This is a separate test, not an else, so a drive that entered the DMA phase just above
        // can finish in the same call if the engine was started first.
        if (s.ph == ph::dma && st_->engine) {
            const command_plan& p = s.plan;
            uint32_t bytes = p.total_bytes;
            // Here good_blocks counts 512-byte sectors whatever block_bytes says: a failure in the
            // fourth sector gives good_blocks 3, and 1536 bytes are moved.
            if (failing(p) && p.good_blocks != UINT32_MAX) bytes = std::min<uint32_t>(bytes, p.good_blocks * 512);
            // The burst never runs past the buffer length given to the init hook.
            bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(dma.len));
            auto* buf = static_cast<uint8_t*>(dma.buf);
            if (p.dir == command_plan::data::in) {
                memcpy(buf, p.in.data(), std::min<size_t>(bytes, p.in.size()));
            } else if (p.lba >= 0) {
                for (uint32_t off = 0; off < bytes; off += 512)
                    memcpy(drives_[d].sector(p.lba + off / 512).data(), buf + off,
                           std::min<uint32_t>(512, bytes - off));
            }
            st_->engine = false;
            st_->dma_done = true;
            finish(d);
        }
    }
}

uint8_t FakeTaskfile::status_of(int d) {
    tick();
    if (absent || !drives_[d].present) return 0xff;
    // While reset is held, a present drive shows BSY whatever its phase; software_reset() runs
    // only when the bit is released.
    if (st_->ctl & WDCTL_RST) return WDCS_BSY;
    auto& s = st_->d[d];
    // This also covers the time after a reset, when the phase is already idle but busy_until lies
    // reset_busy_us ahead.
    if (now() < s.busy_until) return WDCS_BSY;
    return s.status;
}

void FakeTaskfile::software_reset() {
    for (int d = 0; d < 2; d++) {
        fake_drive& fd = drives_[d];
        auto& s = st_->d[d];
        // A fresh record drops the running command, its plan and a pending interrupt. What lives
        // in fake_drive, such as disk and multi, survives, and so does the shared sdh.
        s = state::drv{};
        if (!fd.present) continue;
        s.reg[wd_seccnt] = 1;
        s.reg[wd_sector] = 1;
        s.reg[wd_cyl_lo] = fd.atapi ? 0x14 : 0;
        s.reg[wd_cyl_hi] = fd.atapi ? 0xeb : 0;
        s.error = 0x01;  // diagnostic: no error
        s.busy_until = now() + fd.reset_busy_us;
        s.status = (fd.atapi || !fd.ready) ? 0 : (WDCS_DRDY | WDCS_DSC);
    }
}

void FakeTaskfile::start_command(int d) {
    fake_drive& fd = drives_[d];
    auto& s = st_->d[d];
    command_regs r;
    r.command = s.reg[0];
    r.features = s.reg[wd_error];
    r.features_hob = s.hob[wd_error];
    r.count = s.reg[wd_seccnt];
    r.count_hob = s.hob[wd_seccnt];
    r.sector = s.reg[wd_sector];
    r.sector_hob = s.hob[wd_sector];
    r.cyl_lo = s.reg[wd_cyl_lo];
    r.cyl_lo_hob = s.hob[wd_cyl_lo];
    r.cyl_hi = s.reg[wd_cyl_hi];
    r.cyl_hi_hob = s.hob[wd_cyl_hi];
    r.sdh = st_->sdh;
    r.at_us = now();
    fd.commands.push_back(r);
    // The plan is fixed here; the later phases read only this copy.
    s.plan = fd.on_command ? fd.on_command(fd, r) : default_plan(fd, r);
    s.moved = s.in_block = s.blocks = 0;
    s.irq = false;
    s.error = 0;
    s.busy_until = now() + s.plan.busy_us;
    // BSY must be in place before tick(). With busy_us 0 that call moves straight on, so a command
    // without data has completed and raised its interrupt before the register write returns.
    s.status = WDCS_BSY;
    s.ph = state::drv::phase::busy;
    tick();
}

void FakeTaskfile::end_block(int d) {
    auto& s = st_->d[d];
    const command_plan& p = s.plan;
    s.blocks++;
    s.in_block = 0;
    bool in = p.dir == command_plan::data::in;
    // blocks already includes the block just ended. With 4 sectors per block and a bad sector at
    // index 5, good_blocks is 5 / 4 = 1, so a read delivers 2048 bytes and then fails.
    if (failing(p) && s.blocks >= std::max<uint32_t>(p.good_blocks, in ? 0 : 1)) {
        finish(d);
    } else if (s.moved >= p.total_bytes) {
        // A successful read ends quietly, because its interrupts came before the blocks. A
        // two-sector read raises one in tick() and one below; a two-sector write raises one below
        // and one in finish().
        if (in) {
            s.status = p.status & ~(WDCS_BSY | WDCS_DRQ);
            s.ph = state::drv::phase::idle;
        } else {
            finish(d);
        }
    } else {
        // The next block is ready immediately; busy_us applies only once per command.
        s.status = WDCS_DRDY | WDCS_DSC | WDCS_DRQ;
        raise_irq(d);
    }
}

void FakeTaskfile::data_in(uint8_t* p, size_t n) {
    tick();
    int d = st_->sel();
    auto& s = st_->d[d];
    for (size_t i = 0; i < n; i++) {
        // The phase is tested for each byte because end_block() can end the transfer inside this
        // loop; the remaining bytes then read as 0xff.
        if (absent || s.ph != state::drv::phase::drq_in) {
            p[i] = 0xff;
            continue;
        }
        // A plan whose in vector is shorter than total_bytes is padded with zeros.
        p[i] = s.moved < s.plan.in.size() ? s.plan.in[s.moved] : 0;
        s.moved++;
        // The total_bytes test closes a last block that is shorter than block_bytes.
        if (++s.in_block >= s.plan.block_bytes || s.moved >= s.plan.total_bytes) end_block(d);
    }
}

void FakeTaskfile::data_out(const uint8_t* p, size_t n) {
    tick();
    int d = st_->sel();
    auto& s = st_->d[d];
    for (size_t i = 0; i < n; i++) {
        if (absent || s.ph != state::drv::phase::drq_out) continue;
        // Bytes reach the disk as they arrive, so blocks taken before a failure stay written. With
        // moved at 700, the byte goes to offset 188 of sector lba + 1. A negative lba discards the
        // data but still counts it.
        if (s.plan.lba >= 0) drives_[d].sector(s.plan.lba + s.moved / 512)[s.moved % 512] = p[i];
        s.moved++;
        if (++s.in_block >= s.plan.block_bytes || s.moved >= s.plan.total_bytes) end_block(d);
    }
}

uint32_t FakeTaskfile::read(int reg, int width) {
    uint32_t v = 0;
    int d = st_->sel();
    auto& s = st_->d[d];
    bool dead = absent || !drives_[d].present;
    if (reg == wd_data || reg == kData32) {
        uint8_t b[4] = {0xff, 0xff, 0xff, 0xff};
        data_in(b, static_cast<size_t>(width));
        memcpy(&v, b, static_cast<size_t>(width));
        // Data-port accesses are logged under log_data alone; log_reads does not affect them.
        if (log_data) log.push_back({false, reg, v, width, now()});
        return v;
    }
    if (reg >= kSControl) {
        v = reg == kSStatus ? sstatus : 0;
        if (log_reads) log.push_back({false, reg, v, width, now()});
        return v;
    }
    if (reg == wd_command) {  // status
        if (dead) {
            v = 0xff;
        } else if (!drives_[d].status_script.empty()) {
            v = drives_[d].status_script.front();
            drives_[d].status_script.pop_front();
        } else {
            v = status_of(d);
        }
        // Reading status acknowledges the interrupt, including one that status_of() raised during
        // this same read. The alternate status below leaves it pending.
        if (!dead) s.irq = false;
    } else if (reg == kCtl) {
        v = dead ? 0xff : status_of(d);
    } else if (dead) {
        v = 0xff;
    } else if (reg == wd_sdh) {
        v = st_->sdh;
    } else if (reg == wd_error) {
        if (!drives_[d].error_script.empty()) {
            v = drives_[d].error_script.front();
            drives_[d].error_script.pop_front();
        } else {
            v = s.error;
        }
    } else if (reg >= wd_seccnt && reg <= wd_cyl_hi) {
        // WDCTL_HOB in the control register selects the earlier of the two written layers.
        v = (st_->ctl & WDCTL_HOB) ? s.hob[reg] : s.reg[reg];
    } else {
        v = 0xff;
    }
    if (log_reads) log.push_back({false, reg, v, width, now()});
    return v;
}

void FakeTaskfile::write(int reg, uint32_t value, int width) {
    if (reg == wd_data || reg == kData32) {
        uint8_t b[4];
        memcpy(b, &value, 4);
        data_out(b, static_cast<size_t>(width));
        if (log_data) log.push_back({true, reg, value, width, now()});
        return;
    }
    // Logged before the absent test, so writes to a dead channel still appear in the log.
    log.push_back({true, reg, value, width, now()});
    if (absent) return;
    if (reg >= kSControl) {
        if (reg == kSControl) {
            // The old SControl value is needed for this edge test, so it is overwritten only
            // afterwards.
            if ((st_->scontrol & 0xf) == 1 && (value & 0xf) == 0) software_reset();
            st_->scontrol = value;
        }
        return;
    }
    if (reg == kCtl) {
        uint8_t old = st_->ctl;
        st_->ctl = static_cast<uint8_t>(value);
        // The reset happens on the falling edge of WDCTL_RST; setting the bit only makes
        // status_of() report BSY.
        if ((old & WDCTL_RST) && !(value & WDCTL_RST)) software_reset();
        return;
    }
    if (reg == wd_sdh) {
        st_->sdh = static_cast<uint8_t>(value);
        return;
    }
    if (reg == wd_command) {
        int d = st_->sel();
        if (!drives_[d].present) return;
        st_->d[d].reg[0] = static_cast<uint8_t>(value);
        start_command(d);
        return;
    }
    for (int d = 0; d < 2; d++) {
        if (!drives_[d].present) continue;
        // A drive with latches off ignores these two registers, so a probe that writes and reads
        // them back sees the old values.
        if (!drives_[d].latches && (reg == wd_cyl_lo || reg == wd_sector)) continue;
        auto& s = st_->d[d];
        // A 16-bit write fills both layers at once, while byte writes push the previous value into
        // hob. Writing 0x0100 once, or 0x01 and then 0x00, leaves hob 1 and reg 0, which count16()
        // reads as 256.
        if (width == 2) {
            s.hob[reg] = static_cast<uint8_t>(value >> 8);
            s.reg[reg] = static_cast<uint8_t>(value);
        } else {
            s.hob[reg] = s.reg[reg];
            s.reg[reg] = static_cast<uint8_t>(value);
        }
    }
}

int FakeTaskfile::dma_init_hook(void* arg, int, int, void* buf, size_t len, int flags) {
    auto* tf = static_cast<FakeTaskfile*>(arg);
    tf->dma.inits++;
    tf->dma.last_flags = flags;
    // A refused init is still counted and its flags recorded, but the earlier buffer and dma_done
    // stay untouched.
    if (tf->dma_init_result != 0) return tf->dma_init_result;
    // Only the pointer is kept, so the buffer must stay valid until the burst runs in a later
    // tick().
    tf->dma.buf = buf;
    tf->dma.len = len;
    tf->st_->dma_done = false;
    return 0;
}

void FakeTaskfile::dma_start_hook(void* arg, int, int) {
    auto* tf = static_cast<FakeTaskfile*>(arg);
    tf->dma.starts++;
    tf->st_->engine = true;
    // The burst runs now if the drive is already waiting in its DMA phase; otherwise a later
    // tick() picks up the engine flag. Starting before or after the command therefore both work.
    tf->tick();
}

int FakeTaskfile::dma_finish_hook(void* arg, int, int, int how) {
    auto* tf = static_cast<FakeTaskfile*>(arg);
    tf->dma.finishes++;
    tf->dma.last_how = how;
    // Let a burst that is now due complete before deciding what to report.
    tf->tick();
    if (tf->st_->dma_done) return tf->dma_finish_status;
    // Any ending other than DMAEND_END stops the engine, so a slow drive cannot write into the
    // buffer later. With DMAEND_END an unfinished transfer keeps running and the caller may ask
    // again.
    if (how != DMAEND_END) tf->st_->engine = false;
    return DMAST_NOIRQ;
}

command_plan default_plan(fake_drive& d, const command_regs& r) {
    command_plan p;
    auto abort = [&p] {
        p.status = WDCS_DRDY | WDCS_ERR;
        p.error = WDCE_ABRT;
        p.dir = command_plan::data::none;
    };
    bool ext = false, multi = false, dma = false, read = false;
    switch (r.command) {
    case WDCC_IDENTIFY:
    case ATAPI_IDENTIFY_DEVICE:
        // Each identify command suits one kind of device; the other kind aborts it.
        if (d.atapi != (r.command == ATAPI_IDENTIFY_DEVICE)) {
            abort();
            return p;
        }
        p.dir = command_plan::data::in;
        p.in = d.identify.empty() ? default_identify() : d.identify;
        // Forced to 512 bytes to agree with total_bytes: a shorter identify is padded with zeros,
        // a longer one is cut.
        p.in.resize(512);
        p.total_bytes = 512;
        return p;
    case WDCC_RECAL:
    case WDCC_IDP:
    case WDCC_SETFEATURES:
    case WDCC_FLUSHCACHE:
    case WDCC_FLUSHCACHE_EXT:
    case WDCC_STANDBY_IMMED:
    case WDCC_IDLE_IMMED:
    case WDCC_STANDBY:
    case WDCC_IDLE:
    case WDCC_CHECK_PWR:
    case WDCC_SLEEP:
        if (d.atapi) abort();
        return p;
    case WDCC_SETMULTI:
        if (d.atapi) {
            abort();
            return p;
        }
        // The count is stored unchecked; 0 makes later multiple commands abort again.
        d.multi = r.count;
        return p;
    case WDCC_READ: read = true; break;
    case WDCC_WRITE: break;
    case WDCC_READ_EXT: read = ext = true; break;
    case WDCC_WRITE_EXT: ext = true; break;
    case WDCC_READMULTI: read = multi = true; break;
    case WDCC_WRITEMULTI: multi = true; break;
    case WDCC_READMULTI_EXT: read = multi = ext = true; break;
    case WDCC_WRITEMULTI_EXT: multi = ext = true; break;
    case WDCC_READDMA: read = dma = true; break;
    case WDCC_WRITEDMA: dma = true; break;
    case WDCC_READDMA_EXT: read = dma = ext = true; break;
    case WDCC_WRITEDMA_EXT: dma = ext = true; break;
    default:
        abort();
        return p;
    }
    if (d.atapi || (multi && d.multi == 0)) {
        abort();
        return p;
    }
    uint64_t lba;
    uint32_t count;
    if (ext) {
        lba = r.lba48();
        // A count of 0 means the maximum: 65536 sectors here, 256 in the 28-bit and CHS branch.
        // The larger gives 32 MiB, which fits total_bytes.
        count = r.count16() ? r.count16() : 65536;
    } else {
        if (r.sdh & WDSD_LBA) {
            lba = r.lba28();
        } else {
            uint32_t cyl = r.cyl_lo | r.cyl_hi << 8;
            // Sector numbers start at 1. With 16 heads and 63 sectors, cylinder 2, head 3, sector
            // 4 is (2 * 16 + 3) * 63 + 4 - 1 = 2208.
            lba = (uint64_t(cyl) * d.heads + (r.sdh & 0x0f)) * d.sectors + r.sector - 1;
        }
        count = r.count ? r.count : 256;
    }
    uint32_t per_block = multi ? d.multi : 1;
    p.dma = dma;
    p.block_bytes = per_block * 512;
    p.total_bytes = count * 512;
    p.dir = read ? command_plan::data::in : command_plan::data::out;
    p.lba = static_cast<int64_t>(lba);
    // The first bad sector decides the error. The division rounds down to whole blocks, so good
    // sectors sharing a block with the bad one are not counted as moved.
    for (uint32_t i = 0; i < count; i++) {
        auto it = d.bad.find(lba + i);
        if (it != d.bad.end()) {
            p.status = WDCS_DRDY | WDCS_ERR;
            p.error = it->second;
            p.good_blocks = i / per_block;
            break;
        }
    }
    // The data is copied when the command starts, so later changes to the disk do not reach a
    // running read. All sectors are copied even for a failing plan; good_blocks limits what is
    // delivered.
    if (read) {
        p.in.reserve(p.total_bytes);
        for (uint32_t i = 0; i < count; i++) {
            const auto& s = d.sector(lba + i);
            p.in.insert(p.in.end(), s.begin(), s.end());
        }
    }
    return p;
}

}  // namespace fake_ata
