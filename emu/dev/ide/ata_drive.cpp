/*
 * Emulates an ATA disk as a state machine driven by register writes and one clock event.
 * write_command decodes the opcode and normally schedules event(), which uses op_ and
 * pending_error_ to finish the command, prepare the next PIO block or run a DMA transfer.
 * read_data and write_data empty or fill buf_ between those events. Transfers go through
 * read_sectors and write_sectors, where the volatile cache and a simulated loss of power take
 * effect. Configured faults strike by command number or LBA, and end a command with an error,
 * swallow its interrupt or leave the drive busy until a reset.
 */
#include "dev/ide/ata_drive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace emu {

namespace {

// The 16-digit limit keeps strtoull from overflowing: 16 hex digits fill 64 bits exactly and 16
// decimal ones stay below that. A bare 0x is too short to count as hex and fails as decimal, since
// x is no digit.
bool parse_num(const std::string& s, uint64_t& v) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string d = hex ? s.substr(2) : s;
    if (d.empty() || d.size() > 16 || d.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    v = std::strtoull(d.c_str(), nullptr, hex ? 16 : 10);
    return true;
}

// An empty value means on, so a switch can be given by its key alone.
bool parse_bool(const std::string& s, bool& v) {
    if (s.empty() || s == "on" || s == "1" || s == "yes") v = true;
    else if (s == "off" || s == "0" || s == "no") v = false;
    else return false;
    return true;
}

// KIND@WHERE[:once], WHERE an LBA or cmdN.
bool parse_fault(const std::string& s, AtaFault& f) {
    // abrt@cmd5+:once gives Abort at command 5, onward, once; media@0x100 gives Media at LBA 256.
    // The suffixes come off from the right, :once before +, so parse_num is left with a bare
    // number.
    const size_t at = s.find('@');
    if (at == std::string::npos) return false;
    const std::string kind = s.substr(0, at);
    std::string where = s.substr(at + 1);
    static constexpr struct {
        const char* name;
        AtaFault::Kind kind;
    } kKinds[] = {{"media", AtaFault::Kind::Media}, {"idnf", AtaFault::Kind::Idnf},
                  {"abrt", AtaFault::Kind::Abort},  {"crc", AtaFault::Kind::Crc},
                  {"busy", AtaFault::Kind::StuckBusy}, {"noirq", AtaFault::Kind::LostIrq}};
    bool found = false;
    for (const auto& k : kKinds)
        if (kind == k.name) {
            f.kind = k.kind;
            found = true;
        }
    if (!found) return false;
    const size_t colon = where.find(':');
    if (colon != std::string::npos) {
        if (where.substr(colon + 1) != "once") return false;
        f.once = true;
        where.resize(colon);
    }
    if (where.rfind("cmd", 0) == 0) {
        f.by_command = true;
        where = where.substr(3);
        if (!where.empty() && where.back() == '+') {
            f.onward = true;
            where.pop_back();
        }
    }
    // Command numbers start at 1, because write_command increments its counter before it looks for
    // a fault; cmd0 could not strike and is refused.
    return parse_num(where, f.at) && (!f.by_command || f.at > 0);
}

// The limits passed in match the IDENTIFY fields: 40, 20 and 8 characters fill 20, 10 and 4 words.
// out is changed just when both checks pass.
bool parse_string(const std::string& v, size_t max, std::string& out, std::string& err, const char* what) {
    if (v.size() > max) {
        err = std::string(what) + " is at most " + std::to_string(max) + " characters";
        return false;
    }
    for (char c : v)
        if (c < 0x20 || c > 0x7e) {
            err = std::string(what) + " must be printable ASCII";
            return false;
        }
    out = v;
    return true;
}

}  // namespace

// A false return has two meanings. With known false the key is not a drive option and err is
// untouched; with known true the value was bad and err says why.
bool parse_ata_drive_option(const std::string& key, const std::string& value, AtaDriveConfig& cfg, bool& known,
                            std::string& err) {
    known = true;
    uint64_t n = 0;
    bool b = false;
    // A lower bound below zero marks a mode the drive may lack. none is stored as -1, so a later
    // test of the form mode <= maximum fails for mode 0 as well.
    auto mode = [&](int lo, int hi, int& out) {
        if (value == "none" && lo < 0) {
            out = -1;
            return true;
        }
        if (!parse_num(value, n) || n > uint64_t(hi)) {
            err = key + " must be " + (lo < 0 ? "none or " : "") + "0-" + std::to_string(hi);
            return false;
        }
        out = static_cast<int>(n);
        return true;
    };
    if (key == "model") return parse_string(value, 40, cfg.model, err, "model");
    if (key == "serial") return parse_string(value, 20, cfg.serial, err, "serial");
    if (key == "firmware") return parse_string(value, 8, cfg.firmware, err, "firmware");
    if (key == "pio") return mode(0, 4, cfg.pio_max);
    if (key == "mwdma") return mode(-1, 2, cfg.mwdma_max);
    if (key == "udma") return mode(-1, 6, cfg.udma_max);
    if (key == "lba28") {
        if (!parse_num(value, n) || n > 0x0fffffff) {
            err = "lba28 must be a sector count up to 0x0fffffff";
            return false;
        }
        cfg.lba28 = n;
        return true;
    }
    if (key == "multiple") {
        // n & (n - 1) clears the lowest set bit, which leaves zero for 0 and for powers of two: 16
        // & 15 is 0, but 12 & 11 is 8.
        if (!parse_num(value, n) || n > 128 || (n & (n - 1)) != 0) {
            err = "multiple must be 0 or a power of two up to 128";
            return false;
        }
        cfg.multiple = static_cast<unsigned>(n);
        return true;
    }
    if (key == "reset-ms") {
        if (!parse_num(value, n) || n > 1000000) {
            err = "reset-ms must be 0-1000000 milliseconds";
            return false;
        }
        cfg.reset_us = n * 1000;
        return true;
    }
    if (key == "power-cut-after") {
        if (!parse_num(value, n)) {
            err = "power-cut-after must be a count of write commands";
            return false;
        }
        cfg.power_cut_after = n;
        return true;
    }
    if (key == "stop-after-writes" || key == "cut-seed") {
        const bool stop = key == "stop-after-writes";
        // The first write command has number 1, so a stop at 0 would not be reached.
        // power-cut-after does take 0, which loses the first write already.
        if (!parse_num(value, n) || (stop && n == 0)) {
            err = stop ? "stop-after-writes must be a write command number from 1" : "cut-seed must be a number";
            return false;
        }
        if (stop) cfg.stop_after_writes = n;
        else cfg.cut_seed = n;
        return true;
    }
    if (key == "cmd-log") {
        if (value.empty()) {
            err = "cmd-log needs a file name";
            return false;
        }
        cfg.cmd_log = value;
        return true;
    }
    if (key == "fault") {
        AtaFault f;
        if (!parse_fault(value, f)) {
            err = "bad fault '" + value + "' (KIND@LBA, KIND@cmdN or KIND@cmdN+, optional :once; KIND media, idnf, abrt, crc, busy, noirq)";
            return false;
        }
        cfg.faults.push_back(f);
        return true;
    }
    bool* flag = key == "lba48" ? &cfg.lba48
                 : key == "chs" ? &cfg.chs_only
                 : key == "io32" ? &cfg.cap32
                 : key == "wcache" ? &cfg.write_cache
                 : key == "volatile-cache" ? &cfg.volatile_cache
                 : key == "trim" ? &cfg.trim
                                 : nullptr;
    if (!flag) {
        known = false;
        return false;
    }
    if (!parse_bool(value, b)) {
        err = key + " takes on or off";
        return false;
    }
    *flag = b;
    return true;
}

const char* ata_drive_options_help() {
    return R"(                        ATA drive options of --disk: channel=N drive=M
                        (default: the k-th disk on channel k/2, drive k%2),
                        model=S serial=S firmware=S, lba48=on|off,
                        lba28=N (words 60-61; lower it to force 48-bit
                        commands), chs (no LBA, 28- or 48-bit),
                        multiple=N (0 none, default 16), pio=0-4
                        mwdma=none|0-2 udma=none|0-6 (highest modes),
                        io32=on|off, wcache=on|off (write cache at
                        power-up), volatile-cache (cached writes are lost
                        unless FLUSH CACHE or STANDBY commits them),
                        trim=on|off, power-cut-after=N (writes after the
                        N-th write command, and the cache, are lost),
                        stop-after-writes=N (the N-th write command cuts
                        the board's power: it is not done and the run ends,
                        exit status 5; with volatile-cache a subset chosen
                        by cut-seed=S of the writes cached since the last
                        flush is lost, the rest reaches the image),
                        reset-ms=N (BSY after power-up and a software reset,
                        default 1; above 31000 the drive never comes back),
                        cmd-log=PATH (a line "N 0xOPCODE" per command,
                        numbered as fault=KIND@cmdN counts them),
                        fault=KIND@LBA[:once], fault=KIND@cmdN or
                        fault=KIND@cmdN+ (the N-th command and every later
                        one since power-up) (repeatable;
                        KIND media, idnf, abrt, crc (Ultra-DMA only), busy
                        (BSY stuck until reset), noirq (lost interrupt))
)";
}

AtaDrive::AtaDrive(Clock& clock, BlockBacking& disk, const AtaDriveConfig& cfg, unsigned unit)
    : clock_(clock), disk_(disk), cfg_(cfg), unit_(unit & 1) {
    if (!cfg_.cmd_log.empty()) cmd_log_ = std::fopen(cfg_.cmd_log.c_str(), "we");
    // A drive without LBA has no 48-bit addressing either.
    if (cfg_.chs_only) cfg_.lba48 = false;
    // TRIM ranges are logical block addresses: a drive without LBA has none.
    if (cfg_.chs_only) cfg_.trim = false;
    // A tail shorter than a sector is dropped. The limits below follow the addressing: 16383 * 16
    // * 63 = 16,514,064 sectors with CHS alone, 0x0fffffff without 48-bit commands.
    capacity_ = disk_.size() / kSector;
    if (cfg_.chs_only) capacity_ = std::min<uint64_t>(capacity_, uint64_t(16383) * 16 * 63);
    if (!cfg_.lba48) capacity_ = std::min<uint64_t>(capacity_, 0x0fffffff);
    // The default translation: 16 heads of 63 sectors, fewer for a disk
    // too small to fill one such cylinder, so it still has one.
    def_spt_ = static_cast<uint16_t>(std::clamp<uint64_t>(capacity_, 1, 63));
    // 500 sectors give 63 per track and 7 heads; 20 sectors give 20 and 1. Both values stay at
    // least 1, so later code can divide by their product.
    def_heads_ = static_cast<uint16_t>(std::clamp<uint64_t>(capacity_ / def_spt_, 1, 16));
    // The event needs its callback and context before reset() schedules it at the end of the
    // constructor.
    ev_.fn = &AtaDrive::on_event;
    ev_.ctx = this;
    heads_ = def_heads_;
    spt_ = def_spt_;
    wcache_ = cfg_.write_cache;
    reset();
}

AtaDrive::~AtaDrive() {
    // A pending event holds a pointer to this drive, so it must be gone before the object is.
    clock_.cancel(ev_);
    if (cmd_log_) std::fclose(cmd_log_);
}

// The register values by which a host recognizes an ATA disk after a reset: count and sector 1,
// cylinder 0. An ATAPI device would show 0x14 and 0xeb in the cylinder registers.
void AtaDrive::signature() {
    count_ = {1, 1};
    lba_low_ = {1, 1};
    lba_mid_ = {0, 0};
    lba_high_ = {0, 0};
    device_ = 0;
    error_ = 0x01;  // diagnostics passed
}

// Returns the drive to its power-up settings but leaves cache_, writes_, powered_ and spent faults
// alone: write numbers go on counting, and after a power cut later writes stay lost. commands_
// restarts, so the command log and cmdN faults count from here again.
void AtaDrive::reset() {
    clock_.cancel(ev_);
    signature();
    feature_ = {};
    devctl_ = 0;
    irq_ = false;
    phase_ = Phase::Busy;
    op_ = Op::Reset;
    status_ = kBsy;
    buf_.clear();
    mult_ = 0;
    heads_ = def_heads_;
    spt_ = def_spt_;
    wcache_ = cfg_.write_cache;
    standby_ = false;
    pio_sel_ = mwdma_sel_ = udma_sel_ = 0xff;
    smart_on_ = true;
    commands_ = 0;
    pending_error_.reset();
    lost_irq_ = false;
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(cfg_.reset_us));
    if (host_) host_->drive_irq_changed();
}

void AtaDrive::device_control(uint8_t v) {
    // The old bit is read before devctl_ is overwritten, because recovery starts when SRST falls.
    // While it is held, the event is cancelled and the drive stays busy. Unlike reset(), this
    // keeps geometry, transfer modes, multiple count and cache setting.
    const bool was = (devctl_ & kSrst) != 0;
    devctl_ = v;
    if (v & kSrst) {
        // Held in reset: busy, nothing runs.
        clock_.cancel(ev_);
        phase_ = Phase::Busy;
        op_ = Op::None;
        status_ = kBsy;
        buf_.clear();
        if (irq_) clear_irq();
    } else if (was) {
        signature();
        phase_ = Phase::Busy;
        op_ = Op::Reset;
        status_ = kBsy;
        clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(cfg_.reset_us));
    }
}

// Reading changes nothing, not even the interrupt; clear_irq is a separate call. hob picks the
// previous byte of a register pair, where the upper half of a 48-bit address is found. Bits 7 and
// 5 of the device register read as 1.
uint8_t AtaDrive::read_reg(unsigned off, bool hob) {
    switch (off) {
    case 1: return error_;
    case 2: return hob ? count_.prev : count_.cur;
    case 3: return hob ? lba_low_.prev : lba_low_.cur;
    case 4: return hob ? lba_mid_.prev : lba_mid_.cur;
    case 5: return hob ? lba_high_.prev : lba_high_.cur;
    case 6: return static_cast<uint8_t>(device_ | 0xa0);
    default: return status_;
    }
}

void AtaDrive::write_reg(unsigned off, uint8_t v) {
    switch (off) {
    case 1: feature_.write(v); break;
    case 2: count_.write(v); break;
    case 3: lba_low_.write(v); break;
    case 4: lba_mid_.write(v); break;
    case 5: lba_high_.write(v); break;
    case 6: device_ = v; break;
    default: break;
    }
}

void AtaDrive::clear_irq() {
    if (!irq_) return;
    irq_ = false;
    if (host_) host_->drive_irq_changed();
}

void AtaDrive::set_irq() {
    // A planted lost interrupt stops here. The command still completes in the status register, so
    // a polling host sees the end while one that waits for the interrupt does not.
    if (lost_irq_) return;
    irq_ = true;
    if (host_) host_->drive_irq_changed();
}

// Shows BSY without DRQ or ERR until the event comes; op_ as the caller left it tells event() what
// to do then. The delay is a fixed part plus kSectorNs for each sector.
void AtaDrive::schedule_us(uint64_t us, uint64_t sectors) {
    status_ = static_cast<uint8_t>((status_ & ~(kDrq | kErr)) | kBsy);
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(us) + Clock::ns_to_cycles(sectors * kSectorNs));
}

void AtaDrive::finish_ok() {
    phase_ = Phase::Idle;
    op_ = Op::None;
    // The status is settled before set_irq, which calls into the host; a host that looks at the
    // drive from there finds the command complete.
    status_ = kDrdy | kDsc;
    set_irq();
}

void AtaDrive::finish_error(uint8_t err, std::optional<uint64_t> lba) {
    phase_ = Phase::Idle;
    op_ = Op::None;
    error_ = err;
    // Without an address the registers keep what the host wrote; with one they name the failing
    // sector.
    if (lba) set_lba_regs(*lba);
    status_ = kDrdy | kDsc | kErr;
    set_irq();
}

void AtaDrive::set_lba_regs(uint64_t lba) {
    if (!ext_ && !(device_ & 0x40)) {
        // A command addressed by cylinder, head and sector is answered in
        // the same terms, in the current geometry.
        const uint64_t per_cyl = uint64_t(heads_) * spt_;
        // LBA 2000 with 16 heads of 63 sectors is cylinder 1 and 992 sectors into it, so head 15
        // and sector 48, as sectors count from 1. per_cyl is nonzero because command 0x91 refuses
        // zero sectors and adds one to the head field.
        const uint64_t cyl = lba / per_cyl;
        const unsigned in_cyl = static_cast<unsigned>(lba % per_cyl);
        lba_low_ = {static_cast<uint8_t>(in_cyl % spt_ + 1), lba_low_.prev};
        lba_mid_ = {static_cast<uint8_t>(cyl), lba_mid_.prev};
        lba_high_ = {static_cast<uint8_t>(cyl >> 8), lba_high_.prev};
        device_ = static_cast<uint8_t>((device_ & 0xf0) | (in_cyl / spt_));
        return;
    }
    // The low three bytes become the current values and the high three the previous ones:
    // 0x0123456789ab leaves ab, 89, 67 current and 45, 23, 01 previous. A 28-bit command also gets
    // bits 24-27 in the device register.
    lba_low_ = {static_cast<uint8_t>(lba), static_cast<uint8_t>(lba >> 24)};
    lba_mid_ = {static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba >> 32)};
    lba_high_ = {static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 40)};
    if (!ext_) device_ = static_cast<uint8_t>((device_ & 0xf0) | ((lba >> 24) & 0x0f));
}

// The first matching entry in configuration order wins. Spent entries stay spent across resets, so
// abrt@cmd3 does not strike again when the numbering restarts.
bool AtaDrive::command_fault(AtaFault::Kind& kind) {
    for (AtaFault& f : cfg_.faults)
        if (f.by_command && !f.spent && (f.onward ? commands_ >= f.at : f.at == commands_)) {
            // The N-th command comes once; an onward fault stays unless
            // it was planted for one strike.
            if (!f.onward || f.once) f.spent = true;
            kind = f.kind;
            return true;
        }
    return false;
}

// Reports the lowest faulty address in the range, whatever the configuration order, so a DMA
// transfer can deliver the sectors before it: with faults at 105 and 102, a read of 100-109 gets
// 102. where is set just on a hit, and a :once fault is used up when it is the one reported.
std::optional<AtaFault::Kind> AtaDrive::lba_fault(uint64_t lba, uint32_t count, bool write, uint64_t& where) {
    AtaFault* hit = nullptr;
    for (AtaFault& f : cfg_.faults) {
        if (f.by_command || f.spent || f.at < lba || f.at >= lba + count) continue;
        if (f.kind == AtaFault::Kind::Media && write) continue;
        if (f.kind != AtaFault::Kind::Media && f.kind != AtaFault::Kind::Idnf && f.kind != AtaFault::Kind::Abort)
            continue;
        if (!hit || f.at < hit->at) hit = &f;
    }
    if (!hit) return std::nullopt;
    if (hit->once) hit->spent = true;
    where = hit->at;
    return hit->kind;
}

// Handles the kinds that lba_fault passes over, before any data moves. start_media must have set
// dma_ by then, as the CRC case tests it. True means the drive is to hang.
bool AtaDrive::lba_command_faults(uint64_t lba, uint32_t count) {
    bool stuck = false;
    for (AtaFault& f : cfg_.faults) {
        if (f.by_command || f.spent || f.at < lba || f.at >= lba + count) continue;
        switch (f.kind) {
        case AtaFault::Kind::StuckBusy: stuck = true; break;
        case AtaFault::Kind::LostIrq: lost_irq_ = true; break;
        case AtaFault::Kind::Crc:
            // Only an Ultra-DMA transfer has an interface CRC.
            if (!dma_ || udma_sel_ == 0xff) continue;
            pending_error_ = kIcrc | kAbrt;
            break;
        // continue moves on to the next fault and skips the once handling below, so a fault that
        // does not apply here is not used up.
        default: continue;
        }
        if (f.once) f.spent = true;
    }
    return stuck;
}

// Takes the address in one of three forms and checks that the whole range fits. A count of 0 means
// the maximum, 65536 sectors with ext and 256 without. On false, the outputs may or may not have
// been set.
bool AtaDrive::decode_lba(bool ext, uint64_t& lba, uint32_t& count) {
    if (ext) {
        lba = uint64_t(lba_high_.prev) << 40 | uint64_t(lba_mid_.prev) << 32 | uint64_t(lba_low_.prev) << 24 |
              uint64_t(lba_high_.cur) << 16 | uint64_t(lba_mid_.cur) << 8 | lba_low_.cur;
        count = uint32_t(count_.prev) << 8 | count_.cur;
        if (count == 0) count = 65536;
        return lba + count <= capacity_;
    }
    count = count_.cur ? count_.cur : 256;
    uint64_t limit = capacity_;
    if (device_ & 0x40) {
        if (cfg_.chs_only) return false;
        lba = uint64_t(device_ & 0x0f) << 24 | uint64_t(lba_high_.cur) << 16 | uint64_t(lba_mid_.cur) << 8 | lba_low_.cur;
        // 28-bit commands stop at the lba28 setting even on a larger disk, which forces a host to
        // use the 48-bit ones beyond it.
        limit = std::min<uint64_t>(capacity_, cfg_.lba28.value_or(0x0fffffff));
    } else {
        const uint64_t cyl = uint64_t(lba_high_.cur) << 8 | lba_mid_.cur;
        const unsigned head = device_ & 0x0f, sec = lba_low_.cur;
        // The inverse of set_lba_regs: cylinder 1, head 15, sector 48 at 16 by 63 is (1 * 16 + 15)
        // * 63 + 47 = 2000. Sector 0 must be refused, or the subtraction would reach the sector
        // before the track.
        if (sec == 0 || sec > spt_ || head >= heads_) return false;
        lba = (cyl * heads_ + head) * spt_ + sec - 1;
    }
    return lba + count <= limit;
}

bool AtaDrive::read_sectors(uint64_t lba, uint8_t* buf, uint32_t n) {
    if (!disk_.read(lba * kSector, buf, size_t(n) * kSector)) return false;
    // Cached sectors are laid over what the disk returned, so the host reads back its own writes
    // before they are flushed.
    if (!cache_.empty())
        for (uint32_t i = 0; i < n; ++i) {
            auto it = cache_.find(lba + i);
            if (it != cache_.end()) std::memcpy(buf + size_t(i) * kSector, it->second.data.data(), kSector);
        }
    return true;
}

bool AtaDrive::write_sectors(uint64_t lba, const uint8_t* buf, uint32_t n) {
    if (!powered_) return true;  // acknowledged, never stored
    if (wcache_ && cfg_.volatile_cache) {
        for (uint32_t i = 0; i < n; ++i) {
            Cached& c = cache_[lba + i];
            c.data.assign(buf + size_t(i) * kSector, buf + size_t(i + 1) * kSector);
            // A sector written twice keeps the newest data and the newest command number, and
            // cut_power then drops or keeps it with that command.
            c.write = writes_;
        }
        return true;
    }
    // Without volatile_cache the data goes straight to the backing, even while the write cache is
    // reported as on.
    return disk_.write(lba * kSector, buf, size_t(n) * kSector);
}

namespace {
// Scrambles the bits of its input, so that consecutive command numbers give unrelated low bits.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
}  // namespace

// The write command in the task file is never done.  What the cache held
// reaches the media or not by whole write commands, each decided by the
// seed and its number alone, so a cut is the same on every run.
void AtaDrive::cut_power() {
    std::map<uint64_t, bool> lost;  // write command -> dropped
    // One entry per write command, not per sector: emplace ignores a number that is already there,
    // so the sectors still cached from one command share its fate.
    for (const auto& [lba, c] : cache_) lost.emplace(c.write, false);
    uint64_t dropped = 0;
    for (auto& [w, gone] : lost) {
        // The low bit of the mixed value decides; an odd result loses the command.
        gone = splitmix64(cfg_.cut_seed ^ splitmix64(w)) & 1;
        dropped += gone;
    }
    bool ok = true;
    for (const auto& [lba, c] : cache_)
        if (!lost[c.write]) ok &= disk_.write(lba * kSector, c.data.data(), kSector);
    cache_.clear();
    powered_ = false;
    // No event is scheduled and event() ignores this phase, so the drive stays busy. power_ is
    // told last, when the drive's state is complete.
    phase_ = Phase::Stuck;
    status_ = kBsy;
    std::string why = "power cut at write command " + std::to_string(writes_) + " (LBA " +
                      std::to_string(lba_) + ", " + std::to_string(left_) + " sectors)";
    if (!lost.empty())
        why += "; " + std::to_string(dropped) + " of the " + std::to_string(lost.size()) +
               " write commands cached since the last flush lost (cut-seed " + std::to_string(cfg_.cut_seed) + ")";
    if (!ok) why += "; the host failed a write of the cache";
    if (power_) power_->power_cut(why);
}

// &= still performs the write after a failure, so one bad sector does not keep the rest from being
// tried. With the power cut, nothing is written and the result is true.
bool AtaDrive::flush() {
    bool ok = true;
    if (powered_)
        for (const auto& [lba, c] : cache_) ok &= disk_.write(lba * kSector, c.data.data(), kSector);
    cache_.clear();
    return ok;
}

// Clears the per-command state, looks for a fault by command number, then lets the opcode schedule
// event() or ask for data at once. A command ignored for BSY is neither counted nor logged.
// Refusals go into pending_error_, which event() reports after kCommandUs.
void AtaDrive::write_command(uint8_t cmd) {
    // A command written while busy is ignored (but for a stuck drive, which
    // only a reset frees).
    if (status_ & kBsy) return;
    clear_irq();
    ++commands_;
    if (cmd_log_) std::fprintf(cmd_log_, "%llu 0x%02x\n", static_cast<unsigned long long>(commands_), cmd);
    cmd_ = cmd;
    ext_ = false;
    dma_ = false;
    lost_irq_ = false;
    pending_error_.reset();
    error_lba_set_ = false;
    buf_.clear();
    pos_ = 0;
    AtaFault::Kind fk;
    bool crc_fault = false;
    if (command_fault(fk)) {
        switch (fk) {
        case AtaFault::Kind::StuckBusy:
            phase_ = Phase::Stuck;
            status_ = kBsy;
            return;
        case AtaFault::Kind::LostIrq: lost_irq_ = true; break;
        case AtaFault::Kind::Abort:
            phase_ = Phase::Busy;
            op_ = Op::None;
            pending_error_ = kAbrt;
            schedule_us(kCommandUs);
            return;
        case AtaFault::Kind::Media: pending_error_ = kUnc; break;
        case AtaFault::Kind::Idnf: pending_error_ = kIdnf; break;
        // Whether this applies depends on dma_, which the opcode switch has yet to set, so the
        // decision waits until after it.
        case AtaFault::Kind::Crc: crc_fault = true; break;
        }
    }
    phase_ = Phase::Busy;
    op_ = Op::None;
    switch (cmd) {
    case 0xec:  // IDENTIFY DEVICE
        op_ = Op::Identify;
        left_ = 1;
        block_ = 1;
        schedule_us(kCommandUs);
        return;
    // The four flags are ext, write, dma and multiple: 0x25, READ DMA EXT, is a 48-bit read by
    // DMA.
    case 0x20: case 0x21: start_media(false, false, false, false); break;
    case 0x24: start_media(true, false, false, false); break;
    case 0x30: case 0x31: start_media(false, true, false, false); break;
    case 0x34: start_media(true, true, false, false); break;
    case 0xc4: start_media(false, false, false, true); break;
    case 0x29: start_media(true, false, false, true); break;
    case 0xc5: start_media(false, true, false, true); break;
    case 0x39: start_media(true, true, false, true); break;
    case 0xc8: case 0xc9: start_media(false, false, true, false); break;
    case 0x25: start_media(true, false, true, false); break;
    case 0xca: case 0xcb: start_media(false, true, true, false); break;
    case 0x35: start_media(true, true, true, false); break;
    // No data moves, but planted read faults are looked up as for a read, and the failing address
    // is kept so that event() can put it in the registers.
    case 0x40: case 0x41: case 0x42: {  // READ VERIFY (EXT)
        ext_ = cmd == 0x42;
        uint64_t lba;
        uint32_t n;
        if ((ext_ && !cfg_.lba48) || !decode_lba(ext_, lba, n)) {
            pending_error_ = ext_ && !cfg_.lba48 ? kAbrt : kIdnf;
        } else {
            uint64_t where;
            if (auto k = lba_fault(lba, n, false, where)) {
                pending_error_ = *k == AtaFault::Kind::Media ? kUnc : *k == AtaFault::Kind::Idnf ? kIdnf : kAbrt;
                error_lba_ = where;
                error_lba_set_ = true;
            }
        }
        schedule_us(kCommandUs);
        break;
    }
    case 0xef: set_features(); break;
    // Changes the translation for cylinder, head and sector addresses: a count of 63 with head
    // field 15 gives 16 heads of 63 sectors. Zero sectors would break the later divisions by this
    // geometry.
    case 0x91:  // INITIALIZE DEVICE PARAMETERS
        if (count_.cur == 0) pending_error_ = kAbrt;
        else {
            spt_ = count_.cur;
            heads_ = static_cast<uint16_t>((device_ & 0x0f) + 1);
        }
        schedule_us(kCommandUs);
        break;
    // The count must be a power of two within the configured maximum. 0 also passes and turns the
    // mode off, after which start_media aborts the multiple commands.
    case 0xc6: {  // SET MULTIPLE MODE
        const unsigned n = count_.cur;
        if (cfg_.multiple == 0 || n > cfg_.multiple || (n & (n - 1)) != 0) pending_error_ = kAbrt;
        else mult_ = n;
        schedule_us(kCommandUs);
        break;
    }
    case 0xe7: case 0xea:  // FLUSH CACHE (EXT)
        if (cmd == 0xea && !cfg_.lba48) pending_error_ = kAbrt;
        else if (!flush()) pending_error_ = kAbrt;
        schedule_us(kCommandUs, cache_.size());
        break;
    case 0xe0: case 0x94:  // STANDBY IMMEDIATE
        // The cache is committed before standby, so a power cut that follows finds no cached write
        // to lose.
        if (!flush()) pending_error_ = kAbrt;
        standby_ = true;
        schedule_us(kCommandUs);
        break;
    case 0xe1: case 0x95:  // IDLE IMMEDIATE
        standby_ = false;
        schedule_us(kCommandUs);
        break;
    case 0xe5: case 0x98:  // CHECK POWER MODE
        // 0x00 reports standby and 0xff active or idle; start_media clears the flag, so a media
        // command wakes the drive.
        count_.write(standby_ ? 0x00 : 0xff);
        schedule_us(kCommandUs);
        break;
    case 0x06:  // DATA SET MANAGEMENT: TRIM ranges, one 512-byte block each
        if (!cfg_.trim || (feature_.cur & 0x01) == 0 || count_.cur == 0) {
            pending_error_ = kAbrt;
            schedule_us(kCommandUs);
            break;
        }
        // The range blocks come through the data port, the first one at once and without an
        // interrupt, as in a PIO write. store_block hands each full block to do_trim.
        op_ = Op::Trim;
        left_ = count_.cur;
        block_ = 1;
        phase_ = Phase::PioOut;
        buf_.assign(kSector, 0);
        status_ = kDrdy | kDsc | kDrq;
        return;
    case 0xb0: smart(); break;
    default:
        if ((cmd & 0xf0) == 0x10) {  // RECALIBRATE
            schedule_us(kCommandUs);
            break;
        }
        // IDENTIFY PACKET DEVICE, DEVICE RESET (not an ATAPI device) and
        // everything this drive does not know.
        pending_error_ = kAbrt;
        schedule_us(kCommandUs);
        break;
    }
    // dma_ is known by now, and event() has not run yet, so an error set here is still reported
    // for this command.
    if (crc_fault && dma_ && udma_sel_ != 0xff) pending_error_ = kIcrc | kAbrt;
}

void AtaDrive::set_features() {
    const uint8_t m = count_.cur;
    switch (feature_.cur) {
    // The upper five bits of the count register give the kind of mode and the lower three its
    // number: 0x45 is Ultra-DMA 5, 0x0c is PIO 4. The comparison is made in int so that a maximum
    // of -1 refuses mode 0 too. Choosing a multiword or Ultra-DMA mode drops the other kind; a PIO
    // choice leaves both.
    case 0x03:
        if (m == 0x00 || m == 0x01) pio_sel_ = 0xff;
        else if ((m & 0xf8) == 0x08 && int(m & 7) <= cfg_.pio_max) pio_sel_ = m & 7;
        else if ((m & 0xf8) == 0x20 && int(m & 7) <= cfg_.mwdma_max) {
            mwdma_sel_ = m & 7;
            udma_sel_ = 0xff;
        } else if ((m & 0xf8) == 0x40 && int(m & 7) <= cfg_.udma_max) {
            udma_sel_ = m & 7;
            mwdma_sel_ = 0xff;
        } else
            pending_error_ = kAbrt;
        break;
    case 0x02: wcache_ = true; break;
    case 0x82:
        // Flushed before the cache goes off. A sector left behind would hide newer data, since
        // read_sectors prefers cached sectors while write_sectors would now go to the disk.
        if (!flush()) pending_error_ = kAbrt;
        wcache_ = false;
        break;
    case 0x55: case 0xaa: case 0x66: case 0xcc: break;  // look-ahead, power-on defaults
    default: pending_error_ = kAbrt; break;
    }
    schedule_us(kCommandUs);
}

void AtaDrive::smart() {
    // 0x4f and 0xc2 in the cylinder registers are the SMART key, without which the command aborts.
    // While SMART is off, just the enable function, 0xd8, gets through.
    const bool key = lba_mid_.cur == 0x4f && lba_high_.cur == 0xc2;
    const uint8_t f = feature_.cur;
    if (!key || (!smart_on_ && f != 0xd8)) {
        pending_error_ = kAbrt;
        schedule_us(kCommandUs);
        return;
    }
    switch (f) {
    case 0xd0: case 0xd1:  // READ DATA / THRESHOLDS
        op_ = Op::Smart;
        left_ = 1;
        block_ = 1;
        break;
    case 0xd8: smart_on_ = true; break;
    case 0xd9: smart_on_ = false; break;
    case 0xda: break;  // RETURN STATUS: the key stays, threshold not exceeded
    default: pending_error_ = kAbrt; break;
    }
    schedule_us(kCommandUs);
}

// Common start of the read and write commands. Support is checked first, then the address, then
// planted faults, then the power cut. A refused command leaves with op_ None, so event() reports
// the error and does not enter the data path.
void AtaDrive::start_media(bool ext, bool write, bool dma, bool multiple) {
    ext_ = ext;
    dma_ = dma;
    standby_ = false;
    op_ = write ? Op::Write : Op::Read;
    uint64_t lba = 0;
    uint32_t n = 0;
    if ((ext && !cfg_.lba48) || (multiple && mult_ == 0) || (dma && cfg_.mwdma_max < 0 && cfg_.udma_max < 0)) {
        op_ = Op::None;
        pending_error_ = kAbrt;
        schedule_us(kCommandUs);
        return;
    }
    if (!decode_lba(ext, lba, n)) {
        op_ = Op::None;
        pending_error_ = kIdnf;
        schedule_us(kCommandUs);
        return;
    }
    lba_ = lba;
    left_ = n;
    // Sectors handed over per data request: one, or the count set by SET MULTIPLE MODE.
    block_ = multiple ? mult_ : 1;
    if (lba_command_faults(lba, n)) {
        phase_ = Phase::Stuck;
        status_ = kBsy;
        return;
    }
    if (write) {
        // Counted after the checks above, so a write that was refused or hung does not use up a
        // number.
        ++writes_;
        disk_.write_command_taken(lba, n);
        if (cfg_.stop_after_writes && writes_ == *cfg_.stop_after_writes && powered_) {
            cut_power();
            return;
        }
        // With power-cut-after=3, writes 1-3 are taken normally and the fourth turns the power
        // off; from then on write_sectors acknowledges data and drops it. Clearing the cache also
        // loses unflushed sectors of the first three.
        if (cfg_.power_cut_after && writes_ > *cfg_.power_cut_after && powered_) {
            powered_ = false;
            cache_.clear();
        }
    }
    if (write && !dma) {
        // The first block is asked for at once, without an interrupt.
        phase_ = Phase::PioOut;
        buf_.assign(size_t(std::min(block_, left_)) * kSector, 0);
        pos_ = 0;
        status_ = kDrdy | kDsc | kDrq;
        // An error planted on the command ends a PIO write before any data is taken. It has to be
        // reported here, because no event is scheduled on this path.
        if (pending_error_) {
            finish_error(*pending_error_, lba_);
            pending_error_.reset();
        }
        return;
    }
    // DMA is timed for the whole transfer, PIO for its first block; read_data schedules the blocks
    // after that.
    schedule_us(kCommandUs, dma ? n : std::min(block_, left_));
}

// Fills buf_ with the next block: 40 sectors with a multiple count of 16 go as 16, 16 and 8. A
// fault anywhere in a block fails that whole block. The interrupt means that data is ready, so it
// comes after the buffer and DRQ are in place.
void AtaDrive::load_block() {
    const uint32_t n = std::min(block_, left_);
    buf_.assign(size_t(n) * kSector, 0);
    pos_ = 0;
    if (op_ == Op::Identify) {
        uint16_t w[256];
        identify(w);
        for (unsigned i = 0; i < 256; ++i) {
            // Words are stored low byte first, the order in which read_data puts them together
            // again.
            buf_[2 * i] = static_cast<uint8_t>(w[i]);
            buf_[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        }
    } else if (op_ == Op::Smart) {
        buf_[0] = 0x10;  // data structure revision
        uint8_t sum = 0;
        for (unsigned i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + buf_[i]);
        // Makes the 512 bytes add up to zero: with 0x10 as the one nonzero byte before it, the
        // checksum is 0xf0.
        buf_[511] = static_cast<uint8_t>(-sum);
    } else {
        uint64_t where;
        if (auto k = lba_fault(lba_, n, false, where)) {
            finish_error(*k == AtaFault::Kind::Media ? kUnc : *k == AtaFault::Kind::Idnf ? kIdnf : kAbrt, where);
            return;
        }
        if (!read_sectors(lba_, buf_.data(), n)) {
            finish_error(kUnc, lba_);
            return;
        }
    }
    phase_ = Phase::PioIn;
    status_ = kDrdy | kDsc | kDrq;
    set_irq();
}

// Consumes a full buffer from write_data. A failure goes into pending_error_, not straight to
// finish_error, because the drive is busy for a while first and event() reports the error
// afterwards.
void AtaDrive::store_block() {
    const uint32_t n = static_cast<uint32_t>(buf_.size() / kSector);
    if (op_ == Op::Trim) {
        do_trim();
        if (pending_error_) return;
    } else {
        uint64_t where;
        if (auto k = lba_fault(lba_, n, true, where)) {
            pending_error_ = *k == AtaFault::Kind::Idnf ? kIdnf : kAbrt;
            error_lba_ = where;
            return;
        }
        if (!write_sectors(lba_, buf_.data(), n)) {
            pending_error_ = kAbrt;
            error_lba_ = lba_;
            return;
        }
        lba_ += n;
    }
    left_ -= n;
}

void AtaDrive::do_trim() {
    static const std::vector<uint8_t> zero(kSector * 64, 0);
    // 64 entries of eight bytes, each a 48-bit LBA and a 16-bit count, low bytes first; a zero
    // count is an unused entry. Sectors are zeroed through write_sectors, so the cache and a power
    // cut treat them like written data. A range of 65535 sectors takes 1024 writes. Ranges ahead
    // of an invalid one stay trimmed.
    for (unsigned e = 0; e < kSector / 8; ++e) {
        uint64_t lba = 0;
        for (unsigned b = 0; b < 6; ++b) lba |= uint64_t(buf_[e * 8 + b]) << (8 * b);
        uint32_t n = buf_[e * 8 + 6] | uint32_t(buf_[e * 8 + 7]) << 8;
        if (n == 0) continue;
        if (lba + n > capacity_) {
            pending_error_ = kAbrt;
            error_lba_ = lba;
            return;
        }
        while (n) {
            const uint32_t k = std::min<uint32_t>(n, 64);
            if (!write_sectors(lba, zero.data(), k)) {
                pending_error_ = kAbrt;
                return;
            }
            lba += k;
            n -= k;
        }
    }
}

// Outside a read block the result is all ones. size is the access width in bytes, and the first
// byte goes to the low end. Taking the last byte of a block either ends the command, without
// another interrupt, or schedules event() to load the next block.
uint32_t AtaDrive::read_data(unsigned size) {
    if (phase_ != Phase::PioIn) return size == 4 ? 0xffffffffu : 0xffffu;
    uint32_t v = 0;
    for (unsigned i = 0; i < size && pos_ < buf_.size(); ++i) v |= uint32_t(buf_[pos_++]) << (8 * i);
    if (pos_ >= buf_.size()) {
        // Taken before buf_ is cleared; the min below keeps the unsigned left_ from wrapping.
        const uint32_t n = static_cast<uint32_t>(buf_.size() / kSector);
        left_ -= std::min(left_, n);
        lba_ += n;
        buf_.clear();
        if (left_ == 0) {
            phase_ = Phase::Idle;
            op_ = Op::None;
            status_ = kDrdy | kDsc;
        } else {
            phase_ = Phase::Busy;
            schedule_us(1, std::min(block_, left_));
        }
    }
    return v;
}

// Data outside a write block is ignored. Once the buffer is full, store_block consumes it, and
// event() decides from pending_error_ and left_ whether to fail, finish or ask for the next block.
void AtaDrive::write_data(unsigned size, uint32_t v) {
    if (phase_ != Phase::PioOut) return;
    for (unsigned i = 0; i < size && pos_ < buf_.size(); ++i) buf_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
    if (pos_ < buf_.size()) return;
    store_block();
    phase_ = Phase::Busy;
    schedule_us(1, buf_.size() / kSector);
}

// The command and the start of the DMA engine may come in either order. If the command was first,
// event() left the drive in DmaWait and this call wakes it; in other phases the call does nothing.
void AtaDrive::dma_started() {
    if (phase_ == Phase::DmaWait) {
        phase_ = Phase::Busy;
        schedule_us(1);
    }
}

// Moves the whole transfer in one step. good counts the bytes ahead of a fault: one on the fourth
// of eight sectors leaves 3 * 512 = 1536 bytes to move before the error is reported at that
// sector.
void AtaDrive::run_dma() {
    const size_t bytes = size_t(left_) * kSector;
    std::vector<uint8_t> data(bytes, 0);
    size_t good = bytes;  // bytes before a media fault
    std::optional<uint8_t> err = pending_error_;
    uint64_t err_lba = lba_;
    uint64_t where;
    if (auto k = lba_fault(lba_, left_, op_ == Op::Write, where)) {
        good = size_t(where - lba_) * kSector;
        err = *k == AtaFault::Kind::Media ? kUnc : *k == AtaFault::Kind::Idnf ? kIdnf : kAbrt;
        err_lba = where;
    } else if (err && *err != (kIcrc | kAbrt)) {
        // Other planted errors stop the transfer before any data. A CRC error lets the data
        // through and is reported at the end.
        good = 0;
    }
    AtaDriveHost::DmaResult r;
    if (op_ == Op::Read) {
        if (good && !read_sectors(lba_, data.data(), static_cast<uint32_t>(good / kSector))) {
            good = 0;
            err = kUnc;
        }
        if (good && host_) r = host_->dma_move(true, data.data(), good);
    } else if (good && host_) {
        r = host_->dma_move(false, data.data(), good);
        // Partial sectors are not stored: 1300 bytes moved give 1024, two sectors.
        const size_t whole = r.moved / kSector * kSector;
        if (whole && !write_sectors(lba_, data.data(), static_cast<uint32_t>(whole / kSector))) err = kAbrt;
    }
    if (!r.error && r.moved < good && !err) {
        // The descriptor table ended before the transfer did.
        err = kAbrt;
        // If the table ended after 1300 of 4096 bytes, the error names the third sector, lba_ + 2.
        err_lba = lba_ + r.moved / kSector;
    }
    left_ = 0;
    pending_error_.reset();
    if (err) finish_error(*err, err_lba);
    else finish_ok();
}

void AtaDrive::on_event(void* ctx) { static_cast<AtaDrive*>(ctx)->event(); }

// Runs when the scheduled time is up, and op_ picks the next step. A PIO write of three single
// sectors raises three interrupts, one after each block and the last from finish_ok, because
// start_media asked for the first block without one. DMA commands break out of the switch and
// leave pending_error_ to run_dma.
void AtaDrive::event() {
    if (phase_ == Phase::Stuck) return;
    switch (op_) {
    case Op::Reset:
        // Power-up or reset done; no interrupt.
        phase_ = Phase::Idle;
        op_ = Op::None;
        status_ = kDrdy | kDsc;
        return;
    case Op::None:
    case Op::Identify:
    case Op::Smart:
        if (pending_error_) {
            // Copied out first, because reset() empties the optional.
            const uint8_t e = *pending_error_;
            pending_error_.reset();
            if (error_lba_set_) finish_error(e, error_lba_);
            else finish_error(e);
            return;
        }
        if (op_ == Op::None) finish_ok();
        else load_block();
        return;
    case Op::Read:
        if (dma_) break;
        if (pending_error_) {
            const uint8_t e = *pending_error_;
            pending_error_.reset();
            finish_error(e, lba_);
            return;
        }
        load_block();
        return;
    case Op::Write:
    case Op::Trim:
        if (dma_) break;
        if (pending_error_) {
            const uint8_t e = *pending_error_;
            pending_error_.reset();
            finish_error(e, error_lba_);
            return;
        }
        if (left_ == 0) {
            finish_ok();
            return;
        }
        buf_.assign(size_t(std::min(block_, left_)) * kSector, 0);
        pos_ = 0;
        phase_ = Phase::PioOut;
        status_ = kDrdy | kDsc | kDrq;
        set_irq();
        return;
    }
    // DMA: the engine must run before data moves.
    if (!host_ || !host_->dma_running()) {
        // The drive waits here without an event until dma_started schedules one.
        phase_ = Phase::DmaWait;
        status_ = kDrdy | kDsc | kBsy;
        return;
    }
    run_dma();
}

void AtaDrive::identify(uint16_t w[256]) const {
    std::fill(w, w + 256, 0);
    // ATA strings are padded with blanks and keep the first character in the high byte of each
    // word: AB becomes 0x4142.
    auto put = [&](unsigned first, unsigned words, const std::string& s) {
        std::string p = s;
        p.resize(words * 2, ' ');
        for (unsigned i = 0; i < words; ++i)
            w[first + i] = static_cast<uint16_t>(uint8_t(p[2 * i]) << 8 | uint8_t(p[2 * i + 1]));
    };
    // 2,097,152 sectors at 16 heads of 63 give 2080 cylinders; a larger disk stops at 16383.
    const uint64_t chs_cyl = std::min<uint64_t>(16383, capacity_ / (uint64_t(def_heads_) * def_spt_));
    w[0] = 0x0040;  // fixed ATA device
    w[1] = static_cast<uint16_t>(chs_cyl);
    w[2] = 0xc837;
    w[3] = def_heads_;
    w[6] = def_spt_;
    put(10, 10, cfg_.serial);
    put(23, 4, cfg_.firmware);
    put(27, 20, cfg_.model);
    if (cfg_.multiple) w[47] = static_cast<uint16_t>(0x8000 | cfg_.multiple);
    w[48] = cfg_.cap32 ? 0x0001 : 0;
    const bool dma = cfg_.mwdma_max >= 0 || cfg_.udma_max >= 0;
    // Capability bits: IORDY and its disabling (11 and 10), LBA (9) and DMA (8).
    w[49] = static_cast<uint16_t>(0x0800 | 0x0400 | (cfg_.chs_only ? 0 : 0x0200) | (dma ? 0x0100 : 0));
    w[50] = 0x4000;
    w[53] = static_cast<uint16_t>(0x0003 | (cfg_.udma_max >= 0 ? 0x0004 : 0));
    // The current translation addresses at most 16,514,064 sectors
    // (16383 cylinders of 16 heads of 63 sectors); a larger disk reports
    // that much, and words 57-58 stay the product of words 54-56.
    const uint64_t per_cyl = uint64_t(heads_) * spt_;
    const uint64_t cur_cyl =
        std::min<uint64_t>({65535, capacity_ / per_cyl, uint64_t(16383) * 16 * 63 / per_cyl});
    const uint64_t cur_cap = cur_cyl * heads_ * spt_;
    w[54] = static_cast<uint16_t>(cur_cyl);
    w[55] = heads_;
    w[56] = spt_;
    w[57] = static_cast<uint16_t>(cur_cap);
    w[58] = static_cast<uint16_t>(cur_cap >> 16);
    if (mult_) w[59] = static_cast<uint16_t>(0x0100 | mult_);
    if (!cfg_.chs_only) {
        // Never more than the drive holds.
        const uint64_t c28 = std::min<uint64_t>(cfg_.lba28.value_or(0x0fffffff), std::min<uint64_t>(capacity_, 0x0fffffff));
        w[60] = static_cast<uint16_t>(c28);
        w[61] = static_cast<uint16_t>(c28 >> 16);
    }
    // The low byte is a mask of supported modes and the high byte marks the selected one: a
    // maximum of 2 with mode 2 selected gives 0x0407. A maximum of -1 skips the loop. Word 88 is
    // built the same way for Ultra-DMA.
    for (int i = 0; i <= cfg_.mwdma_max; ++i) w[63] |= static_cast<uint16_t>(1u << i);
    if (mwdma_sel_ != 0xff) w[63] |= static_cast<uint16_t>(0x100u << mwdma_sel_);
    w[65] = w[66] = 120;
    ata_pio_mode_words(cfg_.pio_max, w);
    w[80] = 0x00f0;  // ATA-4 to ATA/ATAPI-7
    w[82] = 0x4000 | 0x0040 | 0x0020 | 0x0008 | 0x0001;  // NOP, look-ahead, write cache, PM, SMART
    // Bit 14 marks the word as valid and 0x1000 is FLUSH CACHE. 0x2400 stands for 48-bit
    // addressing and FLUSH CACHE EXT, which write_command also refuses without lba48.
    w[83] = static_cast<uint16_t>(0x4000 | 0x1000 | (cfg_.lba48 ? 0x2400 : 0));
    w[84] = 0x4000;
    // Words 85-87 tell what is enabled now, where 82-84 tell what is supported, so the write cache
    // and SMART bits follow the live flags.
    w[85] = static_cast<uint16_t>(0x4000 | 0x0040 | (wcache_ ? 0x0020 : 0) | 0x0008 | (smart_on_ ? 0x0001 : 0));
    w[86] = static_cast<uint16_t>(0x1000 | (cfg_.lba48 ? 0x2400 : 0));
    w[87] = 0x4000;
    for (int i = 0; i <= cfg_.udma_max; ++i) w[88] |= static_cast<uint16_t>(1u << i);
    if (udma_sel_ != 0xff) w[88] |= static_cast<uint16_t>(0x100u << udma_sel_);
    // Bit 13 reports an 80-conductor cable, which drivers look for before they use Ultra-DMA modes
    // above 2.
    w[93] = static_cast<uint16_t>(0x4000 | 0x2000 | (unit_ ? 0x0100 | 0x0300 : 0x000b));
    if (cfg_.lba48) {
        w[100] = static_cast<uint16_t>(capacity_);
        w[101] = static_cast<uint16_t>(capacity_ >> 16);
        w[102] = static_cast<uint16_t>(capacity_ >> 32);
        w[103] = static_cast<uint16_t>(capacity_ >> 48);
    }
    w[106] = 0x4000;  // one logical sector per physical one, 512 bytes
    if (cfg_.trim) {
        w[169] = 0x0001;
        w[217] = 0x0001;  // not rotating
    }
    // The signature goes in before the summing so that it is part of the sum; the high byte then
    // brings all 512 bytes to zero, so a sum of 0xf3 gives 0x0d. This has to stay the last step,
    // as a later change to a word would spoil the checksum.
    w[255] = 0x00a5;
    uint8_t sum = 0;
    for (unsigned i = 0; i < 256; ++i) sum = static_cast<uint8_t>(sum + (w[i] & 0xff) + (w[i] >> 8));
    w[255] = static_cast<uint16_t>(0x00a5 | uint16_t(uint8_t(-sum)) << 8);
}

}  // namespace emu
