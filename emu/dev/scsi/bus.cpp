/*
 * Simulates a parallel SCSI bus with its targets, and offers two ways for an initiator to use it.
 * Through drive(), signals() and data(), the initiator works line by line with REQ/ACK handshakes;
 * through Engine, a whole connection runs in one call. Both paths meet in select_target(),
 * next_step() and byte_done(), so the target logic exists once. A connection is a Conn in c_
 * holding a queue of steps; when the queue runs empty, plan() derives the next step from the
 * current task's flags. Tasks live in their target and outlast the connection when it disconnects,
 * and clock events bring them back by reselection.
 */
#include "dev/scsi/bus.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace emu::scsi {

// These names are also the spellings phase_by_name() accepts in options, so changing one of the
// six information phases changes the option syntax.
const char* bus_phase_name(BusPhase p) {
    switch (p) {
    case BusPhase::DataOut: return "data-out";
    case BusPhase::DataIn: return "data-in";
    case BusPhase::Command: return "command";
    case BusPhase::Status: return "status";
    case BusPhase::MsgOut: return "msg-out";
    case BusPhase::MsgIn: return "msg-in";
    case BusPhase::Free: return "bus-free";
    case BusPhase::Selection: return "selection";
    case BusPhase::Reselection: return "reselection";
    }
    return "?";
}

namespace {

// The top three bits of the opcode give the block's length, so byte_done() knows from the first
// command byte when to stop. Opcode 0x28 is in group 1 and takes 10 bytes; 0x12 is in group 0 and
// takes 6. Groups 3, 6 and 7 also fall to 6.
size_t cdb_len(uint8_t op) {
    switch (op >> 5) {
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
    }
}

// Arbitration priority: 7 highest, then 6..0, then 15..8.
int priority(unsigned id) { return id < 8 ? int(id) + 8 : 15 - int(id); }

}  // namespace

// What the message in a step is, for what a later MESSAGE REJECT refers to.
enum class Said : uint8_t { Other, Sdp, Disconnect, Complete, Iwr, InitSdtr, InitWdtr, AnsSdtr, AnsWdtr, AnsPpr, Bad, Restore };

// One command from its arrival in take_command() until task_done() or an abort or reset removes
// it. Its flags are the whole progress record: plan_task() reads them to choose the next step, so
// a step that was cut or dropped can be planned again from here.
struct Bus::Task {
    unsigned lun = 0;
    // -1 stands for untagged, so two untagged commands on one unit compare as having the same tag.
    int tag = -1;
    uint8_t tag_type = 0;
    std::vector<uint8_t> cdb;
    // The command's number at its target, counted from 1. Planted faults are matched against it.
    uint64_t n = 0;
    bool disc_ok = false;
    // Set once the outcome no longer waits for begin(): either the unit has the command or a
    // status was fixed without it. Reselection requires it, so a task still waiting for its unit
    // stays off the bus.
    bool started = false;
    bool disconnected = false;
    bool disc_wanted = false;  // disconnect at the next chance
    bool parity_cmd = false;   // the command block came with a parity error
    bool out_done = false;
    bool status_sent = false;
    bool iwr_sent = false;
    Phase dir = Phase::None;
    std::vector<uint8_t> data;
    // pos is where the next data byte goes; saved is where RESTORE POINTERS takes it back to.
    // saved moves only when a SAVE DATA POINTER message has gone out completely.
    size_t pos = 0, saved = 0;
    bool parity_out = false;   // a data-out byte came with a parity error
    size_t extra = 0;          // planted data-in bytes past the command's own (extra-in@cmdN)
    // SIZE_MAX marks the extra bytes as not planned yet, which lets min(data.size(), own) give the
    // command's own length both before and after. With 36 own bytes and 4 extra, own becomes 36
    // and data grows to 40.
    size_t own = SIZE_MAX;     // where they start in data, once planned
    uint8_t status = kGood;
    uint64_t ready_at = 0;     // cycles
};

// A target's state between connections: its agreements, its tasks and which of them holds each
// unit.
struct Bus::Tgt {
    unsigned id = 0;
    std::unique_ptr<Target> t;
    BusTargetConfig cfg;
    Agreement agr;
    bool sdtr_done = false, wdtr_done = false;  // negotiated since the last reset
    bool silent = false;                        // answers no selection until a bus reset
    // Counts on through resets, since reset_target() leaves it alone, so a fault planted at
    // command N means the Nth since the target was attached.
    uint64_t cmds = 0;
    // Must stay a container with stable element addresses: serving and Conn::task point straight
    // into it while other tasks come and go.
    std::list<Task> tasks;  // in arrival order
    // The task that has each unit, or null when the unit is idle. Whoever removes a task must
    // clear its entry here first.
    std::array<Task*, Target::kLuns> serving{};
};

// One planned bus phase. The front of Conn::steps is the phase now on the lines.
struct Bus::Step {
    BusPhase phase = BusPhase::MsgOut;
    std::vector<uint8_t> bytes;  // what a message-in or status step sends
    size_t pos = 0;
    // An absolute position in Task::data, not a length: a piece from 512 to 1024 has end 1024.
    size_t end = 0;              // data steps: the task position they end at
    bool bad_first = false;      // the step's first byte has wrong parity
    // byte_done() acts on this when the last byte has gone out, so the side effect of a message,
    // such as saving the pointer, happens only if the message was sent whole.
    Said said = Said::Other;
};

// A connection from selection or reselection until bus free. Destroying it is what frees the bus,
// so references into it must not be used after a call that may reach go_free().
struct Bus::Conn {
    Tgt* t = nullptr;
    int lun = -1;
    bool disc_ok = false;
    // Null until the command block has been taken, except on a reselection, where it is set from
    // the start. plan() uses it to tell the opening of a connection from the running of a command.
    Task* task = nullptr;
    int tag = -1;
    uint8_t tag_type = 0;
    bool reselecting = false;   // the target holds SEL, waiting for the initiator's BSY
    uint64_t resel_since = 0;
    std::deque<Step> steps;
    std::vector<uint8_t> out;   // message-out bytes of this phase
    std::vector<uint8_t> cmd;
    // The last complete message sent, kept with last_said so it can be sent again, with the same
    // effect, when the initiator reports an error in it.
    std::vector<uint8_t> last_in;
    Said last_said = Said::Other;
    BusPhase last_phase = BusPhase::Free;
    // Set when the initiator rejects DISCONNECT; it holds for this connection alone, so the next
    // one may disconnect again.
    bool no_disconnect = false;
    bool disc_sent = false;     // DISCONNECT went out with ATN raised
    bool complete_sent = false; // so did COMMAND COMPLETE
    bool expect_sdtr = false, expect_wdtr = false;  // our own SDTR/WDTR awaits the answer
    // Keep plan() from proposing the same negotiation twice in one connection, whatever came of
    // the first try.
    bool tried_sdtr = false, tried_wdtr = false;
    bool parity_now = false;    // the byte just offered has bad parity
    bool cmd_parity = false;    // the command block is taken with a parity error
    bool req = false;
    bool atn_at_ack = false;    // ATN with the last byte's ACK
    // Makes go_free() push free_at_ ahead by the bus time added up in bus_ns. With line-by-line
    // handshakes the bus counts as free at the current clock time.
    bool bulk = false;          // Engine moves data phases in bulk
    bool hung = false;          // BSY held, no phase, no REQ: only a bus reset ends it
    uint64_t bus_ns = 0;
};

Bus::Bus(Clock& clock, const BusConfig& cfg) : clock_(clock), cfg_(cfg) {
    sel_event_.fn = [](void* p) {
        auto* b = static_cast<Bus*>(p);
        // The event counts only while SEL is still held for a pending selection; otherwise the
        // initiator has already given up or been answered.
        if (b->sel_pending_ >= 0 && (b->ini_ & kSel)) {
            b->sel_timeout_ = true;
            b->note("selection of " + std::to_string(b->sel_pending_) + " timed out");
            b->changed();
        }
    };
    sel_event_.ctx = this;
    resel_event_.fn = [](void* p) { static_cast<Bus*>(p)->reselection_due(); };
    resel_event_.ctx = this;
    for (uint64_t ms : cfg_.reset_at_ms) {
        // Each event is allocated on its own so its address stays the same while reset_events_
        // grows, as the clock is handed a reference to it.
        auto e = std::make_unique<Clock::Event>();
        e->fn = [](void* p) {
            auto* b = static_cast<Bus*>(p);
            b->note("bus reset by another initiator");
            b->reset();
        };
        e->ctx = this;
        // The time is absolute on the clock: a value of 5 resets the bus at 5000 us, not 5 ms
        // after some later point.
        clock_.schedule(*e, Clock::us_to_cycles(ms * 1000));
        reset_events_.push_back(std::move(e));
    }
}

// The events carry this object as their context, so they have to leave the clock before it goes.
Bus::~Bus() {
    clock_.cancel(sel_event_);
    clock_.cancel(resel_event_);
    for (auto& e : reset_events_) clock_.cancel(*e);
}

// Multiplies before dividing to keep fractions of a microsecond. With a 100 MHz clock, 250 cycles
// give 250 * 1000 / 100 = 2500 ns. The clock rate is cut to whole MHz.
uint64_t Bus::now_ns() const { return clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000); }

void Bus::note(const std::string& s) {
    // Bounds the log at 4096 entries by dropping the oldest.
    if (log_.size() >= 4096) log_.pop_front();
    log_.push_back(s);
}

// The listener may itself drive the bus, which leads back here. The flag stops that nested call
// from recursing, so a listener has to look at the lines again itself after changing them.
void Bus::changed() {
    if (listener_ && !in_listener_) {
        in_listener_ = true;
        listener_();
        in_listener_ = false;
    }
}

// Takes ownership of the target whether or not it succeeds: on failure it is destroyed on return
// and err says why. The configuration is copied, and its fault entries are marked as spent in that
// copy.
bool Bus::attach(unsigned id, std::unique_ptr<Target> t, const BusTargetConfig& cfg, std::string& err) {
    if (id >= kIds || id == cfg_.initiator_id) {
        err = "target " + std::to_string(id) + " is not an ID 0-15 other than the adapter's " +
              std::to_string(cfg_.initiator_id);
        return false;
    }
    if (tgts_[id]) {
        err = "target " + std::to_string(id) + " given twice";
        return false;
    }
    auto g = std::make_unique<Tgt>();
    g->id = id;
    g->t = std::move(t);
    g->cfg = cfg;
    tgts_[id] = std::move(g);
    return true;
}

// For an ID without a target, this and the accessors below give null, a default agreement or 0.
Target* Bus::target(unsigned id) const { return tgt(id) ? tgt(id)->t.get() : nullptr; }
const BusTargetConfig* Bus::target_config(unsigned id) const { return tgt(id) ? &tgt(id)->cfg : nullptr; }
Bus::Agreement Bus::agreement(unsigned id) const { return tgt(id) ? tgt(id)->agr : Agreement{}; }
uint64_t Bus::commands(unsigned id) const { return tgt(id) ? tgt(id)->cmds : 0; }
size_t Bus::tasks(unsigned id) const { return tgt(id) ? tgt(id)->tasks.size() : 0; }

// The connection goes before the targets are reset because it points into their task lists.
// Listeners are told last, when the bus is free and the targets are back in their starting state.
void Bus::reset() {
    ++resets_;
    c_.reset();
    free_at_ = clock_.now();  // whatever held the bus let go
    sel_pending_ = -1;
    sel_timeout_ = false;
    clock_.cancel(sel_event_);
    clock_.cancel(resel_event_);
    for (auto& g : tgts_)
        if (g) reset_target(*g, nullptr);
    note("bus reset");
    if (reset_listener_) reset_listener_();
    changed();
}

// Drops the tasks, the agreements and the silent state, but keeps the command count and the spent
// marks on faults, so a planted fault does not strike again after a reset. A caller with a live
// connection must clear its task pointer first.
void Bus::reset_target(Tgt& t, const char* why) {
    t.silent = false;
    t.tasks.clear();
    t.serving.fill(nullptr);
    t.agr = {};
    t.sdtr_done = t.wdtr_done = false;
    if (t.t) t.t->reset(now_ns());
    if (why) note("target " + std::to_string(t.id) + ": " + why);
}

// --- Signals ---

uint16_t Bus::signals() const {
    // The initiator's own lines come first; those of the target are added to them below.
    uint16_t s = ini_ & (kBsy | kSel | kAtn | kAck | kRst);
    if (c_) {
        if (c_->reselecting) {
            s |= kSel | kIo | kBsy;
        } else {
            s |= kBsy;
            const BusPhase p = phase();
            // The low three bits of an information phase's BusPhase value are the I/O, C/D and MSG
            // lines, in that order. The enumerators must keep those values.
            const unsigned v = static_cast<unsigned>(p);
            if (v & 1) s |= kIo;
            if (v & 2) s |= kCd;
            if (v & 4) s |= kMsg;
            if (c_->req) s |= kReq;
        }
    }
    return s;
}

BusPhase Bus::phase() const {
    // Without a connection, SEL held by the initiator is a selection nobody has answered.
    if (!c_) return (ini_ & kSel) ? BusPhase::Selection : BusPhase::Free;
    if (c_->reselecting) return BusPhase::Reselection;
    return c_->steps.empty() ? BusPhase::Free : c_->steps.front().phase;
}

// Only data phases use the agreed width; command, status and message bytes go one at a time even
// on a wide agreement.
size_t Bus::step_bytes() const {
    const Step& s = c_->steps.front();
    if ((s.phase == BusPhase::DataIn || s.phase == BusPhase::DataOut) && c_->t->agr.width) return 2;
    return 1;
}

// What the target puts on the data lines for the current byte or pair; past the end of the data it
// reads as 0.
uint16_t Bus::cur_value() const {
    const Step& s = c_->steps.front();
    if (s.phase == BusPhase::DataIn) {
        const Task& k = *c_->task;
        uint16_t v = k.pos < k.data.size() ? k.data[k.pos] : 0;
        // The lower address goes in the low byte. The check against s.end keeps a byte of the next
        // piece off the lines: in a piece of 5 bytes, the third transfer carries byte 4 and a zero
        // high byte.
        if (step_bytes() == 2 && k.pos + 1 < k.data.size() && k.pos + 1 < s.end) v |= uint16_t(k.data[k.pos + 1]) << 8;
        return v;
    }
    return s.pos < s.bytes.size() ? s.bytes[s.pos] : 0;
}

uint16_t Bus::data() const {
    // During reselection both IDs are on the lines: target 3 calling initiator 7 gives 0x88.
    if (c_ && c_->reselecting) return uint16_t((1u << c_->t->id) | (1u << cfg_.initiator_id));
    // Bit 0 of the phase is the I/O line: when set, the target drives the data, otherwise the
    // lines show what the initiator drove.
    if (c_ && !c_->steps.empty() && (static_cast<unsigned>(phase()) & 1)) return cur_value();
    return ini_data_;
}

bool Bus::parity_error() const { return c_ && c_->parity_now; }

// Works on edges, comparing the new lines with the previous ones, so driving the same state twice
// does nothing more to the handshake. A reset comes before everything else, then selection and
// reselection, then the byte handshake on whatever connection exists by then.
void Bus::drive(uint16_t lines, uint16_t dat) {
    const uint16_t was = ini_;
    ini_ = lines & (kBsy | kSel | kAtn | kAck | kRst);
    ini_data_ = dat;
    const uint16_t rise = ini_ & ~was, fall = was & ~ini_;
    if (rise & kRst) {
        reset();
        // reset() has already called changed(), and the connection the rest would look at is gone.
        return;
    }
    if (c_ && c_->reselecting && (rise & kBsy)) {
        // The initiator answers the reselection: the target takes the bus.
        c_->reselecting = false;
        next_step();
    } else if (!c_ && (rise & kSel)) {
        // The initiator's own bit is taken off, and exactly one other bit must remain. With
        // initiator 7, 0x88 leaves 0x08 and selects target 3; 0x8c leaves two bits and selects no
        // one.
        const uint16_t ids = dat & uint16_t(~(1u << cfg_.initiator_id));
        int id = -1;
        for (unsigned i = 0; i < kIds; ++i)
            if (ids == (1u << i)) id = int(i);
        if (id < 0 || !tgt(unsigned(id)) || !select_target(unsigned(id), ini_ & kAtn)) {
            sel_pending_ = id;
            sel_timeout_ = false;
            // Nobody answered, so the timeout starts from here and is cancelled when SEL drops.
            clock_.schedule(sel_event_, clock_.now() + Clock::ns_to_cycles(kSelectionTimeoutNs));
        }
    } else if (fall & kSel) {
        sel_pending_ = -1;
        sel_timeout_ = false;
        clock_.cancel(sel_event_);
        // check_reselection() refuses to act while SEL is up, so targets waiting to come back get
        // their chance here.
        if (!c_) check_reselection();
    }
    if (c_ && !c_->reselecting && !c_->steps.empty()) {
        if ((rise & kAck) && c_->req) {
            c_->req = false;  // the target takes the byte; the next one waits for ACK to drop
            c_->atn_at_ack = ini_ & kAtn;
            const Step& s = c_->steps.front();
            // In a phase with bit 0 set the target is the sender, so the value is its own and not
            // what the initiator has on the lines.
            const uint16_t v = (static_cast<unsigned>(s.phase) & 1) ? cur_value() : dat;
            byte_done(v, ini_ & kAtn);
            // byte_done() may have made a new step current and raised REQ; the initiator must not
            // see it until ACK has dropped. The connection may also be gone by now.
            if (c_) c_->req = false;
        } else if ((fall & kAck) && c_ && !c_->steps.empty()) {
            // ATN raised while ACK was held (to reject or answer the message
            // just taken) counts as seen with that byte: message out next.
            if ((ini_ & kAtn) && !c_->atn_at_ack) {
                const Step& s = c_->steps.front();
                // No message out is inserted when one is already current, nor in the middle of a
                // multi-byte message in, which is finished first.
                if (s.phase != BusPhase::MsgOut && !(s.phase == BusPhase::MsgIn && s.pos > 0)) {
                    Step m;
                    m.phase = BusPhase::MsgOut;
                    c_->steps.push_front(m);
                }
            }
            // The second half of the handshake: with ACK down, the target asks for the next byte.
            c_->req = true;
        }
    }
    changed();
}

// --- The target machine ---

bool Bus::select_target(unsigned id, bool atn) {
    // A silent target normally does not answer, but one set to ignore BUS DEVICE RESET still does.
    // One unpowered unit is enough to make the whole target absent.
    Tgt* t = tgt(id);
    if (!t || (t->silent && !t->cfg.ignore_bdr)) return false;
    // A unit whose power is cut takes its target off the bus.
    for (unsigned l = 0; l < Target::kLuns; ++l)
        if (Lun* u = t->t ? t->t->lun(l) : nullptr; u && !u->powered()) return false;
    c_ = std::make_unique<Conn>();
    c_->t = t;
    // Bus time for the connection starts with the cost of selection; byte_done() and Engine::run()
    // add to it.
    c_->bus_ns = kSelectNs;
    note("select " + std::to_string(id) + (atn ? " with ATN" : ""));
    if (atn) {
        Step s;
        s.phase = BusPhase::MsgOut;
        // ATN during selection makes message out the first phase. Without it the queue stays empty
        // and next_step() has plan() choose.
        c_->steps.push_back(s);
        next_step();
    } else {
        next_step();
    }
    return true;
}

// Queues a message with no special meaning. A caller that needs one sets said on the step right
// after, at the end where it was just placed.
void Bus::msg_in(std::vector<uint8_t> m, bool front) {
    Step s;
    s.phase = BusPhase::MsgIn;
    s.bytes = std::move(m);
    if (front) c_->steps.push_front(s);
    else c_->steps.push_back(s);
}

// Tells whether a planted fault strikes now and uses it up in doing so. Ask only at the point
// where the fault will really be carried out, because a second call for the same event returns
// false.
bool Bus::fault(Tgt& t, BusTargetConfig::Fault::Kind k, uint64_t n, BusPhase ph) {
    using Kind = BusTargetConfig::Fault::Kind;
    for (auto& f : t.cfg.faults) {
        if (f.spent || f.kind != k || f.at != n) continue;
        if (k == Kind::Parity && f.phase != ph) continue;
        // A bus free strikes after the command block unless planted before the status.
        if (k == Kind::BusFree && (f.phase == BusPhase::Status) != (ph == BusPhase::Status)) continue;
        f.spent = true;
        return true;
    }
    return false;
}

// Makes the front step current: its REQ goes up.  An empty plan asks plan().
void Bus::next_step() {
    // A hung target keeps the connection but never asks for another byte, so no plan is made for
    // it.
    if (c_ && c_->hung) {
        c_->req = false;
        return;
    }
    while (c_ && c_->steps.empty()) plan();
    // Planning can end in a bus free, which destroys the connection.
    if (!c_) return;
    Step& s = c_->steps.front();
    c_->req = true;
    c_->parity_now = false;
    // A data-in step does not count in s.pos, since its progress is in the task, so its first byte
    // is recognised by the position standing at the saved pointer.
    const bool first = s.phase == BusPhase::DataIn ? c_->task && c_->task->pos == c_->task->saved : s.pos == 0;
    if (s.bad_first && first) {
        c_->parity_now = true;
        // Cleared on use, so the same step does not offer bad parity a second time.
        s.bad_first = false;
    }
}

// Takes one completed transfer and moves the connection on. v is the value that crossed the bus
// and atn is the ATN line at its ACK. Both drive() and Engine::run() come through here. On return
// the connection may be gone, hung or on a different step.
void Bus::byte_done(uint16_t v, bool atn) {
    Conn& c = *c_;
    Step& s = c.steps.front();
    // Copied because the step is popped in the cases below, after which s no longer refers to
    // anything.
    const BusPhase ph = s.phase;
    const size_t per = step_bytes();
    const bool sync_data = (ph == BusPhase::DataIn || ph == BusPhase::DataOut) && c.t->agr.offset;
    // The period factor counts 4 ns units and DT moves data twice per period: factor 12 costs 48
    // ns a transfer, factor 10 with DT costs 20 ns. A wide transfer costs the same and carries two
    // bytes.
    c.bus_ns += sync_data ? uint64_t(c.t->agr.period) * 4 / ((c.t->agr.options & kPprDt) ? 2 : 1) : kAsyncByteNs;
    c.parity_now = false;
    bool popped = false;
    switch (ph) {
    case BusPhase::MsgOut:
        c.out.push_back(uint8_t(v));
        // A message-out phase has no length of its own; the byte sent with ATN down is its last,
        // and the collected bytes are then read together.
        if (!atn) {
            c.steps.pop_front();
            take_msg_out();
            popped = true;
        }
        break;
    case BusPhase::Command:
        c.cmd.push_back(uint8_t(v));
        if (c.cmd.size() >= cdb_len(c.cmd[0])) {
            c.steps.pop_front();
            // Recorded before take_command(), which may free the connection.
            c.last_phase = ph;
            take_command();
            popped = true;
        }
        break;
    case BusPhase::DataOut:
    case BusPhase::DataIn: {
        Task& k = *c.task;
        // Stops at the end of the step even within a pair, so the high byte of the last wide
        // transfer of an odd length is dropped.
        for (size_t i = 0; i < per && k.pos < s.end; ++i, ++k.pos)
            if (ph == BusPhase::DataOut && k.pos < k.data.size()) k.data[k.pos] = uint8_t(v >> (8 * i));
        if (k.pos >= s.end) {
            c.steps.pop_front();
            c.last_phase = ph;
            popped = true;
        }
        break;
    }
    case BusPhase::Status:
    case BusPhase::MsgIn:
        if (++s.pos >= s.bytes.size()) {
            // Copied before the pop, since the message's bytes and meaning are still needed below.
            const Step done = s;
            c.steps.pop_front();
            c.last_phase = ph;
            popped = true;
            Task* k = c.task;
            if (ph == BusPhase::Status) {
                // Set even if the initiator objects to the byte; take_msg_out() clears it again
                // when the status has to be repeated.
                if (k) k->status_sent = true;
                if (atn) break;
            } else {
                c.last_in = done.bytes;
                c.last_said = done.said;
                switch (done.said) {
                case Said::Sdp:
                    if (k) k->saved = k->pos;
                    break;
                case Said::Iwr:
                    if (k) k->iwr_sent = true;
                    break;
                case Said::Restore:
                    if (k) k->pos = k->saved;
                    break;
                case Said::InitSdtr: c.t->sdtr_done = true; break;
                case Said::InitWdtr: c.t->wdtr_done = true; break;
                case Said::Complete:
                    // ATN on the last byte means the initiator has something to say about this
                    // message, so the command is not closed until take_msg_out() has heard it.
                    if (atn) {
                        c.complete_sent = true;  // a message first (a parity error, say)
                        break;
                    }
                    // The task ends before the bus is freed: that can start the next task waiting
                    // for the unit, and go_free() then finds it when it schedules reselections.
                    if (k) task_done(*c.t, *k);
                    go_free("command complete");
                    return;
                case Said::Disconnect:
                    // The initiator may be about to reject the disconnect, so the bus is held
                    // until its message has been read.
                    if (atn) {
                        c.disc_sent = true;
                        break;
                    }
                    go_free("disconnect");
                    return;
                default: break;
                }
            }
        }
        break;
    default: break;
    }
    if (!c_ || c_->hung) return;
    if (atn && c_->steps.empty() == false && c_->steps.front().phase != BusPhase::MsgOut &&
        !(c_->steps.front().phase == BusPhase::MsgIn && c_->steps.front().pos > 0)) {
        // ATN: message out before anything else; a cut data step is planned again.
        if (!popped && (ph == BusPhase::DataIn || ph == BusPhase::DataOut || ph == BusPhase::Status)) c_->steps.pop_front();
        // Tells take_msg_out() which phase an INITIATOR DETECTED ERROR is about.
        c_->last_phase = ph;
        Step m;
        m.phase = BusPhase::MsgOut;
        c_->steps.push_front(m);
    } else if (atn && c_->steps.empty()) {
        Step m;
        m.phase = BusPhase::MsgOut;
        c_->steps.push_front(m);
    }
    if (c_ && (popped || c_->steps.empty())) next_step();
}

// Ends the connection. Only the exact text "disconnect" marks the task as disconnected and due to
// come back; other reasons leave the task as the caller set it, so a caller that means to drop it
// must have done so.
void Bus::go_free(const char* why) {
    if (!c_) return;
    Conn& c = *c_;
    if (c.task && std::string(why) == "disconnect") {
        c.task->disconnected = true;
        c.task->disc_wanted = false;
        // The earliest moment the target may come back: the bus time of this connection plus a
        // service time.
        c.task->ready_at = clock_.now() + Clock::ns_to_cycles(c.bus_ns + kServiceNs);
    }
    free_at_ = std::max(free_at_, clock_.now() + (c.bulk ? Clock::ns_to_cycles(c.bus_ns) : 0));
    // Kept outside the connection so that Engine::run() can report it after the connection is
    // gone.
    last_bus_ns_ = c.bus_ns;
    note("target " + std::to_string(c.t->id) + ": bus free (" + why + ")");
    c_.reset();
    // Has to follow the release, as it does nothing while a connection exists.
    check_reselection();
}

// Called when no step is queued. It queues at least one step or frees the bus, and next_step()
// repeats the call until one of the two holds.
void Bus::plan() {
    Conn& c = *c_;
    Tgt& t = *c.t;
    if (c.task) {
        plan_task();
        return;
    }
    // The target's own negotiation, once after a reset, before the command.
    if (t.cfg.initiate_wdtr && !t.wdtr_done && !c.tried_wdtr) {
        c.tried_wdtr = c.expect_wdtr = true;
        // The last byte is the width exponent proposed: 2 for 32 bits, 1 for 16, 0 for 8. Nothing
        // is agreed until the answer arrives.
        msg_in({kMsgExtended, 2, kExtWdtr, uint8_t(t.cfg.initiate_wdtr32 ? 2 : t.cfg.wide ? 1 : 0)});
        c.steps.back().said = Said::InitWdtr;
        return;
    }
    if (t.cfg.initiate_sdtr && !t.sdtr_done && !c.tried_sdtr) {
        c.tried_sdtr = c.expect_sdtr = true;
        msg_in({kMsgExtended, 3, kExtSdtr, t.cfg.sync_period, t.cfg.sync_offset});
        c.steps.back().said = Said::InitSdtr;
        return;
    }
    Step s;
    s.phase = BusPhase::Command;
    // The target finds a parity error in the command block it takes.
    c.cmd_parity = fault(t, BusTargetConfig::Fault::Kind::Parity, t.cmds + 1, BusPhase::Command);
    c.steps.push_back(s);
}

// Chooses the next step of a command by testing its flags in bus order: disconnect, start, data,
// handing data-out to the unit, extra data, residue message, status, completion. It is called
// again after each batch of steps, so a stage must leave a mark that keeps it from repeating.
void Bus::plan_task() {
    Conn& c = *c_;
    Tgt& t = *c.t;
    Task& k = *c.task;
    if (k.disc_wanted && k.disc_ok && !c.no_disconnect) {
        // The initiator returns to its saved pointer after a reselection, so the position must be
        // saved if it has moved since the last save.
        if (k.pos != k.saved) {
            msg_in({kMsgSaveDataPointer});
            c.steps.back().said = Said::Sdp;
        }
        msg_in({kMsgDisconnect});
        c.steps.back().said = Said::Disconnect;
        return;
    }
    // The wish to disconnect could not be met, so it is dropped and the command goes on while
    // connected.
    k.disc_wanted = false;
    if (!k.started) {
        // It stays: its unit is busy with another, or it takes its turn now.
        if (t.serving[k.lun]) {
            k.started = true;
            k.status = kBusy;
        } else {
            begin(t, k);
        }
    }
    // Leaves the planted extra bytes out of the command's own data phase.
    const size_t len = std::min(k.data.size(), k.own);
    if (k.dir != Phase::None && k.pos < len) {
        Step s;
        s.phase = k.dir == Phase::In ? BusPhase::DataIn : BusPhase::DataOut;
        s.end = len;
        if (t.cfg.disconnect == BusTargetConfig::Disconnect::Always && k.disc_ok && !c.no_disconnect &&
            len - k.pos > kDisconnectChunk)
            s.end = k.pos + kDisconnectChunk;
        if (k.pos == 0) s.bad_first = fault(t, BusTargetConfig::Fault::Kind::Parity, k.n, s.phase);
        // Noted now because the unit is told of the error only after the whole data phase has run.
        if (k.pos == 0 && s.phase == BusPhase::DataOut && s.bad_first) k.parity_out = true;
        // Bytes that follow a cut piece wait for the unit once more.
        if (s.end < len) k.disc_wanted = true;
        c.steps.push_back(s);
        return;
    }
    if (k.dir == Phase::Out && !k.out_done) {
        // The unit gets the data once, even if a repeated status or a message brings the plan
        // through here again.
        k.out_done = true;
        if (Lun* u = t.t->lun(k.lun)) {
            if (k.parity_out) {
                // The damaged data never reaches the unit; it gets a transport failure instead and
                // supplies the status for it.
                u->transport_failed(kAbortedCommand, 0x47, 0);
                note("target " + std::to_string(t.id) + ": parity error in data-out");
            } else {
                u->data_out(k.data.data(), k.data.size(), now_ns());
            }
            k.status = u->status();
        }
    }
    // A planted data-in phase past the command's data (none on a command
    // without any, or the other way on a data-out one): filler bytes.
    if (k.extra != 0) {
        if (k.own == SIZE_MAX) {
            // The present end of the data is recorded before filler is appended, so the filler can
            // be sent as a phase of its own. On a data-out command, this turns the bus round after
            // its data.
            k.own = k.data.size();
            k.data.resize(k.own + k.extra, 0xe5);
            k.pos = k.own;
            note("target " + std::to_string(t.id) + ": " + std::to_string(k.extra) + " extra data-in bytes");
        }
        if (k.pos < k.data.size()) {
            Step s;
            s.phase = BusPhase::DataIn;
            s.end = k.data.size();
            c.steps.push_back(s);
            return;
        }
    }
    // An odd length on a wide bus sends one byte too many: 5 bytes take 3 transfers, or 6 bytes,
    // and this message takes the last one back.
    if (k.dir == Phase::In && t.agr.width && (len & 1) && !k.iwr_sent) {
        msg_in({kMsgIgnoreWideResidue, 1});
        c.steps.back().said = Said::Iwr;
        return;
    }
    if (!k.status_sent && fault(t, BusTargetConfig::Fault::Kind::BusFree, k.n, BusPhase::Status)) {
        // Its data moved, the command is dropped before its status.
        task_done(t, k);
        go_free("planted bus free before status");
        return;
    }
    if (!k.status_sent) {
        Step s;
        s.phase = BusPhase::Status;
        s.bytes = {k.status};
        s.bad_first = fault(t, BusTargetConfig::Fault::Kind::Parity, k.n, BusPhase::Status);
        c.steps.push_back(s);
        return;
    }
    // Reached once the status is out, and again if a message in between caused the completion to
    // be planned anew.
    msg_in({kMsgCommandComplete});
    c.steps.back().said = Said::Complete;
    c.steps.back().bad_first = fault(t, BusTargetConfig::Fault::Kind::Parity, k.n, BusPhase::MsgIn);
}

// Settles on the slower period and the smaller offset, and puts the result in force at once. A
// request of 10/31 against a target limit of 12/15 gives 12/15. Offset 0 means asynchronous: the
// agreement is cleared and the period is echoed. A later MESSAGE REJECT undoes it.
std::vector<uint8_t> Bus::answer_sdtr(Tgt& t, uint8_t period, uint8_t offset) {
    uint8_t p = std::max(period, t.cfg.sync_period), o = std::min(offset, t.cfg.sync_offset);
    if (p < 10) p = 10;  // below 25 ns only with DT, which only PPR carries
    if (!o) p = period;
    t.agr.period = o ? p : 0;
    t.agr.offset = o;
    t.agr.options = 0;
    t.sdtr_done = true;
    return {kMsgExtended, 3, kExtSdtr, p, o};
}

// Agrees to at most 16 bits, so a request for width 2 is answered with 1 by a wide target and 0 by
// a narrow one.
std::vector<uint8_t> Bus::answer_wdtr(Tgt& t, uint8_t width) {
    const uint8_t w = (width >= 1 && t.cfg.wide) ? 1 : 0;
    t.agr.width = w;
    // A width agreement starts over at asynchronous transfers.
    t.agr.period = t.agr.offset = t.agr.options = 0;
    t.wdtr_done = true;
    return {kMsgExtended, 2, kExtWdtr, w};
}

// Settles period, offset, width and options in one exchange. m must hold the full eight-byte
// message. DT is granted only with a wide agreement; without DT the period is held to 10 or
// slower, so factor 9 is kept on a wide DT agreement and becomes 10 otherwise.
std::vector<uint8_t> Bus::answer_ppr(Tgt& t, const uint8_t* m) {
    const uint8_t period = m[3], offset = m[5], width = m[6], opts = m[7];
    const uint8_t w = (width >= 1 && t.cfg.wide) ? 1 : 0;
    uint8_t o = std::min(offset, t.cfg.sync_offset);
    uint8_t options = (w && (opts & kPprDt)) ? kPprDt : 0;
    uint8_t p = std::max(period, t.cfg.sync_period);
    if (!options && p < 10) p = 10;
    if (!o) {
        options = 0;
        p = period;
    }
    // Both single negotiations count as done, so the target does not start its own afterwards.
    t.agr = {uint8_t(o ? p : 0), o, w, options};
    t.sdtr_done = t.wdtr_done = true;
    return {kMsgExtended, 6, kExtPpr, p, 0, o, w, options};
}

// Reads the bytes of a finished message-out phase as a run of messages and applies them in order.
// Answers are collected first and queued at the end, since what happens to the bus depends on the
// whole run. It may free the bus, hang it or leave a new queue.
void Bus::take_msg_out() {
    Conn& c = *c_;
    Tgt& t = *c.t;
    std::vector<uint8_t> m;
    // Empties the buffer for the next message-out phase, including a repeat of this one.
    m.swap(c.out);
    // Before the command block arrives there is no task, so the number of the command to come is
    // used.
    const uint64_t n = c.task ? c.task->n : t.cmds + 1;
    if (fault(t, BusTargetConfig::Fault::Kind::Parity, n, BusPhase::MsgOut)) {
        // The target asks for every byte again: REQ once more in message out.
        note("target " + std::to_string(t.id) + ": parity error in msg-out, retry");
        Step s;
        s.phase = BusPhase::MsgOut;
        c.steps.push_front(s);
        return;
    }
    // These two run in parallel: said[i] is the meaning of replies[i], so they must be appended
    // together.
    std::vector<std::vector<uint8_t>> replies;
    std::vector<Said> said;
    bool free = false, rejected_disc = false, restore = false;
    auto reject = [&] {
        replies.push_back({kMsgReject});
        said.push_back(Said::Other);
    };
    for (size_t i = 0; i < m.size();) {
        const uint8_t b = m[i];
        if (b & kMsgIdentify) {
            if (b & 0x38) {
                reject();  // target routines and reserved bits
            } else if (!c.task) {
                c.lun = b & 7;
                c.disc_ok = b & kMsgIdentifyDisconnect;
            }
            ++i;
        } else if (b == kMsgExtended) {
            // Checks that the length byte and the whole message are present before anything is
            // read through e. On failure the rest of the run is dropped, because the start of the
            // next message is unknown.
            if (i + 2 > m.size() || i + 2 + m[i + 1] > m.size() || m[i + 1] == 0) {
                reject();
                break;
            }
            const uint8_t len = m[i + 1], code = m[i + 2];
            const uint8_t* e = &m[i];
            if (code == kExtSdtr && len == 3) {
                if (t.cfg.reject_sdtr) {
                    reject();
                } else if (c.expect_sdtr || c.last_said == Said::AnsSdtr) {
                    // The answer to ours, or ours sent back: taken as far as we go.
                    c.expect_sdtr = false;
                    // Called for its effect on the agreement alone. Sending the result would make
                    // the other side answer again without end.
                    answer_sdtr(t, e[3], e[4]);
                } else {
                    replies.push_back(answer_sdtr(t, e[3], e[4]));
                    said.push_back(Said::AnsSdtr);
                }
            } else if (code == kExtWdtr && len == 2) {
                if (t.cfg.reject_wdtr) {
                    reject();
                } else if (c.expect_wdtr || c.last_said == Said::AnsWdtr) {
                    c.expect_wdtr = false;
                    answer_wdtr(t, e[3]);
                } else {
                    replies.push_back(answer_wdtr(t, e[3]));
                    said.push_back(Said::AnsWdtr);
                }
            } else if (code == kExtPpr && len == 6 && t.cfg.ppr && !t.cfg.reject_ppr) {
                const Said was = c.last_said;
                const auto a = answer_ppr(t, e);
                // Sent back after our own answer, the message only confirms the agreement.
                if (was != Said::AnsPpr) {
                    replies.push_back(a);
                    said.push_back(Said::AnsPpr);
                }
            } else {
                reject();
            }
            i += 2 + len;
        } else if (b >= kMsgSimpleTag && b <= kMsgOrderedTag) {
            if (i + 1 >= m.size()) {
                reject();
                break;
            }
            if (t.cfg.reject_tag) {
                reject();
            } else if (!c.task) {
                // The tag counts only ahead of the command block; take_command() copies it into
                // the task.
                c.tag_type = b;
                c.tag = m[i + 1];
            }
            i += 2;
        } else {
            ++i;
            switch (b) {
            case kMsgAbort:
                // Every task of the unit goes, so none is left to start in its place.
                if (c.lun >= 0) drop_tasks(t, c.lun, false);
                note("target " + std::to_string(t.id) + ": ABORT");
                free = true;
                break;
            case kMsgAbortTag:
                if (c.task) {
                    Task* k = c.task;
                    // Cleared before the task is removed, or the connection would keep a dangling
                    // pointer.
                    c.task = nullptr;
                    if (t.serving[k->lun] == k) t.serving[k->lun] = nullptr;
                    const unsigned lun = k->lun;
                    t.tasks.remove_if([k](const Task& x) { return &x == k; });
                    // The unit may now be free for a task that was waiting for it.
                    serve_next(t, lun);
                } else if (c.lun >= 0 && c.tag >= 0) {
                    // Here the message came on a fresh connection, before any command, so the task
                    // is found by the unit and tag given just before it.
                    for (auto it = t.tasks.begin(); it != t.tasks.end(); ++it)
                        if (int(it->lun) == c.lun && it->tag == c.tag) {
                            const bool was = t.serving[it->lun] == &*it;
                            if (was) t.serving[it->lun] = nullptr;
                            t.tasks.erase(it);
                            if (was) serve_next(t, unsigned(c.lun));
                            break;
                        }
                }
                note("target " + std::to_string(t.id) + ": ABORT TAG");
                free = true;
                break;
            case kMsgClearQueue:
                if (c.lun >= 0) drop_tasks(t, c.lun, false);
                free = true;
                break;
            case kMsgBusDeviceReset:
                if (t.cfg.ignore_bdr) {
                    note("target " + std::to_string(t.id) + ": BUS DEVICE RESET ignored, hung");
                    c.hung = true;
                    c.steps.clear();
                    c.req = false;
                    return;
                }
                // The reset empties the task lists, so the connection must let go of its task
                // first.
                c.task = nullptr;
                reset_target(t, "BUS DEVICE RESET");
                free = true;
                break;
            case kMsgReject:
                switch (c.last_said) {
                case Said::InitSdtr:
                case Said::AnsSdtr:
                    // A refused synchronous offer falls back to asynchronous transfers but leaves
                    // the width alone, while the refused width offer below clears the whole
                    // agreement.
                    t.agr.period = t.agr.offset = 0;
                    t.sdtr_done = true;
                    c.expect_sdtr = false;
                    break;
                case Said::InitWdtr:
                case Said::AnsWdtr:
                    t.agr = {};
                    t.wdtr_done = true;
                    c.expect_wdtr = false;
                    break;
                case Said::AnsPpr: t.agr = {}; break;
                case Said::Disconnect:
                    // Goes with disc_sent below: instead of leaving, the target stays and plans
                    // the command's next step.
                    c.no_disconnect = true;
                    rejected_disc = true;
                    break;
                default: break;
                }
                note("target " + std::to_string(t.id) + ": message reject after " +
                     (c.last_in.empty() ? std::string("nothing") : std::to_string(c.last_in[0])));
                break;
            case kMsgParityError:
                if (!c.last_in.empty()) {
                    // The message is sent again with its meaning, so its effect follows the
                    // repeated copy.
                    replies.push_back(c.last_in);
                    said.push_back(c.last_said);
                }
                break;
            case kMsgInitiatorDetectedError:
                if ((c.last_phase == BusPhase::DataIn || c.last_phase == BusPhase::Status) && c.task) {
                    // Data and status are repeated by going back to the saved pointer rather than
                    // by sending the last byte again.
                    restore = true;
                } else if (c.last_phase == BusPhase::MsgIn && !c.last_in.empty()) {
                    replies.push_back(c.last_in);
                    said.push_back(c.last_said);
                }
                break;
            case kMsgNoop: break;
            default: reject(); break;
            }
        }
        // The rest of the run is ignored once a message has ended the connection.
        if (free) break;
    }
    if (free) {
        go_free("abort");
        return;
    }
    // The initiator had nothing that needs an answer, so the completion held back in byte_done()
    // takes effect now. With answers to send, the completion is planned again after them.
    if (c.complete_sent && replies.empty()) {
        if (c.task) task_done(t, *c.task);
        go_free("command complete");
        return;
    }
    c.complete_sent = false;
    if (c.disc_sent) {
        c.disc_sent = false;
        if (!rejected_disc) {
            go_free("disconnect");
            return;
        }
        if (c.task) c.task->disc_wanted = false;
    }
    if (restore) {
        Task& k = *c.task;
        // Makes plan_task() send the status once more after the pointers are restored.
        if (c.last_phase == BusPhase::Status) k.status_sent = false;
        msg_in({kMsgRestorePointers}, true);
        c.steps.front().said = Said::Restore;
    }
    // Pushed to the front in reverse, which leaves the answers in the order they were made and
    // ahead of RESTORE POINTERS.
    for (size_t i = replies.size(); i-- > 0;) {
        msg_in(replies[i], true);
        c.steps.front().said = said[i];
    }
    // Anything planned before the message is planned again from the state.
    while (c.steps.size() > replies.size() + (restore ? 1 : 0)) c.steps.pop_back();
}

// Turns the received command block into a task and decides how it starts. Planted faults that lose
// the command come before the task is created, so they leave nothing behind. Otherwise it returns
// with a task, and the next steps come from plan_task().
void Bus::take_command() {
    Conn& c = *c_;
    Tgt& t = *c.t;
    const uint64_t n = ++t.cmds;
    std::vector<uint8_t> cdb;
    cdb.swap(c.cmd);
    // Without an IDENTIFY message the unit comes from the top three bits of command byte 1: 0x40
    // means unit 2.
    const unsigned lun = c.lun >= 0 ? unsigned(c.lun) : (cdb.size() > 1 ? cdb[1] >> 5 : 0);
    note("target " + std::to_string(t.id) + " lun " + std::to_string(lun) + ": command " + std::to_string(n) +
         " op " + std::to_string(cdb[0]) + (c.tag >= 0 ? " tag " + std::to_string(c.tag) : ""));
    if (fault(t, BusTargetConfig::Fault::Kind::BusFree, n, BusPhase::Free)) {
        go_free("planted bus free");
        return;
    }
    // A hung target: BSY held, no phase, no REQ, ATN unanswered, until a
    // bus reset.
    if (fault(t, BusTargetConfig::Fault::Kind::Hang, n, BusPhase::Free)) {
        note("target " + std::to_string(t.id) + ": hung after command " + std::to_string(n));
        c.hung = true;
        c.steps.clear();
        c.req = false;
        return;
    }
    // A target gone silent keeps the command and never comes back for it:
    // it disconnects when it may, else it just lets the bus go.
    const bool silenced = fault(t, BusTargetConfig::Fault::Kind::Silent, n, BusPhase::Free);
    if (silenced) {
        t.silent = true;
        note("target " + std::to_string(t.id) + ": gone silent");
        if (!c.disc_ok) {
            go_free("target gone silent");
            return;
        }
    }
    t.tasks.emplace_back();
    // The list keeps this reference valid while later commands are added.
    Task& k = t.tasks.back();
    k.lun = lun & 7;
    k.tag = c.tag;
    k.tag_type = c.tag_type;
    k.cdb = std::move(cdb);
    k.n = n;
    k.disc_ok = c.disc_ok;
    for (auto& f : t.cfg.faults)
        if (!f.spent && f.kind == BusTargetConfig::Fault::Kind::ExtraIn && f.at == n) {
            f.spent = true;
            // If several entries name this command, all are spent and the last one's count stands.
            k.extra = f.bytes;
        }
    c.task = &k;
    if (fault(t, BusTargetConfig::Fault::Kind::BadMsg, n, BusPhase::Free)) {
        // Queued now, so it goes out before anything plan_task() comes up with.
        msg_in({kMsgBad});
        c.steps.back().said = Said::Bad;
    }
    // The command block came in with a parity error: the command fails.
    const bool cmd_parity = c.cmd_parity;
    c.cmd_parity = false;
    Lun* u = t.t->lun(k.lun);
    bool overlapped = false;
    // A second task with the same unit and tag cannot be told from the first, so it fails. This
    // also covers two untagged commands, both of which carry -1.
    for (const Task& o : t.tasks)
        if (&o != &k && o.lun == k.lun && o.tag == k.tag) overlapped = true;
    if (cmd_parity || overlapped) {
        // Marked as started so plan_task() goes straight to status. The unit is not claimed and
        // its running task is left alone.
        k.started = true;
        k.status = kCheckCondition;
        if (u) u->post_sense(make_sense(kAbortedCommand, cmd_parity ? 0x47 : 0x4e));
        note("target " + std::to_string(t.id) + (cmd_parity ? ": parity error in command" : ": overlapped command"));
        return;
    }
    if (t.serving[k.lun]) {
        // With permission to disconnect, the task waits off the bus and serve_next() starts it
        // later; without it, the answer is BUSY at once.
        if (k.disc_ok) {
            k.disc_wanted = true;  // waits its turn away from the bus
        } else {
            k.started = true;
            k.status = kBusy;
        }
        return;
    }
    begin(t, k);
    // The task leaves the bus, and because the target is silent, check_reselection() passes over
    // it until a reset clears it.
    if (silenced) k.disc_wanted = true;
    const bool moves = k.dir != Phase::None && !k.data.empty();
    // In the Data setting a command without a data phase stays connected, as does one the
    // initiator gave no permission for.
    if (k.disc_ok && (t.cfg.disconnect == BusTargetConfig::Disconnect::Always ||
                      (t.cfg.disconnect == BusTargetConfig::Disconnect::Data && moves)))
        k.disc_wanted = true;
}

// Claims the unit and runs the command at once. What comes back is stored in the task: either data
// and status are ready, or the unit wants data and a buffer of the right size is laid out. The
// time this would take is modelled by ready_at, not here.
void Bus::begin(Tgt& t, Task& k) {
    k.started = true;
    t.serving[k.lun] = &k;
    Lun* u = t.t->lun(k.lun);
    if (!u) {
        // No unit: the target answers for it.
        Target::Exchange x;
        std::vector<uint8_t> buf(255);
        x.cdb = k.cdb.data();
        x.cdb_len = k.cdb.size();
        x.dir = Phase::In;
        x.data = buf.data();
        // Two opcodes get a buffer, with the length taken from byte 4 of the block and capped at
        // the 255 bytes allocated; the rest run with length 0.
        x.len = k.cdb[0] == 0x12 || k.cdb[0] == 0x03 ? std::min<size_t>(k.cdb.size() > 4 ? k.cdb[4] : 0, 255) : 0;
        x.now_ns = now_ns();
        t.t->execute(k.lun, x);
        k.status = x.status;
        if (x.moved) {
            k.dir = Phase::In;
            k.data.assign(buf.begin(), buf.begin() + long(x.moved));
        }
        return;
    }
    u->start(k.cdb.data(), k.cdb.size(), now_ns());
    if (!u->done()) {
        k.dir = Phase::Out;
        // The status is still open here; it is read in plan_task() after the unit has received
        // these bytes.
        k.data.assign(u->out_length(), 0);
    } else {
        k.status = u->status();
        if (u->phase() == Phase::In && !u->data_in().empty()) {
            k.dir = Phase::In;
            k.data = u->data_in();
        }
    }
}

// Removes a finished task and everything that points to it, then lets the next waiting one have
// the unit. k must not be used after the call.
void Bus::task_done(Tgt& t, Task& k) {
    // Read before the removal destroys the task it comes from.
    const unsigned lun = k.lun;
    const bool was = t.serving[lun] == &k;
    if (was) t.serving[lun] = nullptr;
    Task* p = &k;
    if (c_ && c_->task == p) c_->task = nullptr;
    t.tasks.remove_if([p](const Task& x) { return &x == p; });
    if (was) serve_next(t, lun);
}

// Considers only tasks that have left the bus and not yet begun; one still connected is taken up
// by plan_task(). The oldest wins unless a head-of-queue task is waiting: with simple 5, simple 6
// and head-of-queue 7, task 7 goes first.
void Bus::serve_next(Tgt& t, unsigned lun) {
    if (t.serving[lun]) return;
    Task* pick = nullptr;
    for (Task& k : t.tasks)
        if (k.lun == lun && !k.started && k.disconnected) {
            if (k.tag_type == kMsgHeadOfQueueTag) {
                pick = &k;
                break;
            }
            if (!pick) pick = &k;
        }
    if (!pick) return;
    begin(t, *pick);
    // Keeps a later time if one was set at the disconnect, so the target cannot come back before
    // then.
    pick->ready_at = std::max(pick->ready_at, clock_.now() + Clock::ns_to_cycles(kServiceNs));
}

// Removes a unit's tasks, or all tasks of the target, and clears the pointers to them. It starts
// no other task.
void Bus::drop_tasks(Tgt& t, int lun, bool all) {
    for (auto it = t.tasks.begin(); it != t.tasks.end();) {
        if (all || int(it->lun) == lun) {
            if (t.serving[it->lun] == &*it) t.serving[it->lun] = nullptr;
            if (c_ && c_->task == &*it) c_->task = nullptr;
            it = t.tasks.erase(it);
        } else {
            ++it;
        }
    }
}

// A disconnected task whose unit is done comes back when the bus is free;
// the highest ID wins the arbitration.
void Bus::check_reselection() {
    // With the bus in use there is nothing to schedule; go_free() or the fall of SEL brings
    // control back here.
    if (c_ || (ini_ & kSel)) return;
    uint64_t when = UINT64_MAX;
    for (auto& g : tgts_)
        if (g && !g->silent)
            for (Task& k : g->tasks)
                if (k.started && k.disconnected) when = std::min(when, k.ready_at);
    if (when == UINT64_MAX) return;
    // No earlier than the moment the bus is free, and never in the past.
    clock_.schedule(resel_event_, std::max({when, free_at_, clock_.now()}));
}

// One event serves two purposes. While a reselection is on the lines it marks its timeout;
// otherwise it is the time to arbitrate among the tasks that are ready.
void Bus::reselection_due() {
    if (c_ && c_->reselecting) {
        if (clock_.now() - c_->resel_since >= Clock::ns_to_cycles(kSelectionTimeoutNs)) {
            // Nobody answered: the target tries again later.
            Task* k = c_->task;
            // The task goes back to waiting as if it had just disconnected, with one more service
            // time before the next try.
            k->disconnected = true;
            k->ready_at = clock_.now() + Clock::ns_to_cycles(kServiceNs);
            note("target " + std::to_string(c_->t->id) + ": reselection timed out");
            c_.reset();
            check_reselection();
            changed();
        }
        return;
    }
    if (c_ || (ini_ & kSel)) return;
    // The bus may have been given a later free time after the event was set, so the event is
    // simply set again.
    if (clock_.now() < free_at_) {
        check_reselection();
        return;
    }
    Tgt* best = nullptr;
    Task* bk = nullptr;
    for (auto& g : tgts_) {
        if (!g || g->silent) continue;
        for (Task& k : g->tasks)
            if (k.started && k.disconnected && k.ready_at <= clock_.now()) {
                // Between targets the ID decides: 3 has priority 11 and beats 9 with 6. Within one
                // target the task that was ready first goes.
                if (!best || priority(g->id) > priority(best->id) ||
                    (best == g.get() && k.ready_at < bk->ready_at)) {
                    best = g.get();
                    bk = &k;
                }
            }
    }
    if (!best) {
        check_reselection();
        return;
    }
    start_reselection(*best, *bk);
}

// Puts the target on the bus for one of its tasks and queues the messages that name it. REQ stays
// down until drive() sees BSY or Engine::resume() accepts.
void Bus::start_reselection(Tgt& t, Task& k) {
    c_ = std::make_unique<Conn>();
    c_->t = &t;
    c_->task = &k;
    c_->lun = int(k.lun);
    c_->tag = k.tag;
    c_->disc_ok = k.disc_ok;
    c_->reselecting = true;
    c_->resel_since = clock_.now();
    c_->bus_ns = kSelectNs;
    // No longer a candidate for arbitration; a timeout marks it as waiting again.
    k.disconnected = false;
    msg_in({uint8_t(kMsgIdentify | k.lun)});
    // The tag number identifies the task; the type it was sent with is not repeated.
    if (k.tag >= 0) msg_in({kMsgSimpleTag, uint8_t(k.tag)});
    note("target " + std::to_string(t.id) + " reselects lun " + std::to_string(k.lun) +
         (k.tag >= 0 ? " tag " + std::to_string(k.tag) : ""));
    clock_.schedule(resel_event_, clock_.now() + Clock::ns_to_cycles(kSelectionTimeoutNs));
    // Called when the connection is fully set up, since a listener may want to look at it at once.
    if (resel_listener_) resel_listener_(t.id, k.lun, k.tag);
    changed();
}

// --- The command-level side ---

bool Engine::reselection_pending() const { return bus_.c_ && bus_.c_->reselecting; }

void Engine::set_reselect_listener(std::function<void(unsigned, unsigned, int)> fn) {
    bus_.resel_listener_ = std::move(fn);
}

// Runs a connection from selection until the bus is free, the target hangs or a hook asks to
// pause. A busy bus is reported without touching anything.
Engine::Outcome Engine::select(const Request& r, Hooks& h) {
    Outcome o;
    o.target = r.target;
    o.lun = r.lun;
    o.tag = r.tag_type ? r.tag : -1;
    if (bus_.c_ || bus_.clock_.now() < bus_.free_at_ || (bus_.ini_ & Bus::kSel)) {
        o.stop = Stop::Busy;
        return o;
    }
    // No target may come back while this connection runs; go_free(), or the failure path below,
    // schedules the reselection again.
    bus_.clock_.cancel(bus_.resel_event_);
    const bool answers = bus_.tgt(r.target) && r.target != bus_.cfg_.initiator_id && bus_.select_target(r.target, r.atn);
    if (!answers) {
        o.stop = Stop::SelectionTimeout;
        o.bus_ns = Bus::kSelectionTimeoutNs;
        // A failed selection holds the bus for the full timeout, so a new select() before then
        // reports Busy.
        bus_.free_at_ = bus_.clock_.now() + Clock::ns_to_cycles(o.bus_ns);
        bus_.note("selection of " + std::to_string(r.target) + " timed out");
        bus_.check_reselection();
        return o;
    }
    std::vector<uint8_t> out;
    if (r.atn && !r.messages_by_hand) {
        // The order matters to the target: IDENTIFY names the unit, then the tag, then any further
        // messages such as a negotiation.
        out.push_back(uint8_t(kMsgIdentify | (r.disconnect ? kMsgIdentifyDisconnect : 0) | (r.lun & 7)));
        if (r.tag_type) {
            out.push_back(r.tag_type);
            out.push_back(r.tag);
        }
        out.insert(out.end(), r.messages.begin(), r.messages.end());
    }
    arm(std::move(out), &r.cdb);
    run(o, h);
    return o;
}

// Accepts a waiting reselection and runs the connection on from the target's IDENTIFY.
Engine::Outcome Engine::resume(Hooks& h) {
    Outcome o;
    if (!reselection_pending()) {
        o.stop = Stop::NoReselection;
        return o;
    }
    o.target = bus_.c_->t->id;
    o.lun = bus_.c_->task ? bus_.c_->task->lun : 0;
    o.tag = bus_.c_->tag;
    bus_.c_->reselecting = false;
    // This event was counting down the reselection timeout, which no longer applies.
    bus_.clock_.cancel(bus_.resel_event_);
    bus_.next_step();
    arm({}, nullptr);
    run(o, h);
    return o;
}

// Starts a fresh run state with the bytes to send and the command block. The state outlives run(),
// so proceed() can carry on where a pause left off.
void Engine::arm(std::vector<uint8_t> out, const std::vector<uint8_t>* cdb) {
    st_ = RunState{};
    // Extended messages we send: what comes back of them is the answer.
    for (size_t i = 0; i + 2 < out.size(); ++i)
        if (out[i] == kMsgExtended && out[i + 2] < 8 && i + 2 + out[i + 1] <= out.size()) {
            // Remembered by message code, so the reply is taken as an answer and not answered in
            // turn. For c0 01 03 01 0c 0f, the scan marks code 1 at index 1 and then steps past
            // the whole message.
            st_.asked[out[i + 2]] = true;
            i += 1 + out[i + 1];
        }
    st_.q.assign(out.begin(), out.end());
    if (cdb) st_.cdb = *cdb;
}

// Continues after a pause without arming again, which would lose the queued bytes and the place in
// the command block.
Engine::Outcome Engine::proceed(Hooks& h) {
    Outcome o;
    if (!bus_.c_ || bus_.c_->reselecting) {
        o.stop = Stop::NoReselection;
        return o;
    }
    o.target = bus_.c_->t->id;
    o.lun = bus_.c_->task ? bus_.c_->task->lun : (bus_.c_->lun >= 0 ? unsigned(bus_.c_->lun) : 0);
    o.tag = bus_.c_->task ? bus_.c_->task->tag : bus_.c_->tag;
    run(o, h);
    return o;
}

// Plays the initiator for one connection. Each turn looks at the front step and handles one byte,
// or a whole data piece, through byte_done(). q holds message bytes still to be sent, and ATN
// stays raised as long as it is not empty.
void Engine::run(Outcome& o, Hooks& h) {
    Bus& b = bus_;
    std::deque<uint8_t>& q = st_.q;
    std::vector<uint8_t>& sent = st_.sent;  // this message-out phase's bytes, for a retry
    const std::vector<uint8_t>* cdb = &st_.cdb;
    size_t& cdb_pos = st_.cdb_pos;
    bool* asked = st_.asked;
    bool& retry_armed = st_.retry_armed;
    std::vector<uint8_t> msg;   // the message in being gathered
    uint8_t last_msg = 0xff;
    // Used for comparison only, so the loop stops once this connection has ended.
    const Bus::Conn* conn = b.c_.get();
    b.c_->bulk = true;
    bool bad_msg_byte = false;
    bool paused = false;
    auto raise = [&](std::vector<uint8_t> m) { q.insert(q.end(), m.begin(), m.end()); };
    uint64_t guard = 0;
    // The guard ends an exchange that never finishes, such as two sides rejecting each other
    // without end; the bus is then freed below.
    while (!paused && b.c_ && b.c_.get() == conn && ++guard < (1u << 22)) {
        Bus::Conn& c = *b.c_;
        if (c.hung) {
            o.stop = Stop::Hung;
            o.bus_ns = c.bus_ns;
            return;
        }
        // The queue cannot be empty here, as next_step() fills it whenever the connection is alive
        // and not hung.
        Bus::Step& s = c.steps.front();
        const bool bad = c.parity_now;
        switch (s.phase) {
        case BusPhase::MsgOut: {
            if (q.empty() && h.stop_at && h.stop_at(BusPhase::MsgOut, 0)) {
                paused = true;
                break;
            }
            // The target wants a message though none is queued. That is first taken as a request
            // to repeat the last phase, and after that answered with NO OPERATION.
            if (q.empty()) {
                if (retry_armed || sent.empty()) q.push_back(kMsgNoop);
                else q.insert(q.end(), sent.begin(), sent.end());  // the target asks for them again
                retry_armed = true;
            }
            // A new phase begins when the target has collected nothing yet. This must follow the
            // refill above, which reads the old bytes.
            if (c.out.empty()) sent.clear();
            const uint8_t v = q.front();
            q.pop_front();
            sent.push_back(v);
            // ATN drops with the last queued byte, which is what ends the phase for the target.
            b.byte_done(v, !q.empty());
            break;
        }
        case BusPhase::Command: {
            retry_armed = false;
            // If the target asks for more bytes than the block has, it gets zeros.
            const uint8_t v = cdb && cdb_pos < cdb->size() ? (*cdb)[cdb_pos] : 0;
            ++cdb_pos;
            b.byte_done(v, !q.empty());
            break;
        }
        case BusPhase::DataIn: {
            Bus::Task& k = *c.task;
            const size_t from = k.pos, to = s.end;
            std::vector<uint8_t> chunk(k.data.begin() + long(from), k.data.begin() + long(to));
            // A wide bus delivers whole pairs, so 5 bytes arrive as 6. The IGNORE WIDE RESIDUE
            // message that follows takes the extra one off data_in again.
            if (c.t->agr.width && (chunk.size() & 1) && to == k.data.size()) chunk.push_back(0);
            const size_t took = h.dma_in ? h.dma_in(chunk.data(), chunk.size()) : chunk.size();
            o.data_in += std::min(took, chunk.size());
            // What the hook did not take is counted here; the target still sends its whole piece.
            o.overrun += chunk.size() - std::min(took, chunk.size());
            bool atn = !q.empty();
            if (bad) {
                o.parity_seen = true;
                // Without a hook, or if it agrees, the error is reported to the target, which
                // restores the pointers and sends again.
                if (!h.parity || h.parity(BusPhase::DataIn)) {
                    raise({kMsgInitiatorDetectedError});
                    atn = true;
                }
            }
            // The whole piece as one handshake run: the bus time of each transfer.
            const size_t per = b.step_bytes();
            const size_t xfers = (to - from + per - 1) / per;
            const bool sync = c.t->agr.offset;
            const uint64_t each = sync ? uint64_t(c.t->agr.period) * 4 / ((c.t->agr.options & kPprDt) ? 2 : 1)
                                       : Bus::kAsyncByteNs;
            // byte_done() adds the time of the last transfer, so one less is charged here: 5 bytes
            // on a wide bus are 3 transfers, 2 of them counted now.
            c.bus_ns += each * (xfers ? xfers - 1 : 0);
            // Leaves just the final transfer for byte_done(), which then ends the step by its
            // usual rule. For 5 wide bytes the position becomes 3 and the last pair takes it to 5.
            k.pos = to - std::min<size_t>(to - from, per);
            b.byte_done(0, atn);
            break;
        }
        case BusPhase::DataOut: {
            Bus::Task& k = *c.task;
            const size_t from = k.pos, to = s.end;
            std::vector<uint8_t> chunk(to - from, 0);
            // Bytes the hook does not supply stay zero and count as overrun.
            const size_t got = h.dma_out ? h.dma_out(chunk.data(), chunk.size()) : 0;
            o.data_out += std::min(got, chunk.size());
            o.overrun += chunk.size() - std::min(got, chunk.size());
            std::copy(chunk.begin(), chunk.end(), k.data.begin() + long(from));
            const size_t per = b.step_bytes();
            const size_t xfers = (to - from + per - 1) / per;
            const bool sync = c.t->agr.offset;
            const uint64_t each = sync ? uint64_t(c.t->agr.period) * 4 / ((c.t->agr.options & kPprDt) ? 2 : 1)
                                       : Bus::kAsyncByteNs;
            c.bus_ns += each * (xfers ? xfers - 1 : 0);
            k.pos = to - std::min<size_t>(to - from, per);
            const size_t last = k.pos;
            // byte_done() writes the last transfer into the task's data again, so it must be given
            // the same bytes that were just copied there.
            uint16_t v = chunk.empty() ? 0 : chunk[last - from];
            if (per == 2 && last + 1 < to) v |= uint16_t(chunk[last + 1 - from]) << 8;
            b.byte_done(v, !q.empty());
            break;
        }
        case BusPhase::Status: {
            o.status = uint8_t(b.cur_value());
            bool atn = !q.empty();
            if (bad) {
                o.parity_seen = true;
                if (!h.parity || h.parity(BusPhase::Status)) {
                    raise({kMsgInitiatorDetectedError});
                    atn = true;
                }
            }
            b.byte_done(o.status, atn);
            break;
        }
        case BusPhase::MsgIn: {
            const uint8_t v = uint8_t(b.cur_value());
            // Asked only at the start of a message, so a pause never splits one.
            if (msg.empty() && h.stop_at && h.stop_at(BusPhase::MsgIn, v)) {
                paused = true;
                break;
            }
            msg.push_back(v);
            if (msg.size() == 1) bad_msg_byte = false;
            bad_msg_byte = bad_msg_byte || bad;
            size_t need = 1;
            // The length of an extended message is unknown until its second byte, so 2 is assumed
            // up to then. Codes 0x20 to 0x2f carry one byte after the first.
            if (msg[0] == kMsgExtended) need = msg.size() >= 2 ? size_t(2) + msg[1] : 2;
            else if (msg[0] >= 0x20 && msg[0] <= 0x2f) need = 2;
            if (msg.size() < need) {
                b.byte_done(v, !q.empty());
                break;
            }
            // The whole message: decide before its last ACK.
            std::vector<uint8_t> m;
            m.swap(msg);
            bool atn = !q.empty();
            if (bad_msg_byte) {
                o.parity_seen = true;
                if (!h.parity || h.parity(BusPhase::MsgIn)) {
                    // The damaged message is neither recorded nor acted on; the target sends it
                    // again and the fresh copy is handled.
                    raise({kMsgParityError});
                    b.byte_done(v, true);
                    break;
                }
            }
            o.messages.push_back(m);
            last_msg = m[0];
            const uint8_t first = m[0];
            if (first & kMsgIdentify) {
                o.lun = first & 7;
            } else if (first >= kMsgSimpleTag && first <= kMsgOrderedTag) {
                o.tag = m[1];
            } else if (first == kMsgSaveDataPointer || first == kMsgRestorePointers || first == kMsgIgnoreWideResidue) {
                if (first == kMsgIgnoreWideResidue) o.data_in -= std::min<size_t>(o.data_in, m[1]);
                if (h.pointers) h.pointers(first, first == kMsgIgnoreWideResidue ? m[1] : 0);
            } else if (first == kMsgCommandComplete || first == kMsgDisconnect) {
            } else {
                std::vector<uint8_t> reply;
                if (h.message) {
                    // A hook decides alone: an empty reply from it means no answer, and the
                    // defaults below are not consulted.
                    reply = h.message(m);
                } else if (first == kMsgExtended && m.size() > 2 && m[2] < 8 && asked[m[2]]) {
                    asked[m[2]] = false;  // the answer to ours
                } else if (first == kMsgExtended) {
                    reply = m;  // the same values back: agreed
                } else if (first != kMsgReject) {
                    // A reject is not answered with a reject, which could go back and forth
                    // without end.
                    reply = {kMsgReject};
                }
                if (!reply.empty()) {
                    // ATN has to go up with this last ACK so the target takes the answer before it
                    // does anything else.
                    raise(reply);
                    atn = true;
                }
            }
            b.byte_done(v, atn);
            break;
        }
        default: b.c_.reset(); break;
        }
    }
    if (paused) {
        // The lines take it from here; proceed() comes back to it.
        o.stop = Stop::Paused;
        o.bus_ns = b.c_->bus_ns;
        return;
    }
    // Still connected after the loop, so the turn limit was reached.
    if (b.c_ && b.c_.get() == conn) b.go_free("the initiator gave up");
    // The last message tells why the bus went free; without COMPLETE or DISCONNECT as the last
    // word, it counts as unexpected.
    o.stop = last_msg == kMsgCommandComplete ? Stop::Complete
             : last_msg == kMsgDisconnect    ? Stop::Disconnected
                                             : Stop::BusFree;
    o.bus_ns = b.last_bus_ns_;
}

// --- Target keys ---

namespace {

// Reads a decimal or 0x number. The digits and the length are checked first, so stoull cannot
// throw: ten digits fit 64 bits in either base. "0x1F" gives 31; a bare "0x" fails. v may be
// written even when the value is over max and the result is false.
bool small_num(const std::string& s, uint64_t max, uint64_t& v) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string d = hex ? s.substr(2) : s;
    if (d.empty() || d.size() > 10 || d.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    v = std::stoull(d, nullptr, hex ? 16 : 10);
    return v <= max;
}

// Only information phases can be named, so "bus-free" or "selection" is refused. p is unchanged on
// failure.
bool phase_by_name(const std::string& s, BusPhase& p) {
    static constexpr BusPhase kPhases[] = {BusPhase::DataOut, BusPhase::DataIn, BusPhase::Command,
                                           BusPhase::Status,  BusPhase::MsgOut, BusPhase::MsgIn};
    for (BusPhase q : kPhases)
        if (s == bus_phase_name(q)) {
            p = q;
            return true;
        }
    return false;
}

}  // namespace

// Reads one option into cfg. There are three results: true when it was stored, false with known
// set when the value is bad and err explains it, and false with known cleared when the key is not
// one of these, so the caller can try it elsewhere.
bool parse_bus_target_option(const std::string& key, const std::string& value, BusTargetConfig& cfg, bool& known,
                             std::string& err) {
    known = true;
    using Kind = BusTargetConfig::Fault::Kind;
    const size_t at = key.find('@');
    if (at != std::string::npos) {
        const std::string kind = key.substr(0, at), where = key.substr(at + 1);
        if (kind != "parity" && kind != "busfree" && kind != "bad-msg" && kind != "silent" && kind != "hang" &&
            kind != "extra-in") {
            known = false;
            return false;
        }
        // parity@cmdN:PHASE comes as one key; parity@cmdN=PHASE as key and
        // value; busfree@cmdN:status likewise.
        std::string n_text = where, phase_text = value;
        if ((kind == "parity" || kind == "busfree") && value.empty()) {
            // For "parity@cmd3:status" with no value, n_text becomes "cmd3" and phase_text
            // "status".
            const size_t colon = where.find(':');
            if (colon != std::string::npos) {
                n_text = where.substr(0, colon);
                phase_text = where.substr(colon + 1);
            }
        }
        BusTargetConfig::Fault f;
        uint64_t n;
        // Numbers start at 1 to match the count in take_command(), which is raised before it is
        // compared.
        if (n_text.rfind("cmd", 0) != 0 || !small_num(n_text.substr(3), 1ull << 40, n) || n == 0) {
            err = kind + "@cmdN takes a command number N from 1";
            return false;
        }
        f.at = n;
        if (kind == "parity") {
            f.kind = Kind::Parity;
            if (!phase_by_name(phase_text, f.phase)) {
                err = "parity@cmdN:PHASE, PHASE one of data-in, data-out, command, status, msg-in, msg-out";
                return false;
            }
        } else if (kind == "extra-in") {
            uint64_t bytes;
            if (!small_num(value, 1 << 20, bytes) || bytes == 0) {
                err = "extra-in@cmdN=BYTES takes a byte count 1-1048576";
                return false;
            }
            f.kind = Kind::ExtraIn;
            f.bytes = size_t(bytes);
        } else if (kind == "busfree") {
            f.kind = Kind::BusFree;
            // The phase is optional here, and status is the one that can be named; fault() uses it
            // to choose between the two points where the bus may be dropped.
            if (!phase_text.empty() && !(phase_by_name(phase_text, f.phase) && f.phase == BusPhase::Status)) {
                err = "busfree@cmdN or busfree@cmdN:status";
                return false;
            }
        } else {
            if (!value.empty()) {
                err = kind + "@cmdN takes no value";
                return false;
            }
            f.kind = kind == "silent" ? Kind::Silent : kind == "hang" ? Kind::Hang : Kind::BadMsg;
        }
        // Entries add up, so one target can have several faults, even at the same command.
        cfg.faults.push_back(f);
        return true;
    }
    if (key == "sync") {
        const size_t slash = value.find('/');
        uint64_t p, o;
        // The lower limit of 9 on the period applies only with an offset, so "0/0" is accepted as
        // asynchronous.
        if (slash == std::string::npos || !small_num(value.substr(0, slash), 255, p) ||
            !small_num(value.substr(slash + 1), 255, o) || (o && p < 9)) {
            err = "sync is PERIOD/OFFSET: a period factor 9-255 (4 ns units) and an offset 0-255 (0: asynchronous)";
            return false;
        }
        cfg.sync_period = uint8_t(p);
        cfg.sync_offset = uint8_t(o);
        return true;
    }
    if (key == "wide") {
        if (value != "0" && value != "1") {
            err = "wide is 0 or 1";
            return false;
        }
        cfg.wide = value == "1";
        return true;
    }
    if (key == "ppr") {
        if (value != "on" && value != "off") {
            err = "ppr is on or off";
            return false;
        }
        cfg.ppr = value == "on";
        return true;
    }
    if (key == "reject") {
        // Flags are set and never cleared here, so giving the key several times combines the
        // refusals.
        if (value == "sdtr") cfg.reject_sdtr = true;
        else if (value == "wdtr") cfg.reject_wdtr = true;
        else if (value == "ppr") cfg.reject_ppr = true;
        else if (value == "tag") cfg.reject_tag = true;
        else {
            err = "reject is sdtr, wdtr, ppr or tag";
            return false;
        }
        return true;
    }
    if (key == "initiate") {
        if (value == "sdtr") cfg.initiate_sdtr = true;
        else if (value == "wdtr") cfg.initiate_wdtr = true;
        else if (value == "wdtr32") cfg.initiate_wdtr = cfg.initiate_wdtr32 = true;
        else {
            err = "initiate is sdtr, wdtr or wdtr32";
            return false;
        }
        return true;
    }
    if (key == "bdr") {
        if (value != "ignore" && value != "obey") {
            err = "bdr is ignore or obey";
            return false;
        }
        cfg.ignore_bdr = value == "ignore";
        return true;
    }
    if (key == "disconnect") {
        using D = BusTargetConfig::Disconnect;
        if (value == "never") cfg.disconnect = D::Never;
        else if (value == "data") cfg.disconnect = D::Data;
        else if (value == "always") cfg.disconnect = D::Always;
        else {
            err = "disconnect is never, data or always";
            return false;
        }
        return true;
    }
    known = false;
    return false;
}

// Lists the keys and values parse_bus_target_option() accepts; the two have to be changed
// together.
const char* bus_target_options_help() {
    return R"(                        on a SCSI bus (scsi=N,target=T[,lun=L]): sync=PERIOD/OFFSET
                        wide=0|1 ppr=on|off reject=sdtr|wdtr|ppr|tag
                        initiate=sdtr|wdtr|wdtr32 disconnect=never|data|always bdr=ignore|obey,
                        faults parity@cmdN:PHASE busfree@cmdN[:status] bad-msg@cmdN silent@cmdN hang@cmdN
                        extra-in@cmdN=BYTES
)";
}

}  // namespace emu::scsi
