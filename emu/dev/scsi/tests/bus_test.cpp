// The parallel SCSI bus through both of its sides: a byte-level initiator
// that raises and drops the lines as a host-driven chip does, and the
// command-level Engine.  Where the two must behave alike the cases run as
// one table through both.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dev/scsi/bus.h"
#include "dev/scsi/options.h"
#include "dev/scsi/tests/mem_medium.h"

namespace emu::scsi {
namespace {

using Bytes = std::vector<uint8_t>;

// The block address keeps its low 16 bits and the length its low 8: read10(300, 2) puts 0x01 and
// 0x2c into bytes 4 and 5, while a length of 256 would come out as 0. The longest transfer here is
// 64 blocks.
Bytes read10(uint32_t lba, uint16_t blocks) { return {0x28, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}; }
Bytes write10(uint32_t lba, uint16_t blocks) { return {0x2a, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}; }
const Bytes kInquiry = {0x12, 0, 0, 0, 36, 0};
const Bytes kTur = {0, 0, 0, 0, 0, 0};
const Bytes kSense = {0x03, 0, 0, 0, 18, 0};

// An engine's buffer: what data-in brings, what data-out takes.
struct Buf {
    Bytes in, out;
    size_t out_pos = 0;
    size_t limit = SIZE_MAX;  // bytes the host's buffer holds
    unsigned in_calls = 0;
    // The hooks hold this Buf by pointer, so it must stay where it is for as long as they are
    // used, across a disconnection and the resume too. The two data hooks return how many bytes
    // the host side took or gave; fewer than asked tells the engine that the buffer ran out.
    Engine::Hooks hooks() {
        Engine::Hooks h;
        h.dma_in = [this](const uint8_t* p, size_t n) {
            ++in_calls;
            // With limit 1000 and 2048 bytes coming in one call, the first 1000 are stored and the
            // return value leaves 1048 for the engine to count.
            const size_t room = limit > in.size() ? limit - in.size() : 0, k = std::min(n, room);
            in.insert(in.end(), p, p + k);
            return k;
        };
        h.dma_out = [this](uint8_t* p, size_t n) {
            const size_t k = std::min(n, out.size() - out_pos);
            std::memcpy(p, out.data() + out_pos, k);
            out_pos += k;
            return k;
        };
        h.pointers = [this](uint8_t msg, uint8_t arg) {
            // Clearing everything is right while no SAVE DATA POINTER came before the restore. A
            // test that mixes the two would have to keep the bytes already saved.
            if (msg == kMsgRestorePointers) in.clear();  // every piece so far was the first one
            if (msg == kMsgIgnoreWideResidue && !in.empty()) in.resize(in.size() - std::min<size_t>(arg, in.size()));
        };
        return h;
    }
};

// Fields not set here keep the defaults of Engine::Request, with which the target may disconnect:
// a read made by req() may therefore need a resume before its data is there. Tag type 0 means
// untagged.
Engine::Request req(unsigned target, Bytes cdb, uint8_t tag_type = 0, uint8_t tag = 0) {
    Engine::Request r;
    r.target = target;
    r.cdb = std::move(cdb);
    r.tag_type = tag_type;
    r.tag = tag;
    return r;
}

// A bus with disks; the media live as long as the fixture.
struct Rig {
    explicit Rig(const BusConfig& bc = {}) : bus(clock, bc), engine(bus) {}
    // Puts a disk at LUN 0 of a new target and returns its medium, so that a test can compare the
    // bytes behind the bus. The default 1 << 20 bytes are 2048 blocks of 512. Each medium has its
    // own allocation, so pointers handed out earlier stay good when media grows.
    MemMedium* add(unsigned id, const BusTargetConfig& cfg = {}, size_t bytes = 1 << 20) {
        // 512 * 13 is a multiple of 256, so i * 13 alone would make the blocks all alike. The i /
        // 512 term sets them apart: block 1 starts with byte 1, block 2 with byte 2, and a read
        // from the wrong block shows. The pattern comes round again after 256 blocks.
        media.push_back(std::make_unique<MemMedium>(bytes, [](size_t i) { return static_cast<uint8_t>(i * 13 + i / 512); }));
        auto t = std::make_unique<Target>();
        t->attach(0, make_lun(lun_defaults(LunConfig::Type::Disk), media.back().get()));
        std::string err;
        EXPECT_TRUE(bus.attach(id, std::move(t), cfg, err)) << err;
        return media.back().get();
    }
    // Lets virtual time pass (events fire at their times).
    void run_ms(uint64_t ms) { clock.run_for_us(ms * 1000); }
    // A connection, then the time it held the bus.
    Engine::Outcome sel(const Engine::Request& q, Engine::Hooks& h) {
        // The engine reports its bus time in nanoseconds and the clock is run on afterwards,
        // rounded up to whole microseconds: 1 ns becomes 1 us, the 250,000,000 ns of a selection
        // timeout 250,000 us. Events due in that time fire before sel() returns, so a reselection
        // may already be pending by then.
        const auto o = engine.select(q, h);
        clock.run_for_us((o.bus_ns + 999) / 1000);
        return o;
    }
    Engine::Outcome res(Engine::Hooks& h) {
        const auto o = engine.resume(h);
        clock.run_for_us((o.bus_ns + 999) / 1000);
        return o;
    }
    // One block read from target id staying on the bus: the bus works.
    void expect_read_completes(unsigned id) {
        Buf b;
        auto h = b.hooks();
        Engine::Request q = req(id, read10(0, 1));
        // Without the privilege the read ends within this one connection, so no resume is needed.
        q.disconnect = false;
        EXPECT_EQ(sel(q, h).stop, Engine::Stop::Complete);
        EXPECT_EQ(b.in.size(), 512u);
    }
    // bus is built from clock and engine from bus, and members are built in the order in which
    // they stand here, so these three must keep their order.
    Clock clock;
    Bus bus;
    Engine engine;
    std::vector<std::unique_ptr<MemMedium>> media;
};

// The byte-level initiator: it handshakes every byte on the lines and
// answers messages as the engine does by default.
struct Sig {
    // The tests fill Sig by position with nine entries, b to phases, and the members after them
    // take their default values. A new member goes behind phases, or those lists no longer match.
    Bus& b;
    unsigned own = 7;
    Bytes cdb, out_data;
    std::deque<uint8_t> msgs;   // message-out bytes waiting
    Bytes sent;                 // this message-out phase's bytes (a retry resends them)
    Bytes in;                   // data-in bytes as the lines carried them
    std::vector<Bytes> messages;
    std::vector<BusPhase> phases;
    // Stays 0xff if the connection ends before a status phase.
    uint8_t status = 0xff;
    bool parity_seen = false;
    bool answer_parity = true;
    bool answer_messages = true;  // echo extended messages, reject unknown ones
    size_t cdb_pos = 0, out_pos = 0;

    // Drives SEL with the bits of both IDs and looks for BSY at once, since a target that answers
    // does so within drive(). SEL is then released with ATN still up if it was asked for, which
    // makes the target begin with message out. When nobody answers, SEL stays driven and the
    // caller has to release it.
    bool select(unsigned id, bool atn) {
        b.drive(Bus::kSel | (atn ? Bus::kAtn : 0), uint16_t((1u << own) | (1u << id)));
        if (!(b.signals() & Bus::kBsy)) return false;
        b.drive(atn ? Bus::kAtn : 0, 0);
        return true;
    }
    // SEL together with I/O marks a reselection; SEL without I/O is a selection. BSY accepts it,
    // and letting go of the lines leaves the bus to the target. After that run() carries on with
    // the command and data positions kept from the first connection.
    bool answer_reselection() {
        const uint16_t s = b.signals();
        if ((s & (Bus::kSel | Bus::kIo)) != (Bus::kSel | Bus::kIo)) return false;
        b.drive(Bus::kBsy, 0);
        b.drive(0, 0);
        return true;
    }
    // ATN is up for as long as message bytes wait. The order of steps in run() rests on this: a
    // byte is taken from msgs before its handshake, so ATN falls with the last byte, and an answer
    // is queued before the handshake of the byte it answers, so ATN rises in time.
    bool atn() const { return !msgs.empty(); }
    // A drive() call sets the whole of the initiator's side, so a line not named in it is
    // released. ATN keeps one level while ACK rises and falls, and the target puts up its next REQ
    // after ACK has dropped.
    void handshake(uint16_t v, bool raise) {
        const uint16_t a = raise ? Bus::kAtn : 0;
        b.drive(a | Bus::kAck, v);
        b.drive(a, 0);
    }
    // Runs the connection to bus free.
    void run() {
        Bytes msg;
        bool bad_msg = false;
        // BSY dropping ends the loop, after COMMAND COMPLETE as well as after DISCONNECT; in the
        // second case a test calls run() again once it has answered the reselection. BSY without
        // REQ, as from a hung target, ends it too, and the guard bounds a target that keeps
        // asking.
        for (int guard = 0; guard < 1 << 22 && (b.signals() & Bus::kBsy); ++guard) {
            const uint16_t s = b.signals();
            if (!(s & Bus::kReq)) break;
            const BusPhase ph = b.phase();
            if (phases.empty() || phases.back() != ph) phases.push_back(ph);
            // Read before the handshake, while the byte is still on the lines; afterwards the
            // target has moved on.
            const bool bad = b.parity_error();
            switch (ph) {
            case BusPhase::MsgOut: {
                // A target that still wants message bytes when none are waiting asks for a retry,
                // so the bytes of this phase go out again. If none were sent in it, a no-operation
                // message fills the request.
                if (msgs.empty()) msgs.insert(msgs.end(), sent.begin(), sent.end());
                if (msgs.empty()) msgs.push_back(kMsgNoop);
                const uint8_t v = msgs.front();
                msgs.pop_front();
                sent.push_back(v);
                handshake(v, atn());
                break;
            }
            case BusPhase::Command:
                // Reaching another phase shows that the message bytes were accepted, so there is
                // nothing left to resend. Past the end of cdb the target gets zeros.
                sent.clear();
                handshake(cdb_pos < cdb.size() ? cdb[cdb_pos++] : 0, atn());
                break;
            case BusPhase::DataOut: {
                sent.clear();
                // The width is looked up for each handshake because a negotiation earlier in the
                // same connection may have changed it. On a wide bus one handshake carries two
                // bytes, the first in the low half: 0x11 and 0x22 go out as 0x2211, and out_pos
                // moves by 2.
                const bool wide = b.agreement(target_id()).width;
                uint16_t v = out_pos < out_data.size() ? out_data[out_pos] : 0;
                if (wide) v |= uint16_t(out_pos + 1 < out_data.size() ? out_data[out_pos + 1] : 0) << 8;
                out_pos += wide ? 2 : 1;
                handshake(v, atn());
                break;
            }
            case BusPhase::DataIn: {
                sent.clear();
                const bool wide = b.agreement(target_id()).width;
                const uint16_t v = b.data();
                in.push_back(uint8_t(v));
                // An odd transfer brings one byte too many here; the ignore-wide-residue message
                // that follows takes it off again.
                if (wide) in.push_back(uint8_t(v >> 8));
                if (bad) {
                    parity_seen = true;
                    // Queued before the handshake, so that ATN goes up with the ACK of the bad
                    // byte.
                    if (answer_parity) msgs.push_back(kMsgInitiatorDetectedError);
                }
                handshake(0, atn());
                break;
            }
            case BusPhase::Status:
                sent.clear();
                // Stored even when its parity is bad; a status sent again overwrites it.
                status = uint8_t(b.data());
                if (bad) {
                    parity_seen = true;
                    if (answer_parity) msgs.push_back(kMsgInitiatorDetectedError);
                }
                handshake(0, atn());
                break;
            case BusPhase::MsgIn: {
                sent.clear();
                const uint8_t v = uint8_t(b.data());
                if (msg.empty()) bad_msg = false;
                // One bad byte spoils the whole message, but the answer waits until its last byte
                // has come.
                bad_msg = bad_msg || bad;
                msg.push_back(v);
                size_t need = 1;
                // The second byte of an extended message is the number of bytes after it: for 1,
                // 3, 1, 25, 8 need is first 2 and then 2 + 3 = 5. Messages from 0x20 to 0x2f have
                // two bytes, the others one.
                if (msg[0] == kMsgExtended) need = msg.size() >= 2 ? 2u + msg[1] : 2;
                else if (msg[0] >= 0x20 && msg[0] <= 0x2f) need = 2;
                if (msg.size() < need) {
                    handshake(0, atn());
                    break;
                }
                Bytes m;
                m.swap(msg);
                if (bad_msg) {
                    parity_seen = true;
                    if (answer_parity) {
                        // The message is dropped without being recorded or acted on, and the
                        // target sends it again. With answer_parity off it is taken as it came.
                        msgs.push_back(kMsgParityError);
                        handshake(0, true);
                        break;
                    }
                }
                messages.push_back(m);
                if (m[0] == kMsgRestorePointers) in.clear();
                // One byte is enough, as a 16-bit word has at most one byte to spare.
                if (m[0] == kMsgIgnoreWideResidue && !in.empty()) in.pop_back();
                // Sending the target's own values back accepts them. A test that starts the
                // negotiation itself turns answer_messages off, or the target's answer would be
                // echoed to it as a new request.
                if (answer_messages && m[0] == kMsgExtended) msgs.insert(msgs.end(), m.begin(), m.end());
                else if (answer_messages && m[0] == kMsgBad) msgs.push_back(kMsgReject);
                handshake(0, atn());
                break;
            }
            default: return;
            }
        }
    }
    // tid must match the ID given to select() when that is not 0, because run() looks up the bus
    // width under it.
    unsigned target_id() const { return tid; }
    unsigned tid = 0;
};

// --- Selection ---

TEST(ScsiBus, AbsentIdTimesOutAfter250msOnBothSides) {
    Rig r;
    r.add(0);
    Buf buf;
    auto h = buf.hooks();
    const auto o = r.sel(req(3, kTur), h);
    EXPECT_EQ(o.stop, Engine::Stop::SelectionTimeout);
    EXPECT_EQ(o.bus_ns, 250'000'000u);

    Rig s;
    s.add(0);
    int calls = 0;
    s.bus.set_listener([&] { ++calls; });
    s.bus.drive(Bus::kSel | Bus::kAtn, uint16_t(1u << 7 | 1u << 5));
    EXPECT_FALSE(s.bus.signals() & Bus::kBsy);
    // Counted after the selection has begun, so a higher count later comes from the time that
    // passes. At 249 ms the selection is still open, and 1 ms more reaches the 250 ms limit.
    const int before = calls;
    s.run_ms(249);
    EXPECT_FALSE(s.bus.selection_timed_out());
    s.run_ms(1);
    EXPECT_TRUE(s.bus.selection_timed_out());
    EXPECT_GT(calls, before);
    // Releasing SEL ends the attempt and clears the timeout flag, so the next selection starts
    // afresh.
    s.bus.drive(0, 0);
    EXPECT_FALSE(s.bus.selection_timed_out());
    // Two target bits: nobody answers either.
    s.bus.drive(Bus::kSel, uint16_t(1u << 7 | 1u << 0 | 1u << 1));
    EXPECT_FALSE(s.bus.signals() & Bus::kBsy);
    s.bus.drive(0, 0);
}

TEST(ScsiBus, AttachRefusesTheAdaptersIdAndTakenIds) {
    Clock c;
    Bus b(c);
    std::string err;
    // ID 7 is the adapter's own and 15 the highest one of a 16-bit bus. The second attach to 15
    // fails although the first target there has no LUN: what counts is the ID.
    EXPECT_FALSE(b.attach(7, std::make_unique<Target>(), {}, err));
    EXPECT_NE(err.find("adapter"), std::string::npos);
    EXPECT_TRUE(b.attach(15, std::make_unique<Target>(), {}, err));
    EXPECT_FALSE(b.attach(15, std::make_unique<Target>(), {}, err));
    EXPECT_FALSE(b.attach(16, std::make_unique<Target>(), {}, err));
}

// --- One command, both sides alike ---

struct CmdCase {
    const char* name;
    Bytes cdb;
    Bytes out;          // data-out
    size_t in_len;      // data-in bytes expected
    uint8_t status;
};

TEST(ScsiBus, CommandsRunAlikeThroughSignalsAndEngine) {
    // With disconnection off a command is one connection on both sides. Otherwise the read and the
    // write could leave the bus before their data, and Sig::run() would return at DISCONNECT with
    // no status.
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    const CmdCase cases[] = {
        {"inquiry", kInquiry, {}, 36, kGood},
        {"test unit ready", kTur, {}, 0, kGood},
        {"read 2 blocks", read10(4, 2), {}, 1024, kGood},
        {"write 1 block", write10(9, 1), Bytes(512, 0x5a), 0, kGood},
        {"bad opcode", {0xff, 0, 0, 0, 0, 0}, {}, 0, kCheckCondition},
    };
    for (const CmdCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Each side gets its own bus and its own disk with the same pattern, so nothing one side
        // writes or leaves pending can help the other.
        Rig e;
        MemMedium* me = e.add(2, never);
        Buf buf;
        buf.out = k.out;
        auto h = buf.hooks();
        const auto o = e.sel(req(2, k.cdb), h);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
        EXPECT_EQ(o.status, k.status);
        EXPECT_EQ(o.data_in, k.in_len);
        EXPECT_EQ(buf.in.size(), k.in_len);
        ASSERT_FALSE(o.messages.empty());
        EXPECT_EQ(o.messages.back(), Bytes{kMsgCommandComplete});
        EXPECT_GT(o.bus_ns, 0u);

        Rig s;
        MemMedium* ms = s.add(2, never);
        Sig g{s.bus, 7, {}, {}, {}, {}, {}, {}, {}};
        g.tid = 2;
        g.cdb = k.cdb;
        g.out_data = k.out;
        g.msgs = {uint8_t(kMsgIdentify | kMsgIdentifyDisconnect)};
        ASSERT_TRUE(g.select(2, true));
        g.run();
        EXPECT_EQ(g.status, k.status);
        EXPECT_EQ(g.in, buf.in);
        // Both sides record what the target sent, message by message, so the order of the messages
        // is compared as well as the data.
        EXPECT_EQ(g.messages, o.messages);
        EXPECT_EQ(s.bus.phase(), BusPhase::Free);
        EXPECT_FALSE(s.bus.signals() & Bus::kBsy);
        if (!k.in_len || k.status) continue;
        // Blocks 4 and 5 are bytes 2048 to 3071 of the medium. As g.in was found equal to buf.in,
        // this covers the data of both sides.
        if (k.cdb[0] == 0x28) {
            EXPECT_EQ(Bytes(me->data.begin() + 4 * 512, me->data.begin() + 6 * 512), buf.in);
        }
        (void)ms;
    }
    // What the writes left on the media.
    Rig e;
    MemMedium* m = e.add(1, never);
    Buf buf;
    buf.out = Bytes(1024, 0xc3);
    auto h = buf.hooks();
    EXPECT_EQ(e.sel(req(1, write10(3, 2)), h).status, kGood);
    EXPECT_EQ(Bytes(m->data.begin() + 3 * 512, m->data.begin() + 5 * 512), buf.out);
}

TEST(ScsiBus, SelectionWithoutAtnTakesTheLunFromTheCommandBlock) {
    Rig r;
    r.add(0);
    Buf buf;
    auto h = buf.hooks();
    // Bits 5 to 7 of command byte 1 carry the LUN when no IDENTIFY names one, so 1 << 5 is LUN 1.
    // INQUIRY still completes with its 36 bytes, and 0x7f in the first of them says that no unit
    // is there.
    auto q = req(0, {0x12, 1 << 5, 0, 0, 36, 0});  // INQUIRY to LUN 1, which is not there
    q.atn = false;
    auto o = r.sel(q, h);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    ASSERT_EQ(buf.in.size(), 36u);
    EXPECT_EQ(buf.in[0], 0x7f);
    // Without IDENTIFY no disconnect privilege: a read stays on the bus.
    Buf b2;
    h = b2.hooks();
    q = req(0, read10(0, 1));
    q.atn = false;
    o = r.sel(q, h);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(b2.in.size(), 512u);
}

// --- Disconnection and reselection ---

TEST(ScsiBus, ReadDisconnectsAndTheTargetReselectsAfterItsWork) {
    Rig r;
    MemMedium* m = r.add(4);
    std::vector<std::string> events;
    // An untagged task is reported with tag -1, hence 4:0:-1 for target 4, LUN 0.
    r.engine.set_reselect_listener([&](unsigned t, unsigned l, int tag) {
        events.push_back(std::to_string(t) + ":" + std::to_string(l) + ":" + std::to_string(tag));
    });
    Buf buf;
    auto h = buf.hooks();
    auto o = r.sel(req(4, read10(1, 1)), h);
    ASSERT_EQ(o.stop, Engine::Stop::Disconnected);
    EXPECT_TRUE(buf.in.empty());
    EXPECT_EQ(r.bus.tasks(4), 1u);
    EXPECT_TRUE(events.empty());
    // The target stays off the bus while its unit works. kServiceNs is that time, and 10 us more
    // let the reselection happen.
    r.clock.run_for_us(Bus::kServiceNs / 1000 + 10);
    ASSERT_EQ(events, std::vector<std::string>{"4:0:-1"});
    ASSERT_TRUE(r.engine.reselection_pending());
    // The reselecting target holds the bus: a selection waits.
    Buf other;
    auto oh = other.hooks();
    // The refused selection leaves the pending reselection alone, as the resume after it shows.
    EXPECT_EQ(r.engine.select(req(4, kTur), oh).stop, Engine::Stop::Busy);
    o = r.res(h);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(o.status, kGood);
    // A reselection opens with the target's IDENTIFY, here without the disconnect bit, before any
    // data comes.
    EXPECT_EQ(o.messages.front(), Bytes{kMsgIdentify});
    EXPECT_EQ(buf.in, Bytes(m->data.begin() + 512, m->data.begin() + 1024));
    EXPECT_EQ(r.bus.tasks(4), 0u);
    EXPECT_EQ(r.engine.resume(h).stop, Engine::Stop::NoReselection);
}

TEST(ScsiBus, WriteDisconnectsBeforeItsDataAndTakesItOnReselection) {
    Rig r;
    MemMedium* m = r.add(4);
    Buf buf;
    buf.out.resize(1024);
    for (size_t i = 0; i < buf.out.size(); ++i) buf.out[i] = uint8_t(i ^ 0x5c);
    auto h = buf.hooks();
    auto o = r.sel(req(4, write10(7, 2), kMsgOrderedTag, 3), h);
    // Nothing has moved yet: the target takes the command and the tag, leaves, and asks for the
    // 1024 bytes once it is back. The buffer behind h must stay in place until then.
    ASSERT_EQ(o.stop, Engine::Stop::Disconnected);
    EXPECT_EQ(o.data_out, 0u);
    r.clock.run_for_us(200);
    ASSERT_TRUE(r.engine.reselection_pending());
    o = r.res(h);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(o.status, kGood);
    EXPECT_EQ(o.data_out, 1024u);
    EXPECT_EQ(Bytes(m->data.begin() + 7 * 512, m->data.begin() + 9 * 512), buf.out);
}

TEST(ScsiBus, ReselectionOnTheLinesAnsweredWithBsy) {
    Rig r;
    MemMedium* m = r.add(3);
    Sig g{r.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    g.tid = 3;
    g.cdb = read10(2, 1);
    g.msgs = {uint8_t(kMsgIdentify | kMsgIdentifyDisconnect)};
    ASSERT_TRUE(g.select(3, true));
    g.run();
    // run() came back at bus free with the command block already sent. g keeps cdb_pos, so the
    // second run() goes straight on to the data and the status.
    EXPECT_EQ(g.messages.back(), Bytes{kMsgDisconnect});
    EXPECT_EQ(r.bus.phase(), BusPhase::Free);
    r.clock.run_for_us(200);
    EXPECT_EQ(r.bus.phase(), BusPhase::Reselection);
    // Both IDs are on the data lines during a reselection: 0x08 | 0x80 = 0x88.
    EXPECT_EQ(r.bus.data(), (1u << 3) | (1u << 7));
    ASSERT_TRUE(g.answer_reselection());
    g.run();
    EXPECT_EQ(g.status, kGood);
    EXPECT_EQ(g.in, Bytes(m->data.begin() + 1024, m->data.begin() + 1536));
    EXPECT_EQ(g.messages.back(), Bytes{kMsgCommandComplete});
}

TEST(ScsiBus, UnansweredReselectionIsTriedAgain) {
    Rig r;
    r.add(3);
    Buf buf;
    auto h = buf.hooks();
    ASSERT_EQ(r.sel(req(3, read10(0, 1)), h).stop, Engine::Stop::Disconnected);
    r.clock.run_for_us(200);
    ASSERT_TRUE(r.engine.reselection_pending());
    // Nobody answers in these 251 ms, so the target leaves the bus, but it keeps the task and
    // comes back for it.
    r.run_ms(251);
    // Given up, then back once the unit has waited again.
    r.clock.run_for_us(200);
    ASSERT_TRUE(r.engine.reselection_pending());
    EXPECT_EQ(r.res(h).stop, Engine::Stop::Complete);
    EXPECT_EQ(buf.in.size(), 512u);
}

TEST(ScsiBus, TaggedCommandsInterleaveAndHeadOfQueueGoesFirst) {
    Rig r;
    MemMedium* m = r.add(5);
    std::vector<int> order;
    r.engine.set_reselect_listener([&](unsigned, unsigned, int tag) { order.push_back(tag); });
    Buf b[3];
    Engine::Hooks h[3] = {b[0].hooks(), b[1].hooks(), b[2].hooks()};
    // Tags 1 and 2 simple, 3 head of queue; each its own blocks.
    const uint8_t types[3] = {kMsgSimpleTag, kMsgSimpleTag, kMsgHeadOfQueueTag};
    for (int i = 0; i < 3; ++i) {
        const auto o = r.sel(req(5, read10(10 * i, 2), types[i], uint8_t(i + 1)), h[i]);
        ASSERT_EQ(o.stop, Engine::Stop::Disconnected) << i;
        EXPECT_EQ(o.tag, i + 1);
    }
    EXPECT_EQ(r.bus.tasks(5), 3u);
    for (int k = 0; k < 3; ++k) {
        r.clock.run_for_us(300);
        ASSERT_TRUE(r.engine.reselection_pending()) << k;
        // The listener tells which tag has come back. The resume must use the hooks of that very
        // command, or its blocks land in the buffer of another.
        const int tag = order.back();
        auto o = r.res(h[tag - 1]);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
        EXPECT_EQ(o.tag, tag);
        ASSERT_GE(o.messages.size(), 2u);
        // After IDENTIFY the target names the task with a simple tag message and the tag number,
        // for the head-of-queue command too.
        EXPECT_EQ(o.messages[1], (Bytes{kMsgSimpleTag, uint8_t(tag)}));
    }
    // Tag 3 came last but passes tag 2. Tag 1, the first one on the bus, is not overtaken.
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b[i].in, Bytes(m->data.begin() + 10 * i * 512, m->data.begin() + (10 * i + 2) * 512)) << i;
    // A tag already in use is an overlapped command.
    Buf x, y;
    auto hx = x.hooks(), hy = y.hooks();
    ASSERT_EQ(r.sel(req(5, read10(0, 1), kMsgSimpleTag, 9), hx).stop, Engine::Stop::Disconnected);
    // 10 us are too short for the first read to finish, so its task is still there when tag 9
    // comes a second time.
    r.clock.advance(Clock::us_to_cycles(10));
    auto o = r.sel(req(5, read10(0, 1), kMsgSimpleTag, 9), hy);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(o.status, kCheckCondition);
}

TEST(ScsiBus, HigherIdWinsTheReselection) {
    Rig r;
    r.add(1);
    r.add(6);
    r.add(9);
    std::vector<unsigned> who;
    r.engine.set_reselect_listener([&](unsigned t, unsigned, int) { who.push_back(t); });
    Buf b[16];
    for (unsigned id : {1u, 9u, 6u}) {
        auto h = b[id].hooks();
        ASSERT_EQ(r.sel(req(id, read10(0, 1)), h).stop, Engine::Stop::Disconnected);
    }
    // A long transfer holds the bus while all three units finish.
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    r.add(3, never);
    Buf big;
    auto hb = big.hooks();
    // At 200 ns a byte, the asynchronous rate, 64 blocks take 32768 * 200 ns, about 6.5 ms. By
    // then the three reads wait for the bus together and priority decides between them, not the
    // order in which they were sent.
    EXPECT_GT(r.sel(req(3, read10(0, 64)), hb).bus_ns, 1'000'000u);
    for (int k = 0; k < 3; ++k) {
        r.clock.run_for_us(10);
        ASSERT_TRUE(r.engine.reselection_pending());
        // b is indexed by target ID, so the last entry of who picks the buffer of the target that
        // is now on the bus.
        auto h = b[who.back()].hooks();
        const auto o = r.res(h);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
    }
    // On a 16-bit bus priority runs from ID 7 down to 0 and then from 15 down to 8, so 9 comes
    // last, behind 1.
    EXPECT_EQ(who, (std::vector<unsigned>{6, 1, 9}));
}

TEST(ScsiBus, DisconnectAlwaysCutsTransfersWithSaveDataPointer) {
    BusTargetConfig cfg;
    cfg.disconnect = BusTargetConfig::Disconnect::Always;
    Rig r;
    MemMedium* m = r.add(0, cfg);
    Buf buf;
    auto h = buf.hooks();
    auto o = r.sel(req(0, read10(0, 24)), h);  // 12 KiB: three pieces
    ASSERT_EQ(o.stop, Engine::Stop::Disconnected);
    unsigned sdp = 0, reconnects = 0;
    // The first disconnection comes before any data. Then each connection brings one piece: the
    // first two end with a saved data pointer and a disconnection, the third with the status. That
    // gives 3 reconnections but 2 saved pointers, and the pieces simply add up in buf.in. The
    // limit of 10 keeps a target that never finishes from looping here.
    while (o.stop == Engine::Stop::Disconnected && reconnects < 10) {
        r.clock.run_for_us(1000);
        ASSERT_TRUE(r.engine.reselection_pending());
        o = r.res(h);
        ++reconnects;
        for (const Bytes& msg : o.messages) sdp += msg[0] == kMsgSaveDataPointer;
    }
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(reconnects, 3u);
    EXPECT_EQ(sdp, 2u);
    EXPECT_EQ(buf.in, Bytes(m->data.begin(), m->data.begin() + 24 * 512));
    // A command without data disconnects too under "always".
    Buf t;
    h = t.hooks();
    EXPECT_EQ(r.sel(req(0, kTur), h).stop, Engine::Stop::Disconnected);
}

TEST(ScsiBus, RejectedDisconnectKeepsTheTargetOnTheBus) {
    Rig r;
    MemMedium* m = r.add(0);
    Buf buf;
    auto h = buf.hooks();
    h.message = [](const Bytes&) { return Bytes{}; };
    // Reject DISCONNECT: the engine's hook only sees messages that need an
    // answer, so the byte side does it.
    Sig g{r.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    g.cdb = read10(0, 1);
    g.msgs = {uint8_t(kMsgIdentify | kMsgIdentifyDisconnect)};
    ASSERT_TRUE(g.select(0, true));
    // Run to the DISCONNECT's REQ, then reject it before its ACK.
    for (int i = 0; i < 100 && r.bus.phase() != BusPhase::MsgIn; ++i) {
        const BusPhase ph = r.bus.phase();
        g.handshake(ph == BusPhase::Command ? g.cdb[g.cdb_pos++] : kMsgIdentify | kMsgIdentifyDisconnect,
                    ph == BusPhase::MsgOut && false);
    }
    ASSERT_EQ(r.bus.data(), kMsgDisconnect);
    g.msgs = {kMsgReject};
    // ATN goes up with the ACK of DISCONNECT. The target then turns to message out, reads the
    // reject and goes on to the data in the same connection.
    g.handshake(0, true);
    g.run();
    EXPECT_EQ(g.status, kGood);
    EXPECT_EQ(g.in, Bytes(m->data.begin(), m->data.begin() + 512));
    EXPECT_EQ(r.bus.tasks(0), 0u);
}

// --- Negotiation ---

struct NegCase {
    const char* name;
    const char* keys;   // the target's bus keys
    Bytes ask;          // what the initiator sends after IDENTIFY
    Bytes answer;       // what the target answers
    Bus::Agreement agreed;
};

// Reads comma-separated keys as the options of one target. A key without = gets an empty value,
// and an empty string gives the default configuration. Keys may repeat:
// initiate=wdtr,initiate=sdtr asks for both negotiations. A key that is refused fails the test,
// but the ones after it are still read.
BusTargetConfig cfg_of(const char* keys) {
    BusTargetConfig c;
    std::string s = keys;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        const std::string kv = s.substr(p, e - p);
        const size_t eq = kv.find('=');
        bool known = false;
        std::string err;
        const std::string key = kv.substr(0, eq), val = eq == std::string::npos ? "" : kv.substr(eq + 1);
        EXPECT_TRUE(parse_bus_target_option(key, val, c, known, err)) << kv << ": " << err;
        p = e + 1;
    }
    return c;
}

TEST(ScsiBus, NegotiationAnswersAlikeOnBothSides) {
    // SDTR is 1, 3, 1, period, offset. The answer takes the larger period and the smaller offset:
    // asked for 12/15, a target set to 25/8 answers 25/8. With offset 0 the agreement is all
    // zeros, though the answer repeats period 12. Period 9 needs PPR with DT on a wide bus;
    // without these it becomes 10. In WDTR the last byte is 1 for 16 bits and 2 for 32, and a
    // request for 32 is answered with 16. A rejected request leaves the agreement at zeros.
    const NegCase cases[] = {
        {"sdtr taken", "sync=12/15", {1, 3, 1, 12, 15}, {1, 3, 1, 12, 15}, {12, 15, 0, 0}},
        {"sdtr slowed", "sync=25/8", {1, 3, 1, 12, 15}, {1, 3, 1, 25, 8}, {25, 8, 0, 0}},
        {"sdtr slower asked", "sync=12/15", {1, 3, 1, 50, 4}, {1, 3, 1, 50, 4}, {50, 4, 0, 0}},
        {"sdtr below 25ns", "sync=9/31", {1, 3, 1, 9, 31}, {1, 3, 1, 10, 31}, {10, 31, 0, 0}},
        {"async target", "sync=25/0", {1, 3, 1, 12, 15}, {1, 3, 1, 12, 0}, {0, 0, 0, 0}},
        {"sdtr rejected", "reject=sdtr", {1, 3, 1, 12, 15}, {kMsgReject}, {0, 0, 0, 0}},
        {"wdtr 16", "wide=1", {1, 2, 3, 1}, {1, 2, 3, 1}, {0, 0, 1, 0}},
        {"wdtr 32", "wide=1", {1, 2, 3, 2}, {1, 2, 3, 1}, {0, 0, 1, 0}},
        {"wdtr narrow target", "wide=0", {1, 2, 3, 1}, {1, 2, 3, 0}, {0, 0, 0, 0}},
        {"wdtr rejected", "reject=wdtr", {1, 2, 3, 1}, {kMsgReject}, {0, 0, 0, 0}},
        {"ppr dt", "ppr=on,sync=9/127", {1, 6, 4, 9, 0, 127, 1, 0x03}, {1, 6, 4, 9, 0, 127, 1, 2}, {9, 127, 1, 2}},
        {"ppr narrow drops dt", "ppr=on,sync=9/127,wide=0", {1, 6, 4, 9, 0, 127, 1, 2}, {1, 6, 4, 10, 0, 127, 0, 0},
         {10, 127, 0, 0}},
        {"ppr 9 without dt", "ppr=on,sync=9/63", {1, 6, 4, 9, 0, 63, 1, 0}, {1, 6, 4, 10, 0, 63, 1, 0}, {10, 63, 1, 0}},
        {"ppr off", "ppr=off", {1, 6, 4, 9, 0, 127, 1, 2}, {kMsgReject}, {0, 0, 0, 0}},
        {"ppr rejected", "ppr=on,reject=ppr", {1, 6, 4, 9, 0, 127, 1, 2}, {kMsgReject}, {0, 0, 0, 0}},
        {"unknown extended", "", {1, 2, 0x7e, 0}, {kMsgReject}, {0, 0, 0, 0}},
        {"tag rejected", "reject=tag", {kMsgSimpleTag, 4}, {kMsgReject}, {0, 0, 0, 0}},
    };
    for (const NegCase& k : cases) {
        SCOPED_TRACE(k.name);
        BusTargetConfig cfg = cfg_of(k.keys);
        cfg.disconnect = BusTargetConfig::Disconnect::Never;
        // Engine: every message in, accepting whatever the target answers.
        Rig e;
        e.add(0, cfg);
        Buf buf;
        auto h = buf.hooks();
        std::vector<Bytes> seen;
        // An empty return value means that the initiator has nothing to say, so the target's
        // answer stands as the agreement.
        h.message = [&](const Bytes& m) {
            seen.push_back(m);
            return Bytes{};
        };
        auto q = req(0, kInquiry);
        q.messages = k.ask;
        const auto o = e.sel(q, h);
        ASSERT_GE(o.messages.size(), 1u);
        EXPECT_EQ(o.messages.front(), k.answer);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
        EXPECT_EQ(buf.in.size(), 36u);
        const auto a = e.bus.agreement(0);
        EXPECT_EQ(a.period, k.agreed.period);
        EXPECT_EQ(a.offset, k.agreed.offset);
        EXPECT_EQ(a.width, k.agreed.width);
        EXPECT_EQ(a.options, k.agreed.options);

        Rig s;
        s.add(0, cfg);
        Sig g{s.bus, 7, {}, {}, {}, {}, {}, {}, {}};
        g.cdb = kInquiry;
        g.answer_messages = false;
        g.msgs = {uint8_t(kMsgIdentify | kMsgIdentifyDisconnect)};
        // IDENTIFY and the request go out in one message-out phase, with ATN up until the last
        // byte of the request.
        g.msgs.insert(g.msgs.end(), k.ask.begin(), k.ask.end());
        ASSERT_TRUE(g.select(0, true));
        g.run();
        ASSERT_FALSE(g.messages.empty());
        EXPECT_EQ(g.messages.front(), k.answer);
        EXPECT_EQ(g.status, kGood);
        EXPECT_EQ(s.bus.agreement(0).offset, k.agreed.offset);
        EXPECT_EQ(s.bus.agreement(0).width, k.agreed.width);
        // 36 bytes on a wide bus: even, no residue.
        EXPECT_EQ(g.in.size(), 36u);
    }
}

TEST(ScsiBus, InitiatorRejectingTheAnswerLeavesAsync) {
    Rig r;
    r.add(0);
    Buf buf;
    auto h = buf.hooks();
    // The target has already answered the SDTR when the reject arrives, so it has to give up the
    // values it just agreed to. Offset 0 is asynchronous.
    h.message = [](const Bytes& m) { return m[0] == kMsgExtended ? Bytes{kMsgReject} : Bytes{}; };
    auto q = req(0, kTur);
    q.messages = {1, 3, 1, 12, 15};
    EXPECT_EQ(r.sel(q, h).stop, Engine::Stop::Complete);
    EXPECT_EQ(r.bus.agreement(0).offset, 0);
}

TEST(ScsiBus, TargetInitiatedNegotiation) {
    struct Case {
        const char* name;
        const char* keys;
        bool reject;  // the initiator answers MESSAGE REJECT
        Bytes first;  // the target's first message
        // In the order period, offset, width and options. The target that opens with width 2 for
        // 32 bits ends at width 1, although the hook sends the 2 back.
        Bus::Agreement agreed;
    } cases[] = {
        {"sdtr answered", "initiate=sdtr,sync=25/8", false, {1, 3, 1, 25, 8}, {25, 8, 0, 0}},
        {"sdtr rejected", "initiate=sdtr,sync=25/8", true, {1, 3, 1, 25, 8}, {0, 0, 0, 0}},
        {"wdtr answered", "initiate=wdtr", false, {1, 2, 3, 1}, {0, 0, 1, 0}},
        {"wdtr for 32-bit, 16 taken", "initiate=wdtr32", false, {1, 2, 3, 2}, {0, 0, 1, 0}},
        {"wdtr then sdtr", "initiate=wdtr,initiate=sdtr,sync=12/15", false, {1, 2, 3, 1}, {12, 15, 1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        BusTargetConfig c = cfg_of(k.keys);
        c.disconnect = BusTargetConfig::Disconnect::Never;
        r.add(0, c);
        Buf buf;
        auto h = buf.hooks();
        const bool rej = k.reject;
        // Returning the message unchanged accepts the target's values; the reject leaves them
        // unagreed.
        h.message = [rej](const Bytes& m) { return rej ? Bytes{kMsgReject} : m; };
        const auto o = r.sel(req(0, kInquiry), h);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
        ASSERT_FALSE(o.messages.empty());
        EXPECT_EQ(o.messages.front(), k.first);
        EXPECT_EQ(buf.in.size(), 36u);
        const auto a = r.bus.agreement(0);
        EXPECT_EQ(a.period, k.agreed.period);
        EXPECT_EQ(a.offset, k.agreed.offset);
        EXPECT_EQ(a.width, k.agreed.width);
        // Once agreed the target does not ask again, until a reset.
        Buf b2;
        auto h2 = b2.hooks();
        // A single message, COMMAND COMPLETE, shows that no new negotiation took place. That holds
        // after a rejection too, so the target remembers having asked and not just the result. The
        // reset clears this, and the same first message comes again.
        EXPECT_EQ(r.sel(req(0, kTur), h2).messages.size(), 1u);
        r.bus.reset();
        Buf b3;
        auto h3 = b3.hooks();
        EXPECT_EQ(r.sel(req(0, kTur), h3).messages.front(), k.first);
    }
    // On the lines: no ATN before the last byte is no answer: asynchronous.
    Rig s;
    s.add(0, cfg_of("initiate=sdtr"));
    Sig g{s.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    g.cdb = kTur;
    g.answer_messages = false;
    g.msgs = {uint8_t(kMsgIdentify)};
    ASSERT_TRUE(g.select(0, true));
    g.run();
    // 12/15 are the period and offset a target asks for when its keys give no sync.
    EXPECT_EQ(g.messages.front(), (Bytes{1, 3, 1, 12, 15}));
    EXPECT_EQ(g.status, kGood);
    EXPECT_EQ(s.bus.agreement(0).offset, 0);
}

TEST(ScsiBus, EngineHandsAMessagePhaseToTheLinesAndRunsOn) {
    Rig r;
    BusTargetConfig c = cfg_of("initiate=sdtr,sync=25/8,disconnect=never");
    r.add(0, c);
    Buf buf;
    auto h = buf.hooks();
    // The hook sees the phase and the first byte. The engine pauses with REQ up and that byte not
    // yet taken, so the lines can read the message from its start.
    h.stop_at = [](BusPhase p, uint8_t first) { return p == BusPhase::MsgIn && first == kMsgExtended; };
    const auto o = r.engine.select(req(0, kInquiry), h);
    ASSERT_EQ(o.stop, Engine::Stop::Paused);
    ASSERT_EQ(r.bus.phase(), BusPhase::MsgIn);
    EXPECT_TRUE(r.bus.signals() & Bus::kReq);
    // The host reads the message byte by byte, raising ATN before the last ACK.
    Bytes m;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(r.bus.phase(), BusPhase::MsgIn);
        ASSERT_TRUE(r.bus.signals() & Bus::kReq);
        m.push_back(uint8_t(r.bus.data()));
        const uint16_t atn = i == 4 ? Bus::kAtn : 0;
        r.bus.drive(atn | Bus::kAck, 0);
        EXPECT_FALSE(r.bus.signals() & Bus::kReq);  // REQ waits for ACK to drop
        r.bus.drive(atn, 0);
    }
    EXPECT_EQ(m, (Bytes{1, 3, 1, 25, 8}));
    // The initiator may settle for less than it was offered: 50/4 in reply to 25/8 becomes the
    // agreement.
    const Bytes answer = {1, 3, 1, 50, 4};
    for (size_t i = 0; i < answer.size(); ++i) {
        ASSERT_EQ(r.bus.phase(), BusPhase::MsgOut);
        const uint16_t atn = i + 1 < answer.size() ? Bus::kAtn : 0;
        r.bus.drive(atn | Bus::kAck, answer[i]);
        r.bus.drive(atn, 0);
    }
    ASSERT_EQ(r.bus.phase(), BusPhase::Command);
    // proceed() picks up where the lines left off, in the command phase, with the request given to
    // select(). Once the command is done there is nothing to go on with, and the further call
    // below returns NoReselection.
    const auto rest = r.engine.proceed(h);
    EXPECT_EQ(rest.stop, Engine::Stop::Complete);
    EXPECT_EQ(rest.status, kGood);
    EXPECT_EQ(buf.in.size(), 36u);
    EXPECT_EQ(r.bus.agreement(0).period, 50);
    EXPECT_EQ(r.bus.agreement(0).offset, 4);
    EXPECT_EQ(r.engine.proceed(h).stop, Engine::Stop::NoReselection);
}

// A chip whose host builds the message-out phase: selection with ATN and
// nothing queued waits at the first message-out byte; the IDENTIFY sent on
// the lines decides the LUN.
TEST(ScsiBus, EngineLeavesTheWholeMessageOutToTheLines) {
    Rig r;
    r.add(2, cfg_of("disconnect=never"));
    Buf buf;
    auto h = buf.hooks();
    unsigned asked = 0;
    // True for the first question about message out and false after that, so the same hooks can be
    // given to proceed() without stopping it there.
    h.stop_at = [&](BusPhase p, uint8_t) { return p == BusPhase::MsgOut && ++asked == 1; };
    Engine::Request q = req(2, kInquiry);
    q.lun = 3;  // what the lines say wins
    q.messages_by_hand = true;
    const auto o = r.engine.select(q, h);
    ASSERT_EQ(o.stop, Engine::Stop::Paused);
    ASSERT_EQ(r.bus.phase(), BusPhase::MsgOut);
    r.bus.drive(Bus::kAck, kMsgIdentify);  // LUN 0, ATN dropped with the last byte
    r.bus.drive(0, 0);
    ASSERT_EQ(r.bus.phase(), BusPhase::Command);
    const auto rest = r.engine.proceed(h);
    EXPECT_EQ(rest.stop, Engine::Stop::Complete);
    EXPECT_EQ(rest.status, kGood);
    EXPECT_EQ(rest.lun, 0u);
    ASSERT_EQ(buf.in.size(), 36u);
    EXPECT_EQ(buf.in[0] & 0xe0, 0) << "LUN 0 is there";
}

TEST(ScsiBus, WideOddTransferEndsWithIgnoreWideResidue) {
    const Bytes inq35 = {0x12, 0, 0, 0, 35, 0};
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    Rig r;
    r.add(0, never);
    Buf buf;
    auto h = buf.hooks();
    auto q = req(0, inq35);
    // The width is agreed in the same connection, before the data phase. 35 bytes then take 18
    // words, which is 36 bytes on the lines, and the residue message tells the host to ignore 1 of
    // them.
    q.messages = {1, 2, 3, 1};
    const auto o = r.sel(q, h);
    EXPECT_EQ(o.data_in, 35u);
    EXPECT_EQ(buf.in.size(), 35u);
    bool iwr = false;
    for (const Bytes& m : o.messages) iwr = iwr || m == Bytes{kMsgIgnoreWideResidue, 1};
    EXPECT_TRUE(iwr);

    Rig s;
    s.add(0, never);
    Sig g{s.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    g.cdb = inq35;
    g.msgs = {uint8_t(kMsgIdentify), 1, 2, 3, 1};
    g.answer_messages = false;
    ASSERT_TRUE(g.select(0, true));
    g.run();
    EXPECT_EQ(g.in.size(), 35u);  // 18 words, the last high byte ignored
    EXPECT_EQ(g.in, buf.in);
    // Narrow: no residue message.
    Rig n;
    n.add(0, never);
    Buf nb;
    auto nh = nb.hooks();
    const auto no = n.sel(req(0, inq35), nh);
    EXPECT_EQ(no.messages.size(), 1u);
}

// --- Aborts and resets ---

TEST(ScsiBus, AbortTagAbortAndBusDeviceReset) {
    Rig r;
    r.add(2);
    int reselections = 0;
    r.engine.set_reselect_listener([&](unsigned, unsigned, int) { ++reselections; });
    Buf b1, b2;
    auto h1 = b1.hooks(), h2 = b2.hooks();
    ASSERT_EQ(r.sel(req(2, read10(0, 1), kMsgSimpleTag, 1), h1).stop, Engine::Stop::Disconnected);
    ASSERT_EQ(r.sel(req(2, read10(1, 1), kMsgSimpleTag, 2), h2).stop, Engine::Stop::Disconnected);
    EXPECT_EQ(r.bus.tasks(2), 2u);
    // ABORT TAG names the task by IDENTIFY and tag.
    auto q = req(2, {}, kMsgSimpleTag, 2);
    q.messages = {kMsgAbortTag};
    Buf none;
    auto hn = none.hooks();
    EXPECT_EQ(r.sel(q, hn).stop, Engine::Stop::BusFree);
    EXPECT_EQ(r.bus.tasks(2), 1u);
    r.run_ms(1);
    // One reselection, for tag 1. The aborted tag 2 must not come back although its time has
    // passed.
    EXPECT_EQ(reselections, 1);
    EXPECT_EQ(r.res(h1).stop, Engine::Stop::Complete);
    // ABORT drops every task of the LUN.
    ASSERT_EQ(r.sel(req(2, read10(0, 1), kMsgSimpleTag, 3), h1).stop, Engine::Stop::Disconnected);
    ASSERT_EQ(r.sel(req(2, read10(0, 1), kMsgSimpleTag, 4), h2).stop, Engine::Stop::Disconnected);
    // Without a tag the message concerns the LUN that IDENTIFY names, so both tasks go.
    q = req(2, {});
    q.messages = {kMsgAbort};
    EXPECT_EQ(r.sel(q, hn).stop, Engine::Stop::BusFree);
    EXPECT_EQ(r.bus.tasks(2), 0u);
    r.run_ms(5);
    EXPECT_EQ(reselections, 1);
    // BDR: tasks and agreements gone.
    auto s = req(2, kTur);
    s.messages = {1, 3, 1, 12, 15};
    ASSERT_EQ(r.sel(s, hn).stop, Engine::Stop::Complete);
    EXPECT_EQ(r.bus.agreement(2).offset, 15);
    ASSERT_EQ(r.sel(req(2, read10(0, 1), kMsgSimpleTag, 5), h1).stop, Engine::Stop::Disconnected);
    q = req(2, {});
    q.messages = {kMsgBusDeviceReset};
    EXPECT_EQ(r.sel(q, hn).stop, Engine::Stop::BusFree);
    EXPECT_EQ(r.bus.tasks(2), 0u);
    EXPECT_EQ(r.bus.agreement(2).offset, 0);
    r.run_ms(5);
    EXPECT_EQ(reselections, 1);
}

TEST(ScsiBus, ForeignBusResetDropsDisconnectedTasks) {
    BusConfig bc;
    bc.reset_at_ms = {5};
    Rig r(bc);
    r.add(0);
    int resets = 0, reselections = 0;
    r.bus.set_reset_listener([&] { ++resets; });
    r.engine.set_reselect_listener([&](unsigned, unsigned, int) { ++reselections; });
    Buf buf;
    auto h = buf.hooks();
    auto q = req(0, kTur);
    // Agrees on 16 bits, so that the loss of the width at the reset can be seen.
    q.messages = {1, 2, 3, 1};
    ASSERT_EQ(r.sel(q, h).stop, Engine::Stop::Complete);
    EXPECT_EQ(r.bus.agreement(0).width, 1);
    // The read goes out at 4.99 ms, just before the reset at 5 ms, and so is still outstanding
    // when the reset comes. Sent much earlier it would have reselected and finished first.
    r.clock.advance_to(Clock::us_to_cycles(4990));
    ASSERT_EQ(r.sel(req(0, read10(0, 1), kMsgSimpleTag, 1), h).stop, Engine::Stop::Disconnected);
    r.run_ms(1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(r.bus.resets(), 1u);
    EXPECT_EQ(r.bus.tasks(0), 0u);
    EXPECT_EQ(r.bus.agreement(0).width, 0);
    r.run_ms(5);
    EXPECT_EQ(reselections, 0);
    // RST from the initiator's own lines does the same.
    ASSERT_EQ(r.sel(req(0, read10(0, 1)), h).stop, Engine::Stop::Disconnected);
    // The listener hears the host's own reset as well, so a call to it does not by itself mean
    // that the reset came from elsewhere.
    r.bus.drive(Bus::kRst, 0);
    r.bus.drive(0, 0);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(r.bus.tasks(0), 0u);
}

// --- Faults ---

TEST(ScsiBus, ParityFaultsByPhase) {
    // An answered fault in data or status makes the target send RESTORE POINTERS and then the data
    // again. The receiver empties its buffer on that message, so 1024 bytes remain and not more. A
    // fault in a message repeats the message alone. A bad command block is found by the target,
    // which fails the command with sense 0x0b/0x47 and sends no data. The cmd2 row has no second
    // command for its fault to strike.
    struct Case {
        const char* key;
        bool answer;        // the initiator answers the bad byte
        uint8_t status;
        Bytes sense;        // key/ASC after a CHECK CONDITION
        bool restore;       // RESTORE POINTERS came
        size_t data;        // good data-in bytes at the end
    } cases[] = {
        {"parity@cmd1:data-in", true, kGood, {}, true, 1024},
        {"parity@cmd1:data-in", false, kGood, {}, false, 1024},
        {"parity@cmd1:status", true, kGood, {}, true, 1024},
        {"parity@cmd1:msg-in", true, kGood, {}, false, 1024},
        {"parity@cmd1:msg-out", true, kGood, {}, false, 1024},
        {"parity@cmd1:command", true, kCheckCondition, {0x0b, 0x47}, false, 0},
        {"parity@cmd2:data-in", true, kGood, {}, false, 1024},  // strikes the next command only
    };
    BusTargetConfig never;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + (k.answer ? "" : " unanswered"));
        BusTargetConfig cfg = cfg_of(k.key);
        cfg.disconnect = BusTargetConfig::Disconnect::Never;
        Rig r;
        MemMedium* m = r.add(0, cfg);
        Buf buf;
        auto h = buf.hooks();
        h.parity = [&k](BusPhase) { return k.answer; };
        const auto o = r.sel(req(0, read10(2, 2)), h);
        EXPECT_EQ(o.stop, Engine::Stop::Complete);
        EXPECT_EQ(o.status, k.status);
        bool restore = false;
        for (const Bytes& msg : o.messages) restore = restore || msg[0] == kMsgRestorePointers;
        EXPECT_EQ(restore, k.restore);
        EXPECT_EQ(buf.in.size(), k.data);
        if (k.data) {
            // This holds in the unanswered row too: the fault spoils the parity of a byte and not
            // its value.
            EXPECT_EQ(buf.in, Bytes(m->data.begin() + 1024, m->data.begin() + 2048));
        }
        if (!k.sense.empty()) {
            Buf sb;
            auto sh = sb.hooks();
            // Fetching the sense is a second command, so the fault planted on the first does not
            // strike it.
            EXPECT_EQ(r.sel(req(0, kSense), sh).status, kGood);
            ASSERT_GE(sb.in.size(), 14u);
            EXPECT_EQ(sb.in[2] & 0xf, k.sense[0]);
            EXPECT_EQ(sb.in[12], k.sense[1]);
        }

        // The same through the lines.
        Rig s;
        MemMedium* ms = s.add(0, cfg);
        Sig g{s.bus, 7, {}, {}, {}, {}, {}, {}, {}};
        g.cdb = read10(2, 2);
        g.answer_parity = k.answer;
        // IDENTIFY is the one message byte sent, so the msg-out fault strikes it, and run() sends
        // it again from what it kept in sent.
        g.msgs = {uint8_t(kMsgIdentify)};
        ASSERT_TRUE(g.select(0, true));
        g.run();
        EXPECT_EQ(g.status, k.status);
        EXPECT_EQ(g.in.size(), k.data);
        if (k.data) {
            EXPECT_EQ(g.in, Bytes(ms->data.begin() + 1024, ms->data.begin() + 2048));
        }
        EXPECT_EQ(s.bus.phase(), BusPhase::Free);
    }
    // Data-out: the target finds it and fails the command; nothing is written.
    Rig r;
    MemMedium* m = r.add(0, cfg_of("parity@cmd1:data-out,disconnect=never"));
    // Copied before the command, since a refused write must leave these bytes as they were.
    const Bytes before(m->data.begin(), m->data.begin() + 512);
    Buf buf;
    buf.out = Bytes(512, 0xee);
    auto h = buf.hooks();
    EXPECT_EQ(r.sel(req(0, write10(0, 1)), h).status, kCheckCondition);
    EXPECT_EQ(Bytes(m->data.begin(), m->data.begin() + 512), before);
}

TEST(ScsiBus, PlantedBusFreeAndBadMessage) {
    Rig r;
    // The numbers count this target's commands in the order sent: the first is untouched, the read
    // after it loses the bus, the next read begins with a bad message, and the one after that
    // breaks off between data and status. A command added in between shifts the faults.
    r.add(0, cfg_of("busfree@cmd2,bad-msg@cmd3,busfree@cmd4:status,disconnect=never"));
    Buf b;
    auto h = b.hooks();
    EXPECT_EQ(r.sel(req(0, kTur), h).stop, Engine::Stop::Complete);
    auto o = r.sel(req(0, read10(0, 1)), h);
    EXPECT_EQ(o.stop, Engine::Stop::BusFree);
    // 0xff marks that no status came. The task ends with the connection, so nothing will reselect
    // for it.
    EXPECT_EQ(o.status, 0xff);
    EXPECT_EQ(r.bus.tasks(0), 0u);
    Buf b3;
    auto h3 = b3.hooks();
    o = r.sel(req(0, read10(0, 1)), h3);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(o.messages.front(), Bytes{kMsgBad});
    EXPECT_EQ(b3.in.size(), 512u);
    bool rejected = false;
    // With no message hook set the engine rejects the bad message by itself. The outcome lists
    // what the target sent, so the reject has to be looked for in the bus log.
    for (const std::string& l : r.bus.log()) rejected = rejected || l.find("message reject after 23") != std::string::npos;
    EXPECT_TRUE(rejected);
    // After the data, before the status: the read's block came, no status.
    Buf b4;
    auto h4 = b4.hooks();
    o = r.sel(req(0, read10(0, 1)), h4);
    EXPECT_EQ(o.stop, Engine::Stop::BusFree);
    EXPECT_EQ(o.status, 0xff);
    EXPECT_EQ(b4.in.size(), 512u);
    EXPECT_EQ(r.bus.tasks(0), 0u);
    EXPECT_EQ(r.sel(req(0, kTur), h).stop, Engine::Stop::Complete);
}

// A target gone silent keeps its command and never reselects for it (or,
// without the disconnect privilege, lets the bus go); it answers no
// selection, not even for a bus-device reset, until the bus is reset.
TEST(ScsiBus, SilentTargetUntilABusReset) {
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "may disconnect" : "may not");
        Rig r;
        r.add(0, cfg_of("silent@cmd2"));
        Buf b;
        auto h = b.hooks();
        Engine::Request first = req(0, kTur);
        first.disconnect = disconnect;
        EXPECT_EQ(r.sel(first, h).stop, Engine::Stop::Complete);
        Engine::Request read = req(0, read10(0, 1));
        read.disconnect = disconnect;
        auto o = r.sel(read, h);
        EXPECT_EQ(o.stop, disconnect ? Engine::Stop::Disconnected : Engine::Stop::BusFree);
        // Other tests here see a reselection within 200 us, so two seconds without one means that
        // none is coming.
        r.run_ms(2000);
        EXPECT_FALSE(r.engine.reselection_pending());
        EXPECT_EQ(r.sel(req(0, kTur), h).stop, Engine::Stop::SelectionTimeout);
        r.bus.reset();
        r.run_ms(1);
        EXPECT_EQ(r.bus.tasks(0), 0u);
        // The fault belonged to command 2. The reset does not start the count anew, so this read
        // and later ones work.
        r.expect_read_completes(0);
    }
}

// bdr=ignore: a silent target still answers the selection that brings a
// bus-device reset, by the engine or on the lines, takes the message and
// then hangs: BSY held, no REQ, its task kept, the bus taken from every
// other selection, until a bus reset frees it.
TEST(ScsiBus, TargetIgnoringBusDeviceResetHangsUntilABusReset) {
    for (bool by_lines : {false, true}) {
        SCOPED_TRACE(by_lines ? "message on the lines" : "message by the engine");
        Rig r;
        r.add(0, cfg_of("silent@cmd1,bdr=ignore"));
        r.add(3);
        Buf b;
        auto h = b.hooks();
        ASSERT_EQ(r.sel(req(0, read10(0, 1), kMsgSimpleTag, 4), h).stop, Engine::Stop::Disconnected);
        r.run_ms(1000);
        EXPECT_FALSE(r.engine.reselection_pending());
        Engine::Request bdr = req(0, read10(0, 1), kMsgSimpleTag, 4);
        Engine::Outcome o;
        if (by_lines) {
            // With messages_by_hand the engine sends none of the message bytes, not even IDENTIFY
            // and the tag. All four are driven here, with ATN falling on the last.
            bdr.messages_by_hand = true;
            h.stop_at = [](BusPhase p, uint8_t) { return p == BusPhase::MsgOut; };
            o = r.engine.select(bdr, h);
            ASSERT_EQ(o.stop, Engine::Stop::Paused);
            const Bytes out = {kMsgIdentify | kMsgIdentifyDisconnect, kMsgSimpleTag, 4, kMsgBusDeviceReset};
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_EQ(r.bus.phase(), BusPhase::MsgOut);
                const uint16_t atn = i + 1 < out.size() ? Bus::kAtn : 0;
                r.bus.drive(atn | Bus::kAck, out[i]);
                r.bus.drive(atn, 0);
            }
            // Taken away before proceed(), which would otherwise be asked to pause whenever it
            // meets message out.
            h.stop_at = nullptr;
            o = r.engine.proceed(h);
        } else {
            // IDENTIFY and the tag go in front of this byte by the engine's own doing, from the
            // fields of the request.
            bdr.messages = {kMsgBusDeviceReset};
            o = r.engine.select(bdr, h);
        }
        EXPECT_EQ(o.stop, Engine::Stop::Hung);
        EXPECT_TRUE(r.bus.signals() & Bus::kBsy);
        EXPECT_FALSE(r.bus.signals() & Bus::kReq);
        EXPECT_EQ(r.bus.tasks(0), 1u) << "the reset changed nothing";
        EXPECT_EQ(r.engine.proceed(h).stop, Engine::Stop::Hung);
        r.run_ms(2000);
        EXPECT_TRUE(r.bus.signals() & Bus::kBsy);
        Buf other;
        auto ho = other.hooks();
        // Busy and not SelectionTimeout: target 3 could answer, but the BSY held by target 0 keeps
        // the selection from starting.
        EXPECT_EQ(r.sel(req(3, kTur), ho).stop, Engine::Stop::Busy);
        r.bus.reset();
        EXPECT_FALSE(r.bus.signals() & Bus::kBsy);
        EXPECT_EQ(r.bus.tasks(0), 0u);
        r.expect_read_completes(0);
        EXPECT_EQ(r.sel(req(3, kTur), ho).stop, Engine::Stop::Complete);
    }
}

// hang@cmdN: after that command block the target holds BSY and asks for
// nothing, ATN unanswered, until a bus reset.
TEST(ScsiBus, HungTargetAnswersNothingUntilABusReset) {
    Rig r;
    r.add(1, cfg_of("hang@cmd2,disconnect=never"));
    Buf b;
    auto h = b.hooks();
    EXPECT_EQ(r.sel(req(1, kTur), h).stop, Engine::Stop::Complete);
    EXPECT_EQ(r.sel(req(1, read10(0, 1)), h).stop, Engine::Stop::Hung);
    EXPECT_TRUE(r.bus.signals() & Bus::kBsy);
    r.bus.drive(Bus::kAtn, 0);  // the initiator asks for message out
    r.run_ms(2000);
    EXPECT_TRUE(r.bus.signals() & Bus::kBsy);
    EXPECT_FALSE(r.bus.signals() & Bus::kReq);
    // Here phase() says Free although BSY is up, so whether the bus is really free must be read
    // from BSY.
    EXPECT_EQ(r.bus.phase(), BusPhase::Free) << "no information phase";
    EXPECT_TRUE(b.in.empty());
    r.bus.drive(0, 0);
    EXPECT_EQ(r.sel(req(1, kTur), h).stop, Engine::Stop::Busy);
    r.bus.reset();
    const auto o = r.sel(req(1, read10(0, 1)), h);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(b.in.size(), 512u);
}

TEST(ScsiBus, ResidualsAndOverruns) {
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    Rig r;
    r.add(0, never);
    // The host's buffer holds less than the target sends.
    Buf small;
    // Four blocks are 2048 bytes: 1000 fit and 1048 are counted as overrun. The target still sends
    // its full length and sees nothing of the shortage, so the status stays good.
    small.limit = 1000;
    auto h = small.hooks();
    auto o = r.sel(req(0, read10(0, 4)), h);
    EXPECT_EQ(o.data_in, 1000u);
    EXPECT_EQ(o.overrun, 1048u);
    EXPECT_EQ(o.status, kGood);
    // The target sends less than allocated: the rest is the residual.
    Buf inq;
    h = inq.hooks();
    // 36 of the 255 bytes allowed come. The engine reports the count alone, and the caller works
    // out the residual: 255 - 36 = 219.
    o = r.sel(req(0, {0x12, 0, 0, 0, 255, 0}), h);
    EXPECT_EQ(o.data_in, 36u);
    EXPECT_EQ(o.overrun, 0u);
    // The host has less to write than the target asks: padded, counted.
    Buf w;
    w.out = Bytes(100, 1);
    h = w.hooks();
    // The 512 - 100 = 412 bytes of padding are reported in the same overrun field as surplus data
    // in, so the field has to be read with the direction in mind.
    o = r.sel(req(0, write10(0, 1)), h);
    EXPECT_EQ(o.data_out, 100u);
    EXPECT_EQ(o.overrun, 412u);
}

TEST(ScsiBus, BusyLunWithoutDisconnectPrivilegeAnswersBusy) {
    Rig r;
    r.add(0);
    Buf a, b;
    auto ha = a.hooks(), hb = b.hooks();
    ASSERT_EQ(r.sel(req(0, read10(0, 1), kMsgSimpleTag, 1), ha).stop, Engine::Stop::Disconnected);
    auto q = req(0, kTur);
    // The tagged read is still outstanding. A command that may not disconnect cannot leave the bus
    // to wait behind it, so the target turns it away with BUSY rather than queue it.
    q.disconnect = false;
    const auto o = r.sel(q, hb);
    EXPECT_EQ(o.stop, Engine::Stop::Complete);
    EXPECT_EQ(o.status, kBusy);
}

TEST(ScsiBus, BusTimeFollowsTheAgreement) {
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    // These are the limits of the target. What speed holds in a case is decided by the messages
    // the initiator sends.
    never.ppr = true;
    never.sync_period = 9;
    never.sync_offset = 63;
    // The synchronous times are four times the period factor: 12 gives 48 ns. With DT data moves
    // on both edges of the clock, so 9 * 4 = 36 ns carries two transfers of 18 ns.
    struct Case {
        const char* name;
        Bytes msgs;
        uint64_t per_transfer_ns;  // of the 4096 data bytes
        unsigned bytes_per_transfer;
    } cases[] = {
        {"async", {}, 200, 1},
        {"fast-20", {1, 3, 1, 12, 15}, 48, 1},
        {"wide async", {1, 2, 3, 1}, 200, 2},
        {"wide DT", {1, 6, 4, 9, 0, 63, 1, 2}, 18, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.add(0, never);
        Buf buf;
        auto h = buf.hooks();
        auto q = req(0, kTur);
        // The negotiation gets a command of its own, so its messages do not count in the two timed
        // reads; the agreement lasts on for them.
        q.messages = k.msgs;
        ASSERT_EQ(r.sel(q, h).stop, Engine::Stop::Complete);
        const auto small = r.sel(req(0, read10(0, 1)), h);
        const auto big = r.sel(req(0, read10(0, 9)), h);
        // Eight blocks more: only the data phase grows.
        EXPECT_EQ(big.bus_ns - small.bus_ns, 4096 / k.bytes_per_transfer * k.per_transfer_ns);
    }
}

TEST(ScsiBus, UnitStatusesReachTheBus) {
    Rig r;
    // These faults belong to the unit and not to the bus, so the LUN is built by hand instead of
    // with Rig::add(). The medium still goes into r.media, which owns it, as the LUN gets a plain
    // pointer.
    r.media.push_back(std::make_unique<MemMedium>(1 << 16));
    LunConfig lc;
    std::string err;
    ASSERT_TRUE(build_lun_config(LunConfig::Type::Disk, {{"busy@cmd1", ""}, {"qfull@cmd2", ""}, {"sense@cmd3", "3/11/00:once"}},
                                 lc, err))
        << err;
    auto t = std::make_unique<Target>();
    t->attach(0, make_lun(lc, r.media.back().get()));
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    ASSERT_TRUE(r.bus.attach(0, std::move(t), never, err));
    Buf b;
    auto h = b.hooks();
    // Commands refused with BUSY or TASK SET FULL count as well, so three equal reads meet the
    // three faults in turn.
    EXPECT_EQ(r.sel(req(0, read10(0, 1)), h).status, kBusy);
    EXPECT_EQ(r.sel(req(0, read10(0, 1)), h).status, kTaskSetFull);
    EXPECT_EQ(r.sel(req(0, read10(0, 1)), h).status, kCheckCondition);
    Buf s;
    auto sh = s.hooks();
    EXPECT_EQ(r.sel(req(0, kSense), sh).status, kGood);
    ASSERT_GE(s.in.size(), 13u);
    // The planted 3/11/00 is hexadecimal: key 3 in byte 2 and 0x11 in byte 12.
    EXPECT_EQ(s.in[2] & 0xf, 3);
    EXPECT_EQ(s.in[12], 0x11);
}

TEST(ScsiBus, PowerCutTakesTheTargetOffTheBus) {
    Rig r;
    r.media.push_back(std::make_unique<MemMedium>(1 << 16));
    LunConfig lc = lun_defaults(LunConfig::Type::Disk);
    lc.stop_after_writes = 1;
    auto u = make_lun(lc, r.media.back().get());
    std::string why;
    // Set before the unit is moved into the target, as u is empty after that.
    u->set_power_cut([&why](const std::string& w) { why = w; });
    auto t = std::make_unique<Target>();
    t->attach(0, std::move(u));
    BusTargetConfig never;
    never.disconnect = BusTargetConfig::Disconnect::Never;
    std::string err;
    ASSERT_TRUE(r.bus.attach(0, std::move(t), never, err));
    Buf b;
    b.out = Bytes(512, 9);
    auto h = b.hooks();
    // The outcome is not looked at: the cut shows in why, and in the selections below, which
    // nobody answers on either side.
    r.sel(req(0, write10(0, 1)), h);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(r.sel(req(0, kTur), h).stop, Engine::Stop::SelectionTimeout);
    Sig g{r.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    EXPECT_FALSE(g.select(0, true));
}

TEST(ScsiBus, TaggedReselectionAndWideWriteOnTheLines) {
    Rig r;
    // ID 8 lies in the upper half of the 16 data lines, so its selection bit is beyond the eight
    // lines of a narrow bus.
    MemMedium* m = r.add(8);
    Sig g{r.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    g.tid = 8;
    g.answer_messages = false;
    // Wide first, untagged, staying connected (no privilege).
    g.cdb = kTur;
    g.msgs = {uint8_t(kMsgIdentify), 1, 2, 3, 1};
    ASSERT_TRUE(g.select(8, true));
    g.run();
    EXPECT_EQ(r.bus.agreement(8).width, 1);
    // A tagged write of one block, a word per handshake.
    Sig w{r.bus, 7, {}, {}, {}, {}, {}, {}, {}};
    w.tid = 8;
    w.cdb = write10(5, 1);
    w.out_data.assign(512, 0);
    for (size_t i = 0; i < 512; ++i) w.out_data[i] = uint8_t(i * 7 + 1);
    w.msgs = {uint8_t(kMsgIdentify | kMsgIdentifyDisconnect), kMsgOrderedTag, 0x42};
    ASSERT_TRUE(w.select(8, true));
    w.run();
    EXPECT_EQ(w.messages.back(), Bytes{kMsgDisconnect});
    r.clock.run_for_us(200);
    ASSERT_TRUE(w.answer_reselection());
    // Cleared so that the list holds just what follows the reselection.
    w.messages.clear();
    w.run();
    ASSERT_GE(w.messages.size(), 2u);
    EXPECT_EQ(w.messages[0], Bytes{uint8_t(kMsgIdentify)});
    // An ordered tag went out and a simple one comes back: on reselection the message serves to
    // name the task by its number.
    EXPECT_EQ(w.messages[1], (Bytes{kMsgSimpleTag, 0x42}));
    EXPECT_EQ(w.status, kGood);
    EXPECT_EQ(w.out_pos, 512u);  // 256 words
    EXPECT_EQ(Bytes(m->data.begin() + 5 * 512, m->data.begin() + 6 * 512), w.out_data);
}

TEST(ScsiBus, TargetKeys) {
    // The phase of a parity fault may stand in the key after a colon or be given as the value.
    // Commands count from 1, so cmd0 is refused.
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"sync", "12/15", true},      {"sync", "0/0", true},         {"sync", "8/15", false},
        {"sync", "12", false},        {"sync", "12/256", false},     {"wide", "1", true},
        {"wide", "2", false},         {"ppr", "on", true},           {"ppr", "yes", false},
        {"reject", "tag", true},      {"reject", "sync", false},     {"initiate", "wdtr", true},
        {"initiate", "ppr", false},   {"disconnect", "always", true}, {"disconnect", "sometimes", false},
        {"parity@cmd3:data-in", "", true}, {"parity@cmd3", "status", true}, {"parity@cmd3:data", "", false},
        {"parity@cmd0:status", "", false}, {"busfree@cmd1", "", true}, {"busfree@cmd1", "x", false},
        {"busfree@cmd1:status", "", true}, {"busfree@cmd1:data-in", "", false},
        {"bad-msg@cmd9", "", true},   {"bad-msg@9", "", false},      {"silent@cmd4", "", true},
        {"silent@cmd0", "", false},   {"bdr", "ignore", true},       {"bdr", "obey", true},
        {"bdr", "drop", false},       {"hang@cmd3", "", true},       {"hang@cmd3", "x", false},
    };
    for (const Case& k : cases) {
        BusTargetConfig c;
        bool known = false;
        std::string err;
        // known is true for a bus key even when its value is bad, and err then says why. Below, a
        // key that is not a bus key returns false with known false, so the caller can tell the two
        // apart.
        EXPECT_EQ(parse_bus_target_option(k.key, k.value, c, known, err), k.ok) << k.key << "=" << k.value;
        EXPECT_TRUE(known) << k.key;
        if (!k.ok) {
            EXPECT_FALSE(err.empty()) << k.key;
        }
    }
    BusTargetConfig c;
    // Starts as true, so that the call has to clear it.
    bool known = true;
    std::string err;
    EXPECT_FALSE(parse_bus_target_option("blocks", "9", c, known, err));
    EXPECT_FALSE(known);
}

// A chip that holds ACK on the last byte of a message in decides on its
// answer afterwards: ATN raised before ACK drops still gets message out.
TEST(ScsiBus, AtnRaisedWhileAckIsHeldGetsMessageOut) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "SDTR answered" : "SDTR rejected");
        Rig r;
        r.add(0, cfg_of("initiate=sdtr,sync=25/8,disconnect=never"));
        ASSERT_TRUE(r.bus.signals() == 0);
        r.bus.drive(Bus::kSel | Bus::kAtn, uint16_t((1u << 7) | 1u));
        r.bus.drive(Bus::kAtn, 0);
        ASSERT_EQ(r.bus.phase(), BusPhase::MsgOut);
        r.bus.drive(Bus::kAck, kMsgIdentify);  // the only byte: ATN dropped with it
        r.bus.drive(0, 0);
        Bytes m;
        while (r.bus.phase() == BusPhase::MsgIn && m.size() < 5) {
            m.push_back(uint8_t(r.bus.data()));
            r.bus.drive(Bus::kAck, 0);
            // The ACK of the fifth byte stays up. The target waits for it to drop, and that is the
            // time in which the initiator can still decide on an answer.
            if (m.size() < 5) r.bus.drive(0, 0);
        }
        ASSERT_EQ(m, (Bytes{1, 3, 1, 25, 8}));
        // ATN goes up first and ACK drops second. Were ACK dropped without ATN, the target would
        // go on to the command phase, as the end of this test shows.
        r.bus.drive(Bus::kAck | Bus::kAtn, 0);  // ACK still held
        r.bus.drive(Bus::kAtn, 0);
        ASSERT_EQ(r.bus.phase(), BusPhase::MsgOut);
        const Bytes reply = answer ? Bytes{1, 3, 1, 25, 8} : Bytes{kMsgReject};
        for (size_t i = 0; i < reply.size(); ++i) {
            const uint16_t atn = i + 1 < reply.size() ? Bus::kAtn : 0;
            r.bus.drive(atn | Bus::kAck, reply[i]);
            r.bus.drive(atn, 0);
        }
        EXPECT_EQ(r.bus.phase(), BusPhase::Command);
        // Offset 8 comes from the agreed 25/8; after the reject 0 is left, which is asynchronous.
        EXPECT_EQ(r.bus.agreement(0).offset, answer ? 8 : 0);
    }
    // Without ATN the held byte is simply taken: on to the command.
    Rig r;
    r.add(0, cfg_of("initiate=sdtr,disconnect=never"));
    r.bus.drive(Bus::kSel | Bus::kAtn, uint16_t((1u << 7) | 1u));
    r.bus.drive(Bus::kAtn, 0);
    r.bus.drive(Bus::kAck, kMsgIdentify);
    r.bus.drive(0, 0);
    // Five handshakes take the whole SDTR message, none of them with ATN.
    for (int i = 0; i < 5; ++i) {
        r.bus.drive(Bus::kAck, 0);
        r.bus.drive(0, 0);
    }
    EXPECT_EQ(r.bus.phase(), BusPhase::Command);
}

}  // namespace
}  // namespace emu::scsi
