// The SCSI target core: logical units behind one command decoder, shared by
// every transport that carries SCSI commands (the ATAPI packet devices on
// the IDE channels now; parallel-bus adapters and USB storage later).
//
// A unit takes a command block, decides the data phase (data in, data out,
// none), takes the data-out bytes and ends with a status byte, leaving fixed
// format sense after a CHECK CONDITION.  It knows nothing of buses, clocks
// or the board: time comes with each command (virtual nanoseconds), blocks
// come from a Medium, and a power cut is a callback.  A host-side test can
// link it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu::scsi {

// Status bytes.
inline constexpr uint8_t kGood = 0x00, kCheckCondition = 0x02, kBusy = 0x08, kTaskSetFull = 0x28;

// Sense keys.
enum SenseKey : uint8_t {
    kNoSense = 0x0,
    kRecoveredError = 0x1,
    kNotReady = 0x2,
    kMediumError = 0x3,
    kHardwareError = 0x4,
    kIllegalRequest = 0x5,
    kUnitAttention = 0x6,
    kDataProtect = 0x7,
    kBlankCheck = 0x8,
    kAbortedCommand = 0xb,
    kVolumeOverflow = 0xd,
};

// One condition as fixed-format sense reports it.
struct Sense {
    uint8_t key = kNoSense, asc = 0, ascq = 0;
    bool filemark = false, eom = false, ili = false;
    bool info_valid = false;
    int32_t info = 0;  // the information field (residues are signed on tapes)
    // Sense-key specific field pointer of an ILLEGAL REQUEST: the byte of
    // the command block (cdb) or of the parameter list that is wrong.
    bool field_valid = false, field_in_cdb = true;
    uint16_t field = 0;

    static constexpr size_t kFixedLength = 18;
    std::array<uint8_t, kFixedLength> fixed() const;
    bool any() const { return key != kNoSense || asc || ascq || filemark || eom || ili; }
};

Sense make_sense(uint8_t key, uint8_t asc, uint8_t ascq = 0);

// Where a unit's data lives.
class Medium {
public:
    virtual ~Medium() = default;
    virtual uint64_t size() const = 0;
    [[nodiscard]] virtual bool read(uint64_t off, void* buf, size_t n) = 0;
    [[nodiscard]] virtual bool write(uint64_t off, const void* buf, size_t n) = 0;
    // A tape's image grows and shrinks with what is written; false where
    // the store cannot.
    [[nodiscard]] virtual bool resize(uint64_t bytes) { return false; }
    virtual bool writable() const { return true; }
    // A write command was taken (the run's statistics and write log).
    virtual void write_command_taken(uint64_t lba, uint32_t blocks) {}
};

// A fault planted by command number: the N-th command since power-up
// (from 1).  A sense fault without `once` also strikes every later command
// but REQUEST SENSE and INQUIRY, as a condition that stays.
struct Fault {
    enum class Kind : uint8_t { Sense, Busy, TaskSetFull };
    Kind kind = Kind::Sense;
    uint64_t at = 0;
    bool once = false;
    Sense sense;
    bool spent = false;
};

struct LunConfig {
    enum class Type : uint8_t { Disk, Tape, Cd, Unknown };
    Type type = Type::Disk;

    // INQUIRY.
    uint8_t dtype = 0;        // peripheral device type (byte 0 bits 0-4)
    uint8_t qualifier = 0;    // peripheral qualifier (byte 0 bits 5-7)
    bool removable = false;   // byte 1 bit 7
    uint8_t version = 5;      // byte 2
    uint8_t format = 0x02;    // byte 3 (response data format and flags)
    uint8_t flags7 = 0;       // byte 7: wide, sync, linked, command queueing...
    uint8_t byte56 = 0;       // clocking, QAS, IUS
    unsigned inquiry_len = 36;  // a whole answer; the additional length is this - 5
    std::string vendor = "SORVIK", product = "EMULATED DEVICE", revision = "1.0", serial;
    bool atapi = false;       // the transport is ATAPI (GET CONFIGURATION's core feature)

    // Readiness.
    uint64_t spinup_ms = 0;   // NOT READY, becoming ready, this long after power-up or a start
    bool stopped = false;     // powers up stopped: NOT READY, initialising command required
    bool no_medium = false;   // powers up without a medium (removable units): NOT READY until loaded
    bool reset_attention = false;  // UNIT ATTENTION 29/00 after power-up and each reset
    bool read_only = false;

    std::vector<Fault> faults;
    std::string cmd_log;      // non-empty: a line per command to this file

    // Direct access.
    uint32_t block_size = 512;
    std::optional<uint64_t> blocks;  // the capacity reported, past the image if larger
    bool unformatted = false;
    std::vector<uint8_t> pages;      // mode pages answered (empty: the type's own)
    bool write_cache = true;         // page 8 WCE at power-up
    bool volatile_cache = false;     // cached writes are lost unless flushed
    std::optional<uint64_t> stop_after_writes;
    uint64_t cut_seed = 0;
    bool doorlock = true;

    // Sequential access.
    uint32_t limit_min = 1, limit_max = 0x40000;
    uint8_t density = 0x13;
    std::optional<uint64_t> eom_at;  // early warning once the image holds this many bytes

    // CD-ROM.
    std::vector<uint32_t> sessions;  // start LBAs of the sessions after the first
    unsigned audio_tracks = 0;
    uint16_t profile = 0x0008;
    bool discinfo = true;
    std::optional<unsigned> bca_len;
};

// One line of the command log.
struct LogEntry {
    uint64_t n = 0;
    std::vector<uint8_t> cdb;
    uint8_t status = kGood;
    Sense sense;
};

// The data phase a command wants.
enum class Phase : uint8_t { None, In, Out };

class Lun {
public:
    static constexpr size_t kBufferSize = 65536;  // READ/WRITE BUFFER
    static constexpr size_t kLogKept = 4096;      // entries kept in memory

    Lun(const LunConfig& cfg, Medium* medium);
    virtual ~Lun();
    Lun(const Lun&) = delete;
    Lun& operator=(const Lun&) = delete;

    const LunConfig& config() const { return cfg_; }

    // Power-up (the constructor's state) and resets: a reset aborts the
    // command in progress and, with reset_attention, leaves UNIT ATTENTION.
    void power_on(uint64_t now_ns);
    void reset(uint64_t now_ns);

    // A command: start() decodes and, for every command but one that wants
    // data out, finishes it.  Then phase() says what moves: data_in() holds
    // what the unit answers (already cut to the allocation length), or
    // out_length() is how many bytes it wants, given to data_out(), which
    // ends the command (more than asked is kept where the command can keep
    // it, less is a short transfer).
    void start(const uint8_t* cdb, size_t len, uint64_t now_ns);
    void data_out(const uint8_t* data, size_t n, uint64_t now_ns);
    Phase phase() const { return phase_; }
    const std::vector<uint8_t>& data_in() const { return in_; }
    size_t out_length() const { return out_len_; }
    bool done() const { return !awaiting_out_; }
    uint8_t status() const { return status_; }
    // A medium read answers whole blocks of this size (0: not a medium read).
    uint32_t block_bytes() const { return block_bytes_; }

    // The sense of the last CHECK CONDITION, kept for REQUEST SENSE; an
    // adapter that fetches it itself (autosense) takes it with take_sense().
    const Sense& sense() const { return sense_; }
    Sense take_sense();
    // The transport failed the command's data phase: it ends with this.
    void transport_failed(uint8_t key, uint8_t asc, uint8_t ascq);
    // Sense to report with the next REQUEST SENSE (a transport without
    // BUSY, such as ATAPI, reports BUSY with sense).
    void post_sense(const Sense& s) { sense_ = s; }

    // False once stop-after-writes cut the power: the unit answers nothing.
    bool powered() const { return powered_; }
    void set_power_cut(std::function<void(const std::string&)> fn) { power_cut_ = std::move(fn); }

    uint64_t commands() const { return commands_; }
    const std::deque<LogEntry>& log() const { return log_; }
    const std::vector<uint8_t>& buffer() const { return buffer_; }
    bool medium_present() const { return loaded_; }
    bool removal_prevented() const { return prevent_; }
    void change_medium(bool present);  // the operator swaps the medium

protected:
    // What a command is doing while it runs.
    struct Cmd {
        const uint8_t* cdb = nullptr;
        size_t len = 0;
        uint8_t op = 0;
        uint64_t now = 0;
        bool check = false;
        Sense sense;
    };
    // Readiness a command needs before it runs.
    enum Need : uint8_t {
        kAny = 0,      // runs whatever the medium's state
        kMedium = 1,   // NOT READY without a ready medium
    };
    // The unit's own commands: true when it knows `op` (and sets `need`).
    virtual bool lookup(uint8_t op, uint8_t& need) const = 0;
    virtual void run(Cmd& c) = 0;
    // The second half of a data-out command.
    virtual void receive(Cmd& c, const uint8_t* data, size_t n) {}
    // Type-specific part of a power-up or reset.
    virtual void on_reset(bool power) {}
    virtual void on_load(bool loaded) {}

    // Mode parameters: the unit's pages and its block descriptor.
    // page_control 0 current, 1 changeable, 2 default, 3 saved.
    virtual bool mode_page(uint8_t page, unsigned page_control, std::vector<uint8_t>& out) { return false; }
    virtual std::vector<uint8_t> mode_pages_all() const { return {}; }  // page codes of 0x3f, in order
    virtual bool block_descriptor(uint8_t page, bool big, unsigned page_control, std::vector<uint8_t>& out) {
        return false;
    }
    virtual uint8_t medium_type() const { return 0; }
    virtual uint8_t device_specific() const { return cfg_.read_only ? 0x80 : 0; }
    // MODE SELECT: the descriptor and each page; false with sense set.
    virtual bool select_descriptor(Cmd& c, const uint8_t* d, size_t n) { return true; }
    virtual bool select_page(Cmd& c, const uint8_t* p, size_t n, bool save);
    // Takes a page select_page checked against the changeable values.
    virtual void store_page(const uint8_t* p, size_t n) {}

    // Helpers for the units.
    void fail(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq = 0);
    void invalid_field(Cmd& c, uint16_t byte);          // 24/00 with the field pointer
    void invalid_parameter(Cmd& c, uint16_t byte);      // 26/00 with the field pointer
    void answer(std::vector<uint8_t> data, size_t alloc);
    void want_out(size_t n) {
        out_len_ = n;
        phase_ = Phase::Out;
        awaiting_out_ = n > 0;
    }
    void set_block_bytes(uint32_t b) { block_bytes_ = b; }
    // Ready for medium access (and the sense when not).
    bool ready(Cmd& c);
    void add_attention(uint8_t asc, uint8_t ascq) { attention_.push_back(make_sense(kUnitAttention, asc, ascq)); }
    // Ends the run: the write command in progress is not done.
    void cut_power(const std::string& why);
    // A check that the unit owns: its CHECK CONDITION sense is kept.
    void keep_sense(const Sense& s) { sense_ = s; }

    LunConfig cfg_;
    Medium* medium_;
    bool loaded_ = true;
    bool prevent_ = false;
    bool started_ = true;
    uint64_t ready_at_ = 0;  // virtual ns when spin-up ends

private:
    void finish(Cmd& c);
    void run_common(Cmd& c, bool& handled);
    void inquiry(Cmd& c);
    void mode_sense(Cmd& c, bool big);
    void mode_select_start(Cmd& c, bool big);
    void mode_select_data(Cmd& c, const uint8_t* d, size_t n);
    void buffer_cmd(Cmd& c, bool write);
    void start_stop(Cmd& c);
    void write_log(const Cmd& c);
    const Fault* strike(uint8_t op);

    uint8_t status_ = kGood;
    Phase phase_ = Phase::None;
    std::vector<uint8_t> in_;
    size_t out_len_ = 0;
    bool awaiting_out_ = false;
    uint32_t block_bytes_ = 0;
    std::vector<uint8_t> cdb_;  // of the command awaiting its data
    Sense sense_;
    std::deque<Sense> attention_;
    std::vector<uint8_t> buffer_;
    size_t buffer_offset_ = 0;
    uint64_t commands_ = 0;
    std::deque<LogEntry> log_;
    std::FILE* log_file_ = nullptr;
    bool powered_ = true;
    std::function<void(const std::string&)> power_cut_;
};

// The unit a configuration asks for.
std::unique_ptr<Lun> make_lun(const LunConfig& cfg, Medium* medium);

// Up to eight units behind one target: a command for a unit that is not
// there answers as such a target must (INQUIRY with qualifier 3, CHECK
// CONDITION with 25/00 otherwise).
class Target {
public:
    static constexpr unsigned kLuns = 8;
    void attach(unsigned lun, std::unique_ptr<Lun> u) { luns_[lun & 7] = std::move(u); }
    Lun* lun(unsigned n) const { return n < kLuns ? luns_[n].get() : nullptr; }
    void reset(uint64_t now_ns);

    // One whole command, as a host adapter with its own buffer sees it.
    struct Exchange {
        const uint8_t* cdb = nullptr;
        size_t cdb_len = 0;
        Phase dir = Phase::None;
        uint8_t* data = nullptr;  // in: filled; out: what the host sends
        size_t len = 0;           // the buffer the host offers
        bool autosense = false;   // hand the sense back here and clear it
        uint64_t now_ns = 0;
        // Results.
        uint8_t status = kGood;
        size_t moved = 0;
        size_t residual = 0;      // len - moved
        std::array<uint8_t, Sense::kFixedLength> sense{};
        bool sense_valid = false;
    };
    void execute(unsigned lun, Exchange& x);

private:
    std::unique_ptr<Lun> luns_[kLuns];
    Sense missing_sense_;
};

// Big-endian field helpers.
uint64_t get_be(const uint8_t* p, unsigned n);
void put_be(uint8_t* p, uint64_t v, unsigned n);
void put_string(uint8_t* p, size_t n, const std::string& s);

}  // namespace emu::scsi
