/*
 * Carries a SCSI command from its command block to status, sense data and log entry, with the
 * parts common to the unit types. Target::execute hands the block to Lun::start, which applies
 * planned faults and pending unit attentions, then tries the unit's own commands before the common
 * ones. Handlers record failure in Cmd and leave data for the host in `in_`; finish turns that
 * into the status and logs it. A command that needs host data stays open after start, and data_out
 * must follow to complete it.
 */
#include "dev/scsi/target.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "dev/scsi/cdrom.h"
#include "dev/scsi/disk.h"
#include "dev/scsi/tape.h"

namespace emu::scsi {

// Most significant byte first: 01 02 with n = 2 gives 0x0102. At most 8 bytes fit the result.
uint64_t get_be(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Bits above the n bytes are dropped silently, so callers bound the value where that matters.
void put_be(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Fixed-width field: longer text is cut, shorter text padded with blanks, and no terminator is
// written.
void put_string(uint8_t* p, size_t n, const std::string& s) {
    for (size_t i = 0; i < n; ++i) p[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

Sense make_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    Sense s;
    s.key = key;
    s.asc = asc;
    s.ascq = ascq;
    return s;
}

std::array<uint8_t, Sense::kFixedLength> Sense::fixed() const {
    std::array<uint8_t, kFixedLength> b{};
    b[0] = static_cast<uint8_t>(0x70 | (info_valid ? 0x80 : 0));
    b[2] = static_cast<uint8_t>((key & 0x0f) | (filemark ? 0x80 : 0) | (eom ? 0x40 : 0) | (ili ? 0x20 : 0));
    // A negative residue goes out as two's complement: -512 becomes ff ff fe 00.
    put_be(&b[3], static_cast<uint32_t>(info), 4);
    b[7] = kFixedLength - 8;
    b[12] = asc;
    b[13] = ascq;
    if (field_valid) {
        // Bytes 15 to 17 point at the offending byte; 0x40 says it lies in the command block
        // rather than in the parameter data.
        b[15] = static_cast<uint8_t>(0x80 | (field_in_cdb ? 0x40 : 0));
        put_be(&b[16], field, 2);
    }
    return b;
}

namespace {

// Operation codes every unit answers.
enum : uint8_t {
    kTestUnitReady = 0x00,
    kRequestSense = 0x03,
    kInquiry = 0x12,
    kModeSelect6 = 0x15,
    kModeSense6 = 0x1a,
    kStartStopUnit = 0x1b,
    kPreventAllow = 0x1e,
    kWriteBuffer = 0x3b,
    kReadBuffer = 0x3c,
    kModeSelect10 = 0x55,
    kModeSense10 = 0x5a,
};

// The command block's length by its group code.
size_t cdb_length(uint8_t op) {
    // The top three bits are the group: 0x2b is in group 1, so 10 bytes. The largest result, 16,
    // matches the size of cdb_, from which write_log copies this many.
    switch (op >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
    }
}

}  // namespace

Lun::Lun(const LunConfig& cfg, Medium* medium) : cfg_(cfg), medium_(medium), buffer_(kBufferSize, 0xa5) {
    if (!cfg_.cmd_log.empty()) log_file_ = std::fopen(cfg_.cmd_log.c_str(), "we");
    // A medium that cannot be written makes the unit write-protected whatever the configuration
    // says.
    if (cfg_.read_only || (medium_ && !medium_->writable())) cfg_.read_only = true;
    power_on(0);
}

Lun::~Lun() {
    if (log_file_) std::fclose(log_file_);
}

void Lun::power_on(uint64_t now_ns) {
    status_ = kGood;
    phase_ = Phase::None;
    in_.clear();
    awaiting_out_ = false;
    sense_ = {};
    attention_.clear();
    if (cfg_.reset_attention) add_attention(0x29, 0x00);
    // `no_medium` counts only for a removable unit; a fixed one always starts loaded.
    loaded_ = !(cfg_.no_medium && cfg_.removable);
    prevent_ = false;
    started_ = !cfg_.stopped;
    ready_at_ = now_ns + cfg_.spinup_ms * 1000000;
    on_reset(true);
}

// Pending sense, the loaded and started states and any spin-up time are left alone. Data that
// arrives later for the dropped command is ignored by data_out.
void Lun::reset(uint64_t now_ns) {
    // The command in progress goes; the medium and its lock stay.
    awaiting_out_ = false;
    phase_ = Phase::None;
    in_.clear();
    if (cfg_.reset_attention) {
        attention_.clear();
        add_attention(0x29, 0x00);
    }
    on_reset(false);
}

void Lun::change_medium(bool present) {
    // Repeating the present state raises no attention. A removal raises none either; commands that
    // need the medium then fail in ready.
    if (present == loaded_) return;
    loaded_ = present;
    if (present) add_attention(0x28, 0x00);
    on_load(present);
}

// Sense is handed out once, so a REQUEST SENSE after autosense does not report the same error
// again.
Sense Lun::take_sense() {
    Sense s = sense_;
    sense_ = {};
    return s;
}

void Lun::transport_failed(uint8_t key, uint8_t asc, uint8_t ascq) {
    status_ = kCheckCondition;
    sense_ = make_sense(key, asc, ascq);
    awaiting_out_ = false;
    if (!log_.empty()) {
        log_.back().status = status_;
        log_.back().sense = sense_;
    }
}

// Also withdraws data already prepared and any request for host data, so a handler may refuse at
// any point. Handlers that want to keep their data set check and sense themselves.
void Lun::fail(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq) {
    c.check = true;
    c.sense = make_sense(key, asc, ascq);
    in_.clear();
    out_len_ = 0;
    phase_ = Phase::None;
    awaiting_out_ = false;
}

void Lun::invalid_field(Cmd& c, uint16_t byte) {
    fail(c, kIllegalRequest, 0x24);
    c.sense.field_valid = true;
    c.sense.field = byte;
}

void Lun::invalid_parameter(Cmd& c, uint16_t byte) {
    fail(c, kIllegalRequest, 0x26);
    c.sense.field_valid = true;
    c.sense.field_in_cdb = false;
    c.sense.field = byte;
}

void Lun::answer(std::vector<uint8_t> data, size_t alloc) {
    // Cutting to the allocation length is not an error. An empty result means the command has no
    // data phase.
    if (data.size() > alloc) data.resize(alloc);
    in_ = std::move(data);
    phase_ = in_.empty() ? Phase::None : Phase::In;
}

// The first cause found wins: no medium, then stopped, then still spinning up. The result is read
// from c.check, so that must be false on entry.
bool Lun::ready(Cmd& c) {
    if (!loaded_) fail(c, kNotReady, 0x3a);
    else if (!started_) fail(c, kNotReady, 0x04, 0x02);
    else if (c.now < ready_at_) fail(c, kNotReady, 0x04, 0x01);
    return !c.check;
}

void Lun::cut_power(const std::string& why) {
    powered_ = false;
    if (power_cut_) power_cut_(why);
}

const Fault* Lun::strike(uint8_t op) {
    for (Fault& f : cfg_.faults) {
        if (f.spent) continue;
        const bool exact = f.at == commands_;
        // A lasting sense fault at command 5 also fails 6, 7 and so on, but lets later INQUIRY and
        // REQUEST SENSE through. Command 5 itself fails whatever its operation code. Other faults
        // strike once.
        const bool later = f.kind == Fault::Kind::Sense && !f.once && commands_ > f.at && op != kRequestSense &&
                           op != kInquiry;
        if (!exact && !later) continue;
        if (f.kind != Fault::Kind::Sense || f.once) f.spent = true;
        return &f;
    }
    return nullptr;
}

void Lun::start(const uint8_t* cdb, size_t len, uint64_t now_ns) {
    in_.clear();
    out_len_ = 0;
    awaiting_out_ = false;
    phase_ = Phase::None;
    block_bytes_ = 0;
    status_ = kGood;
    if (!powered_) {
        // Such commands are neither counted nor logged, so the numbers that faults are matched
        // against stand still.
        status_ = kBusy;  // the run ends at the cut; nothing answers meanwhile
        return;
    }
    ++commands_;
    // Short blocks (a 16-byte command in a 12-byte packet) read as zeros.
    cdb_.assign(16, 0);
    std::copy_n(cdb, std::min<size_t>(len, 16), cdb_.begin());
    Cmd c;
    c.cdb = cdb_.data();
    c.op = cdb_[0];
    c.len = cdb_length(c.op);
    c.now = now_ns;

    if (const Fault* f = strike(c.op)) {
        if (f->kind == Fault::Kind::Sense) {
            c.check = true;
            c.sense = f->sense;
            return finish(c);
        }
        status_ = f->kind == Fault::Kind::Busy ? kBusy : kTaskSetFull;
        // Goes straight to the log because finish would replace this status with GOOD.
        return write_log(c);
    }
    // Sense lives until the next command, except that REQUEST SENSE must still find it.
    if (c.op != kRequestSense) sense_ = {};
    // One attention is reported per command, and that command is not executed; the host has to
    // send it again. INQUIRY and REQUEST SENSE run regardless.
    if (!attention_.empty() && c.op != kInquiry && c.op != kRequestSense) {
        c.check = true;
        c.sense = attention_.front();
        attention_.pop_front();
        return finish(c);
    }
    uint8_t need = kAny;
    // The unit's own table comes first, so a tape handles 0x1b as LOAD/UNLOAD and never reaches
    // start_stop.
    if (lookup(c.op, need)) {
        if (!(need & kMedium) || ready(c)) run(c);
    } else {
        bool handled = false;
        run_common(c, handled);
        if (!handled) fail(c, kIllegalRequest, 0x20);
    }
    finish(c);
}

void Lun::data_out(const uint8_t* data, size_t n, uint64_t now_ns) {
    if (!awaiting_out_) return;
    // Cleared before the handlers run, because finish returns without a status while it is set.
    awaiting_out_ = false;
    // The Cmd used by start is gone by now, so it is rebuilt from the command block kept in cdb_.
    Cmd c;
    c.cdb = cdb_.data();
    c.op = cdb_[0];
    c.len = cdb_length(c.op);
    c.now = now_ns;
    switch (c.op) {
    case kWriteBuffer: {
        // buffer_cmd has checked the offset against the buffer size, so this cannot wrap; data
        // beyond the room is dropped.
        const size_t room = kBufferSize - buffer_offset_;
        std::copy_n(data, std::min(n, room), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_offset_));
        break;
    }
    case kModeSelect6:
    case kModeSelect10: mode_select_data(c, data, std::min(n, out_len_)); break;
    default: receive(c, data, n); break;
    }
    finish(c);
}

void Lun::finish(Cmd& c) {
    if (awaiting_out_) return;  // the command goes on with its data
    if (!powered_) {
        status_ = kBusy;  // cut in the middle: no status the host could take for done
        in_.clear();
        phase_ = Phase::None;
    } else if (c.check) {
        status_ = kCheckCondition;
        sense_ = c.sense;
    } else {
        status_ = kGood;
    }
    write_log(c);
}

// A TEST UNIT READY that succeeds as the 12th command gives the line "12 cdb 00 00 00 00 00 00
// status 0x00". In memory only the newest kLogKept entries stay.
void Lun::write_log(const Cmd& c) {
    LogEntry e;
    e.n = commands_;
    e.cdb.assign(cdb_.begin(), cdb_.begin() + static_cast<std::ptrdiff_t>(c.len));
    e.status = status_;
    if (status_ == kCheckCondition) e.sense = sense_;
    if (log_file_) {
        std::string line = std::to_string(e.n) + " cdb";
        char hex[4];
        for (uint8_t b : e.cdb) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            line += hex;
        }
        std::snprintf(hex, sizeof hex, "%02x", status_);
        line += std::string(" status 0x") + hex;
        if (status_ == kCheckCondition) {
            line += " sense";
            for (uint8_t b : e.sense.fixed()) {
                std::snprintf(hex, sizeof hex, " %02x", b);
                line += hex;
            }
        }
        // Flushed line by line: a harness reads it after any end of the run.
        std::fprintf(log_file_, "%s\n", line.c_str());
        std::fflush(log_file_);
    }
    log_.push_back(std::move(e));
    if (log_.size() > kLogKept) log_.pop_front();
}

void Lun::run_common(Cmd& c, bool& handled) {
    // Set first so that a case which refuses the command and returns still counts as handled;
    // otherwise start would overwrite its sense with invalid operation code.
    handled = true;
    const uint8_t* b = c.cdb;
    switch (c.op) {
    case kTestUnitReady:
        (void)ready(c);
        break;
    case kRequestSense: {
        // Looks for something to report in order: stored sense, the oldest attention, then the
        // unit's readiness. The command itself ends GOOD in each case.
        Sense s = sense_;
        if (!s.any() && !attention_.empty()) {
            s = attention_.front();
            attention_.pop_front();
        }
        if (!s.any()) {
            // A copy takes the failure, so c stays unfailed. The probe has to come before answer,
            // because fail clears the prepared data.
            Cmd probe = c;
            if (!ready(probe)) s = probe.sense;
        }
        sense_ = {};
        const auto f = s.fixed();
        answer(std::vector<uint8_t>(f.begin(), f.end()), b[4]);
        break;
    }
    case kInquiry: inquiry(c); break;
    case kModeSense6: mode_sense(c, false); break;
    case kModeSense10: mode_sense(c, true); break;
    case kModeSelect6: mode_select_start(c, false); break;
    case kModeSelect10: mode_select_start(c, true); break;
    case kReadBuffer: buffer_cmd(c, false); break;
    case kWriteBuffer: buffer_cmd(c, true); break;
    case kStartStopUnit: start_stop(c); break;
    case kPreventAllow:
        if (!cfg_.doorlock) return invalid_field(c, 4);
        prevent_ = (b[4] & 0x03) != 0;
        break;
    default: handled = false; break;
    }
}

void Lun::inquiry(Cmd& c) {
    const uint8_t* b = c.cdb;
    const size_t alloc = get_be(b + 3, 2);
    if (b[1] & 0x01) {  // vital product data
        std::vector<uint8_t> v(4, 0);
        v[0] = static_cast<uint8_t>(cfg_.qualifier << 5 | cfg_.dtype);
        v[1] = b[2];
        if (b[2] == 0x00) {
            v.push_back(0x00);
            if (!cfg_.serial.empty()) v.push_back(0x80);
        } else if (b[2] == 0x80 && !cfg_.serial.empty()) {
            v.insert(v.end(), cfg_.serial.begin(), cfg_.serial.end());
        } else {
            return invalid_field(c, 2);
        }
        // The page length leaves out the 4-byte header: a serial of 8 characters gives 8.
        put_be(&v[2], v.size() - 4, 2);
        return answer(std::move(v), alloc);
    }
    if (b[2] != 0) return invalid_field(c, 2);
    // Built with room for each field up to byte 56 and cut afterwards, so a short inquiry_len
    // cannot make the writes below run outside the vector.
    std::vector<uint8_t> q(std::max<unsigned>(cfg_.inquiry_len, 74), 0);
    q[0] = static_cast<uint8_t>(cfg_.qualifier << 5 | (cfg_.dtype & 0x1f));
    q[1] = cfg_.removable ? 0x80 : 0;
    q[2] = cfg_.version;
    q[3] = cfg_.format;
    // Counts the bytes after this one: a 36-byte answer holds 31.
    q[4] = static_cast<uint8_t>(cfg_.inquiry_len - 5);
    q[7] = cfg_.flags7;
    put_string(&q[8], 8, cfg_.vendor);
    put_string(&q[16], 16, cfg_.product);
    put_string(&q[32], 4, cfg_.revision);
    if (!cfg_.serial.empty()) put_string(&q[36], 20, cfg_.serial);
    q[56] = cfg_.byte56;
    q.resize(cfg_.inquiry_len);
    answer(std::move(q), alloc);
}

void Lun::mode_sense(Cmd& c, bool big) {
    const uint8_t* b = c.cdb;
    const bool dbd = (b[1] & 0x08) != 0;
    // 0 asks for current values, 1 for the mask of changeable bits, 2 for the defaults.
    const unsigned pc = b[2] >> 6;
    const uint8_t page = b[2] & 0x3f;
    const size_t alloc = big ? get_be(b + 7, 2) : b[4];
    if (b[3] != 0 && !(page == 0x3f && b[3] == 0xff)) return invalid_field(c, 3);
    std::vector<uint8_t> pages;
    if (page == 0x3f) {
        for (uint8_t p : mode_pages_all()) {
            std::vector<uint8_t> one;
            if (mode_page(p, pc, one)) pages.insert(pages.end(), one.begin(), one.end());
        }
    } else if (page == 0) {
        (void)mode_page(0, pc, pages);  // vendor data, where the unit has any
    } else if (!mode_page(page, pc, pages)) {
        return invalid_field(c, 2);
    }
    std::vector<uint8_t> bd;
    if (!dbd) (void)block_descriptor(page, big, pc, bd);
    const size_t hdr = big ? 8 : 4;
    std::vector<uint8_t> m(hdr, 0);
    m.insert(m.end(), bd.begin(), bd.end());
    m.insert(m.end(), pages.begin(), pages.end());
    if (big) {
        put_be(&m[0], m.size() - 2, 2);
        m[2] = medium_type();
        m[3] = device_specific();
        put_be(&m[6], bd.size(), 2);
    } else {
        // The length field does not count itself and gives the full size, even if the answer is
        // then cut to the allocation length. A tape's two pages with a block descriptor make 4 + 8
        // + 32 = 44 bytes, so it holds 43.
        m[0] = static_cast<uint8_t>(std::min<size_t>(m.size() - 1, 0xff));
        m[1] = medium_type();
        m[2] = device_specific();
        m[3] = static_cast<uint8_t>(bd.size());
    }
    answer(std::move(m), alloc);
}

void Lun::mode_select_start(Cmd& c, bool big) {
    const size_t n = big ? get_be(c.cdb + 7, 2) : c.cdb[4];
    // An empty parameter list is valid and changes nothing.
    if (n == 0) return;
    if (n < (big ? 8u : 4u)) return invalid_field(c, big ? 7 : 4);
    want_out(n);
}

bool Lun::select_page(Cmd& c, const uint8_t* p, size_t n, bool save) {
    std::vector<uint8_t> cur, mask;
    const uint8_t code = p[0] & 0x3f;
    // The page must be one the unit has and exactly as long as the unit itself reports it.
    if (!mode_page(code, 0, cur) || !mode_page(code, 1, mask) || cur.size() != n) {
        invalid_parameter(c, 0);
        return false;
    }
    // Only bits in the mask may differ from the current page. For the tape's compression page with
    // byte 2 at 0x40 and mask 0x80, sending 0xc0 passes, while 0x00 is refused at byte 2.
    for (size_t i = 2; i < n; ++i)
        if ((p[i] ^ cur[i]) & ~mask[i]) {
            invalid_parameter(c, static_cast<uint16_t>(i));
            return false;
        }
    store_page(p, n);
    return true;
}

void Lun::mode_select_data(Cmd& c, const uint8_t* d, size_t n) {
    const bool big = c.op == kModeSelect10;
    const size_t hdr = big ? 8 : 4;
    if (n < hdr) return fail(c, kIllegalRequest, 0x1a);  // parameter list length error
    const size_t bdl = big ? get_be(d + 6, 2) : d[3];
    if (hdr + bdl > n) return fail(c, kIllegalRequest, 0x1a);
    if (bdl && !select_descriptor(c, d + hdr, bdl)) return;
    const bool save = (c.cdb[1] & 0x01) != 0;
    for (size_t at = hdr + bdl; at < n;) {
        // The first test keeps the read of the length byte inside the data; the second requires
        // the whole page to be there.
        if (at + 2 > n || at + 2 + d[at + 1] > n) return fail(c, kIllegalRequest, 0x1a);
        const size_t len = size_t(d[at + 1]) + 2;
        if (!select_page(c, d + at, len, save)) {
            // select_page counts from the start of its page; adding `at` makes the pointer
            // relative to the whole list. After a 4-byte header and 8-byte descriptor, byte 2 of
            // the page becomes 14.
            c.sense.field = static_cast<uint16_t>(c.sense.field + at);
            return;
        }
        at += len;
    }
}

void Lun::buffer_cmd(Cmd& c, bool write) {
    const uint8_t* b = c.cdb;
    const uint8_t mode = b[1] & 0x1f;
    const size_t offset = get_be(b + 3, 3), len = get_be(b + 6, 3);
    if (!write && mode == 0x03) {  // descriptor: offset boundary and capacity
        std::vector<uint8_t> d(4, 0);
        put_be(&d[1], kBufferSize, 3);
        return answer(std::move(d), len);
    }
    if (mode != 0x02) return invalid_field(c, 1);
    if (b[2] != 0) return invalid_field(c, 2);
    // Testing the offset first keeps the subtraction from wrapping, and the pointer names
    // whichever field is at fault.
    if (offset > kBufferSize || len > kBufferSize - offset) return invalid_field(c, offset > kBufferSize ? 3 : 6);
    if (write) {
        // Kept for data_out, which stores the bytes in a later call.
        buffer_offset_ = offset;
        return want_out(len);
    }
    answer(std::vector<uint8_t>(buffer_.begin() + static_cast<std::ptrdiff_t>(offset),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(offset + len)),
           len);
}

void Lun::start_stop(Cmd& c) {
    const uint8_t b4 = c.cdb[4];
    if (b4 >> 4) return;  // a power condition: taken, nothing to model
    const bool start = b4 & 0x01, loej = b4 & 0x02;
    if (loej) {
        if (!cfg_.removable) return invalid_field(c, 4);
        // The medium lock stops an eject only; loading and a plain stop go through.
        if (!start && prevent_) return fail(c, kIllegalRequest, 0x53, 0x02);
        if (start && !loaded_) {
            loaded_ = true;
            add_attention(0x28, 0x00);
            on_load(true);
        } else if (!start && loaded_) {
            loaded_ = false;
            on_load(false);
        }
    }
    // Must precede setting started_: only a stopped unit begins a new spin-up, while starting a
    // running one leaves its ready time alone.
    if (start && !started_) ready_at_ = c.now + cfg_.spinup_ms * 1000000;
    if (start) started_ = true;
    else if (!loej) started_ = false;
}

// A unit of a type the system has no driver for: identification, readiness
// and the buffer, nothing else.
class UnknownLun final : public Lun {
public:
    using Lun::Lun;

protected:
    bool lookup(uint8_t, uint8_t&) const override { return false; }
    // Never called, since lookup claims no command and start then uses run_common.
    void run(Cmd&) override {}
};

std::unique_ptr<Lun> make_lun(const LunConfig& cfg, Medium* medium) {
    switch (cfg.type) {
    case LunConfig::Type::Disk: return std::make_unique<DiskLun>(cfg, medium);
    case LunConfig::Type::Tape: return std::make_unique<TapeLun>(cfg, medium);
    case LunConfig::Type::Cd: return std::make_unique<CdLun>(cfg, medium);
    case LunConfig::Type::Unknown: break;
    }
    return std::make_unique<UnknownLun>(cfg, medium);
}

void Target::reset(uint64_t now_ns) {
    for (auto& l : luns_)
        if (l) l->reset(now_ns);
}

void Target::execute(unsigned n, Exchange& x) {
    x.moved = 0;
    x.sense_valid = false;
    Lun* u = lun(n);
    if (!u) {
        // No such unit: INQUIRY says so, everything else is refused.
        const uint8_t op = x.cdb_len ? x.cdb[0] : 0;
        std::vector<uint8_t> in;
        // REQUEST SENSE returns this as data with GOOD status; other refused commands carry it as
        // autosense, if the host asked for that.
        Sense s = make_sense(kIllegalRequest, 0x25);
        x.status = kGood;
        if (op == kInquiry) {
            in.assign(36, 0);
            // Qualifier 3 with type 0x1f: no unit can be here. The 31 below is the length after
            // byte 4 of the 36.
            in[0] = 0x7f;
            in[4] = 31;
        } else if (op == kRequestSense) {
            const auto f = s.fixed();
            in.assign(f.begin(), f.end());
        } else {
            x.status = kCheckCondition;
        }
        if (x.dir == Phase::In) {
            x.moved = std::min(in.size(), x.len);
            std::copy_n(in.begin(), x.moved, x.data);
        }
        if (x.status == kCheckCondition && x.autosense) {
            x.sense = s.fixed();
            x.sense_valid = true;
        }
        x.residual = x.len - x.moved;
        return;
    }
    u->start(x.cdb, x.cdb_len, x.now_ns);
    if (!u->done()) {
        // If the host's transfer goes the other way, data_out still runs with 0 bytes, because the
        // open command would otherwise never get a status. A tape write, for one, then fails as a
        // short data phase.
        const size_t n_out = x.dir == Phase::Out ? std::min(x.len, u->out_length()) : 0;
        u->data_out(x.data, n_out, x.now_ns);
        x.moved = n_out;
    } else if (u->phase() == Phase::In && x.dir == Phase::In) {
        x.moved = std::min(u->data_in().size(), x.len);
        std::copy_n(u->data_in().begin(), x.moved, x.data);
    }
    x.residual = x.len - x.moved;
    x.status = u->status();
    // Without autosense the sense stays in the unit for a following REQUEST SENSE.
    if (x.status == kCheckCondition && x.autosense) {
        x.sense = u->take_sense().fixed();
        x.sense_valid = true;
    }
}

}  // namespace emu::scsi
