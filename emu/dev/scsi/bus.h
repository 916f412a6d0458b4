// One parallel SCSI bus: sixteen IDs, the targets on them (each with up to
// eight units of the target core) and the initiator the board's adapter
// model plays.  The targets follow the bus protocol of SCSI-2/SPI as a
// target must: selection with or without ATN, message out (IDENTIFY, tags,
// ABORT, ABORT TAG, BUS DEVICE RESET, MESSAGE REJECT, parity and initiator
// errors, SDTR/WDTR/PPR), command, data, status and message in (COMMAND
// COMPLETE, SAVE DATA POINTER, RESTORE POINTERS, DISCONNECT, IGNORE WIDE
// RESIDUE), disconnection and reselection, with planted faults.
//
// Two ways in, both over the same target machine:
//  - the signals (`signals()`, `drive()`, `data()`), for chips the host
//    drives phase by phase: the adapter model raises and drops its lines,
//    the targets answer with theirs, one REQ/ACK handshake per byte (per
//    word on a wide data phase);
//  - `Engine`, for chips with their own sequencer or script processor:
//    select with IDENTIFY, tag, messages and command block, data through
//    DMA callbacks, then status, messages and a disconnect or reselection.
//
// Everything runs in the board's virtual time: selection times out 250 ms
// after SEL for an absent ID, a disconnected target comes back once its
// unit has done the work, and a bus reset by another initiator comes at
// its given millisecond.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/scsi/target.h"

namespace emu::scsi {

// Bus phases as the MSG, C/D and I/O lines encode them, and the states
// with no information phase.
enum class BusPhase : uint8_t {
    DataOut = 0,
    DataIn = 1,
    Command = 2,
    Status = 3,
    MsgOut = 6,
    MsgIn = 7,
    Free = 8,
    Selection = 9,
    Reselection = 10,
};
const char* bus_phase_name(BusPhase p);

// Message bytes.
enum : uint8_t {
    kMsgCommandComplete = 0x00,
    kMsgExtended = 0x01,
    kMsgSaveDataPointer = 0x02,
    kMsgRestorePointers = 0x03,
    kMsgDisconnect = 0x04,
    kMsgInitiatorDetectedError = 0x05,
    kMsgAbort = 0x06,
    kMsgReject = 0x07,
    kMsgNoop = 0x08,
    kMsgParityError = 0x09,
    kMsgBusDeviceReset = 0x0c,
    kMsgAbortTag = 0x0d,
    kMsgClearQueue = 0x0e,
    kMsgSimpleTag = 0x20,
    kMsgHeadOfQueueTag = 0x21,
    kMsgOrderedTag = 0x22,
    kMsgIgnoreWideResidue = 0x23,
    kMsgIdentify = 0x80,
    kMsgIdentifyDisconnect = 0x40,
    // Extended message codes.
    kExtSdtr = 0x01,
    kExtWdtr = 0x03,
    kExtPpr = 0x04,
};
// The reserved message a bad-msg fault sends.
inline constexpr uint8_t kMsgBad = 0x17;
// PPR protocol options.
inline constexpr uint8_t kPprDt = 0x02;

// How a target answers and misbehaves: the bus keys of its --disk.
struct BusTargetConfig {
    // The fastest period factor (4 ns units, SDTR's) and the largest offset
    // the target takes; offset 0: asynchronous only.
    uint8_t sync_period = 12, sync_offset = 15;
    bool wide = true;  // takes 16-bit transfers
    bool ppr = false;  // answers PPR (with DT on a wide transfer)
    bool reject_sdtr = false, reject_wdtr = false, reject_ppr = false, reject_tag = false;
    // Negotiates by itself, before the first command after power-up or a
    // reset, when the initiator has not.
    bool initiate_sdtr = false, initiate_wdtr = false;
    // Its own WDTR asks for 32-bit transfers (it still takes 16 at most).
    bool initiate_wdtr32 = false;
    enum class Disconnect : uint8_t { Never, Data, Always } disconnect = Disconnect::Data;
    // bdr=ignore: a BUS DEVICE RESET message changes nothing and the
    // target hangs on the bus after it (BSY held, no REQ) until a bus
    // reset; a silent target still answers selections, so the message
    // reaches it.
    bool ignore_bdr = false;

    struct Fault {
        enum class Kind : uint8_t { Parity, BusFree, BadMsg, Silent, Hang, ExtraIn } kind = Kind::Parity;
        uint64_t at = 0;                    // the target's N-th command (from 1)
        size_t bytes = 0;                   // ExtraIn: the data-in bytes past the command's own
        BusPhase phase = BusPhase::DataIn;  // where a parity error strikes; a bus free: after the
                                            // command block, or with Status after the data
        bool spent = false;
    };
    std::vector<Fault> faults;
};

// One KEY[=VALUE] of a target's: sync=PERIOD/OFFSET, wide=0|1, ppr=on|off,
// reject=sdtr|wdtr|ppr|tag (repeatable), initiate=sdtr|wdtr|wdtr32 (repeatable),
// disconnect=never|data|always, bdr=ignore|obey, parity@cmdN=PHASE or parity@cmdN:PHASE,
// busfree@cmdN[:status], bad-msg@cmdN, silent@cmdN, hang@cmdN, extra-in@cmdN=BYTES.  `known` false when
// the key is not one.
bool parse_bus_target_option(const std::string& key, const std::string& value, BusTargetConfig& cfg, bool& known,
                             std::string& err);
const char* bus_target_options_help();

struct BusConfig {
    unsigned initiator_id = 7;           // the adapter's own ID (reselections go there)
    std::vector<uint64_t> reset_at_ms;   // bus resets by another initiator
};

class Bus {
public:
    static constexpr unsigned kIds = 16;
    static constexpr uint64_t kSelectionTimeoutNs = 250'000'000;
    // A unit's time to do one command's work while its target is away.
    static constexpr uint64_t kServiceNs = 100'000;
    // Under disconnect=always a transfer is cut into pieces of this size,
    // each ended with SAVE DATA POINTER and DISCONNECT.
    static constexpr size_t kDisconnectChunk = 4096;
    // Bus time: arbitration and selection, an asynchronous byte.
    static constexpr uint64_t kSelectNs = 2'000, kAsyncByteNs = 200;

    // Signal lines.  The target's and the initiator's are ORed on the bus.
    enum : uint16_t {
        kBsy = 0x001, kSel = 0x002, kAtn = 0x004, kReq = 0x008, kAck = 0x010,
        kCd = 0x020, kIo = 0x040, kMsg = 0x080, kRst = 0x100,
    };

    Bus(Clock& clock, const BusConfig& cfg = {});
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A target at `id` (not the initiator's) takes its units from `t`.
    // False with a reason when the ID is out of range or taken.
    bool attach(unsigned id, std::unique_ptr<Target> t, const BusTargetConfig& cfg, std::string& err);
    Target* target(unsigned id) const;
    const BusTargetConfig* target_config(unsigned id) const;
    unsigned initiator_id() const { return cfg_.initiator_id; }

    // What a target agreed with the initiator (async narrow after a reset).
    struct Agreement {
        uint8_t period = 0, offset = 0, width = 0, options = 0;
    };
    Agreement agreement(unsigned id) const;
    // Commands the target has taken since power-up.
    uint64_t commands(unsigned id) const;
    // Tasks the target holds (queued, running or disconnected).
    size_t tasks(unsigned id) const;

    // RST: every target drops its tasks and agreements; units reset.
    void reset();
    uint64_t resets() const { return resets_; }

    // --- The signals, for host-driven chips ---
    uint16_t signals() const;
    // The data lines: the target's byte (word, on a wide data phase) while
    // it drives them (I/O asserted), else the initiator's.
    uint16_t data() const;
    // Odd parity of what the target drives is wrong (a planted fault).
    bool parity_error() const;
    BusPhase phase() const;
    // The initiator's lines (kBsy, kSel, kAtn, kAck, kRst) and data lines.
    // Selection: data lines with the initiator's and the target's ID bits,
    // then SEL (ATN with it for a message-out phase first), BSY released.
    // Each byte: the target asserts REQ; the initiator reads (or puts) the
    // data, asserts ACK, the target takes it and drops REQ, the initiator
    // drops ACK; ATN raised before ACK drops counts with that byte (an
    // initiator that holds ACK on a message in to answer it goes to message
    // out next).  A reselection (SEL and I/O with both ID bits) is answered
    // by asserting BSY.
    void drive(uint16_t lines, uint16_t data);
    // SEL has been up 250 ms without an answer.
    bool selection_timed_out() const { return sel_timeout_; }
    // Called whenever the targets change the lines by themselves (an answer
    // to SEL, a time-out, a reselection, a bus reset), and from drive().
    void set_listener(std::function<void()> fn) { listener_ = std::move(fn); }
    // Called after every bus reset, whoever asserted RST.
    void set_reset_listener(std::function<void()> fn) { reset_listener_ = std::move(fn); }

    // A line per event of the bus's doings, the last 4096 kept (for tests
    // and for the adapter models' own traces).
    const std::deque<std::string>& log() const { return log_; }

private:
    friend class Engine;
    struct Task;
    struct Tgt;
    struct Step;
    struct Conn;

    // The target machine.
    uint64_t now_ns() const;
    Tgt* tgt(unsigned id) const { return id < kIds ? tgts_[id].get() : nullptr; }
    bool select_target(unsigned id, bool atn);
    void start_reselection(Tgt& t, Task& task);
    void byte_done(uint16_t value, bool atn);
    void next_step();
    void plan();
    void plan_task();
    void take_msg_out();
    void take_command();
    void go_free(const char* why);
    void serve_next(Tgt& t, unsigned lun);
    void begin(Tgt& t, Task& task);
    void task_done(Tgt& t, Task& task);
    void drop_tasks(Tgt& t, int lun, bool all);
    void reset_target(Tgt& t, const char* why);
    void check_reselection();
    void reselection_due();
    void msg_in(std::vector<uint8_t> m, bool front = false);
    bool fault(Tgt& t, BusTargetConfig::Fault::Kind k, uint64_t n, BusPhase ph);
    std::vector<uint8_t> answer_sdtr(Tgt& t, uint8_t period, uint8_t offset);
    std::vector<uint8_t> answer_wdtr(Tgt& t, uint8_t width);
    std::vector<uint8_t> answer_ppr(Tgt& t, const uint8_t* m);
    size_t step_bytes() const;
    uint16_t cur_value() const;
    void changed();
    void note(const std::string& s);

    Clock& clock_;
    BusConfig cfg_;
    std::array<std::unique_ptr<Tgt>, kIds> tgts_;
    std::unique_ptr<Conn> c_;
    // Initiator lines.
    uint16_t ini_ = 0, ini_data_ = 0;
    bool sel_timeout_ = false;
    int sel_pending_ = -1;  // absent ID being selected
    Clock::Event sel_event_, resel_event_;
    std::vector<std::unique_ptr<Clock::Event>> reset_events_;
    uint64_t free_at_ = 0;  // cycles: the bus is busy until then (Engine's transfers)
    uint64_t resets_ = 0;
    std::function<void()> listener_;
    std::function<void(unsigned, unsigned, int)> resel_listener_;
    std::function<void()> reset_listener_;
    uint64_t last_bus_ns_ = 0;
    std::deque<std::string> log_;
    bool in_listener_ = false;
};

// The command-level side.  Each call runs one connection to bus free (or a
// stop) at the current virtual time and says how long it held the bus;
// the model shows its completion that much later, and the bus stays busy
// until then.
class Engine {
public:
    struct Request {
        unsigned target = 0, lun = 0;
        bool atn = true;          // selection with ATN: IDENTIFY (and tag, messages) first
        bool disconnect = true;   // IDENTIFY grants the disconnect privilege
        uint8_t tag_type = 0;     // 0 untagged, else 0x20, 0x21 or 0x22
        uint8_t tag = 0;
        std::vector<uint8_t> messages;  // sent after IDENTIFY and tag (SDTR, ABORT, ...)
        std::vector<uint8_t> cdb;
        // With ATN: nothing queued, not even IDENTIFY; the first message-out
        // byte goes to stop_at(MsgOut, 0), for a chip whose host builds the
        // whole message phase.
        bool messages_by_hand = false;
    };
    struct Hooks {
        // Data phases: bytes the target sends (taken: returns how many fit;
        // the rest is counted as overrun and dropped) or wants (returns how
        // many there were; the rest is padded and counted as overrun).
        std::function<size_t(const uint8_t*, size_t)> dma_in;
        std::function<size_t(uint8_t*, size_t)> dma_out;
        // A message from the target that needs an answer (extended
        // messages, MESSAGE REJECT, unknown ones): the reply to send
        // (empty: none; {0x07}: reject).  Unset: extended messages get the
        // same values back, unknown ones MESSAGE REJECT.
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> message;
        // A parity error on a byte the target sent in this phase: true to
        // answer with INITIATOR DETECTED ERROR (MESSAGE PARITY ERROR in
        // message in).  Unset: answers.
        std::function<bool(BusPhase)> parity;
        // SAVE DATA POINTER, RESTORE POINTERS and IGNORE WIDE RESIDUE, for
        // an engine that keeps its own pointers.
        std::function<void(uint8_t msg, uint8_t arg)> pointers;
        // Asked at the first byte of each message in (with that byte) and
        // when the target wants message out with nothing queued (0): true
        // stops there (Stop::Paused), REQ up, for the lines to carry the
        // message phase by hand; proceed() then runs on from the phase the
        // lines left.
        std::function<bool(BusPhase, uint8_t)> stop_at;
    };
    enum class Stop : uint8_t {
        Complete,          // COMMAND COMPLETE, then bus free
        Disconnected,      // DISCONNECT, then bus free
        SelectionTimeout,  // nobody at the ID
        BusFree,           // the target let go without a word (or after ABORT/BDR)
        Busy,              // a reselection or another connection holds the bus
        NoReselection,     // resume() with none pending (proceed() with no connection)
        Paused,            // stop_at said so: the connection waits on the lines
        Hung,              // the target holds the bus and asks for nothing (until a bus reset)
    };
    struct Outcome {
        Stop stop = Stop::BusFree;
        unsigned target = 0, lun = 0;
        int tag = -1;
        uint8_t status = 0xff;        // 0xff: no status phase
        size_t data_in = 0, data_out = 0;  // bytes taken or given through the hooks
        size_t overrun = 0;
        bool parity_seen = false;
        std::vector<std::vector<uint8_t>> messages;  // every message in, in order
        uint64_t bus_ns = 0;
    };

    explicit Engine(Bus& bus) : bus_(bus) {}
    Outcome select(const Request& r, Hooks& h);
    // A target waiting to reselect (it announces itself through `listener`
    // at the moment it would win the bus).
    bool reselection_pending() const;
    Outcome resume(Hooks& h);
    // Runs on a connection left by Stop::Paused (after the lines moved it).
    Outcome proceed(Hooks& h);
    // Called with target, LUN and tag (-1 untagged) when a target wants back.
    void set_reselect_listener(std::function<void(unsigned, unsigned, int)> fn);

private:
    struct RunState {
        std::deque<uint8_t> q;      // message-out bytes waiting
        std::vector<uint8_t> sent;  // this message-out phase's, for a retry
        std::vector<uint8_t> cdb;
        size_t cdb_pos = 0;
        bool asked[8] = {};         // extended messages we sent
        bool retry_armed = false;
    };
    void arm(std::vector<uint8_t> out, const std::vector<uint8_t>* cdb);
    void run(Outcome& o, Hooks& h);
    Bus& bus_;
    RunState st_;
};

}  // namespace emu::scsi
