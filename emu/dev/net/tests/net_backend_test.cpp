// The --nic parser, the backends and the port: padding, wire time, pacing,
// replay at capture timestamps, the socket flag word, link toggles and
// loopback.  Captures are read back by tcpdump, an independent reader.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dev/net/net_backend.h"
#include "dev/net/vcd_writer.h"

namespace emu {
namespace {

// The process ID keeps runs at the same time apart. Within one process the same name gives the
// same path, so a test can call this again to remove its file.
std::string tmp_path(const std::string& name) {
    return ::testing::TempDir() + "emunet-" + std::to_string(::getpid()) + "-" + name;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command and returns its standard output; sets ok to its success.
std::string run(const std::string& cmd, bool& ok) {
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, so a nonzero exit, death by a signal and a failed wait all
    // count as failure.
    ok = ::pclose(p) == 0;
    return out;
}

// Only the exit status counts; command -v is a shell builtin, which works because popen runs its
// command through the shell.
bool have(const char* tool) {
    bool ok;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", ok);
    return ok;
}

// ---- parser

TEST(NicSpec, GoodSpecs) {
    NicSpec s;
    std::string err;
    ASSERT_TRUE(parse_nic_spec("tulip", 0, s, err)) << err;
    EXPECT_EQ(s.model, "tulip");
    EXPECT_EQ(s.net.kind, NetBackendSpec::Kind::None);
    // The default address ends in the NIC's index plus one: 0x01 for NIC 0, and 0x03 for NIC 2
    // below.
    EXPECT_EQ(s.mac, (std::array<uint8_t, 6>{0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}));
    ASSERT_EQ(s.phys.size(), 1u);
    EXPECT_EQ(s.phys[0].id, "ukphy");
    EXPECT_EQ(s.phys[0].addr, 1u);
    EXPECT_TRUE(s.pace);
    EXPECT_TRUE(s.link_up);
    EXPECT_TRUE(s.partner.aneg);
    // The argument is the device number of NIC 0. Without dev= the index is added to it, so NIC 2
    // gets 8 + 2 = 10; an explicit dev=12 is used as it is.
    EXPECT_EQ(s.pci_dev(8), 8u);

    // The NIC's number shows in the default address and device.
    ASSERT_TRUE(parse_nic_spec("tulip", 2, s, err)) << err;
    EXPECT_EQ(s.mac[5], 0x03);
    EXPECT_EQ(s.pci_dev(8), 10u);

    ASSERT_TRUE(parse_nic_spec("tulip,dev=12,net=pcap:out.pcap,rx=in.pcap,mac=00:00:5e:00:53:42,"
                               "phy=dm9102@3+ukphy+0x00039c/0x14/3@31,partner=100baseTX+10baseT-FDX+pause,"
                               "partner-aneg=no,aneg-ms=0,link=down,link-toggle=5:10:2000,pace=off,vcd=p.vcd,"
                               "chip=21143,srom-broken,tx-underrun@3",
                               1, s, err))
        << err;
    EXPECT_EQ(s.pci_dev(8), 12u);
    EXPECT_EQ(s.net.kind, NetBackendSpec::Kind::Pcap);
    EXPECT_EQ(s.net.path, "out.pcap");
    EXPECT_EQ(s.net.rx_path, "in.pcap");
    EXPECT_EQ(s.mac[5], 0x42);
    ASSERT_EQ(s.phys.size(), 3u);
    EXPECT_EQ(s.phys[0].addr, 3u);
    EXPECT_EQ(s.phys[0].oui, 0x000676u);
    EXPECT_EQ(s.phys[0].model, 0x04);
    EXPECT_EQ(s.phys[1].addr, 4u);  // after the one before
    EXPECT_EQ(s.phys[2].addr, 31u);
    EXPECT_EQ(s.phys[2].oui, 0x00039cu);
    EXPECT_EQ(s.phys[2].rev, 3);
    // The names are or-ed into the bits of the autonegotiation advertisement: 0x0080 for
    // 100baseTX, 0x0040 for 10baseT-FDX and 0x0400 for pause.
    EXPECT_EQ(s.partner.ability, 0x0080 | 0x0040 | 0x0400);
    EXPECT_EQ(s.partner.gig, 0);
    EXPECT_FALSE(s.partner.aneg);
    EXPECT_EQ(s.aneg_ms, 0u);
    EXPECT_FALSE(s.link_up);
    EXPECT_EQ(s.link_toggle_ms, (std::vector<uint64_t>{5, 10, 2000}));
    EXPECT_FALSE(s.pace);
    EXPECT_EQ(s.vcd, "p.vcd");
    // The model's keys, in order, untouched.
    ASSERT_EQ(s.model_args.size(), 3u);
    EXPECT_EQ(s.model_args[0], (std::pair<std::string, std::string>{"chip", "21143"}));
    EXPECT_EQ(s.model_args[1], (std::pair<std::string, std::string>{"srom-broken", ""}));
    EXPECT_EQ(s.model_args[2], (std::pair<std::string, std::string>{"tx-underrun@3", ""}));

    // Keys in any order: rx= before net=.
    ASSERT_TRUE(parse_nic_spec("tulip,rx=in.pcap,net=pcap:out.pcap", 0, s, err)) << err;
    EXPECT_EQ(s.net.rx_path, "in.pcap");
    EXPECT_EQ(s.net.path, "out.pcap");

    ASSERT_TRUE(parse_nic_spec("tulip,phy=none,net=socket:/tmp/x,partner=0x01e0", 0, s, err)) << err;
    EXPECT_TRUE(s.phys.empty());
    // phys_given tells phy=none, a card meant to have no PHY, from a spec that leaves phy out and
    // gets the default ukphy.
    EXPECT_TRUE(s.phys_given);
    EXPECT_EQ(s.net.kind, NetBackendSpec::Kind::Socket);
    EXPECT_EQ(s.partner.ability, 0x01e0);
    ASSERT_TRUE(parse_nic_spec("tulip,net=tap:tap0,phy=bcm5401/1", 0, s, err)) << err;
    EXPECT_EQ(s.net.kind, NetBackendSpec::Kind::Tap);
    EXPECT_EQ(s.phys[0].rev, 1);
}

TEST(NicSpec, BadSpecs) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each text is paired with a fragment of the message it must give, so the words around the
    // fragment may change freely. Many values lie just past a limit: dev 32, PHY address 32,
    // revision 16, 600001 ms, 101 percent. Frame numbers start at 1, so 0 is refused, and a
    // percentage may have four decimals but not five.
    const Case cases[] = {
        {"", "has no name"},
        {"dev=1", "has no name"},
        {"tulip,,dev=1", "empty key"},
        {"tulip,dev=1,dev=2", "given twice"},
        {"tulip,dev=32", "dev must be"},
        {"tulip,dev=x", "dev must be"},
        {"tulip,net=wire", "unknown network backend"},
        {"tulip,net=pcap:", "needs pcap:PATH"},
        {"tulip,net=tap", "needs an interface name"},
        {"upl,net=tun", "needs an interface name (tun:NAME)"},
        {"tulip,net=echo:x", "takes no argument"},
        {"tulip,rx=in.pcap", "rx= goes with net=pcap"},
        {"tulip,net=echo,rx=in.pcap", "rx= goes with net=pcap"},
        {"tulip,net=pcap:o,rx=", "rx needs"},
        {"tulip,mac=00:00:5e:00:53", "bad mac"},
        {"tulip,mac=00-00-5e-00-53-01", "bad mac"},
        {"tulip,mac=00:00:5e:00:53:0g", "bad mac"},
        {"tulip,mac=01:00:5e:00:53:01", "multicast"},
        {"tulip,phy=rtl8201", "unknown phy"},
        {"tulip,phy=ukphy@32", "address must be 0-31"},
        {"tulip,phy=ukphy@1+dm9102@1", "given twice"},
        {"tulip,phy=0x1234567/1", "unknown phy"},
        {"tulip,phy=ukphy/16", "revision must be"},
        {"tulip,partner=100baseTX+gigabit", "unknown ability"},
        {"tulip,partner=", "unknown ability"},
        {"tulip,partner-aneg=maybe", "partner-aneg must be"},
        {"tulip,aneg-ms=-1", "aneg-ms must be"},
        {"tulip,aneg-ms=600001", "aneg-ms must be"},
        {"tulip,link=sideways", "link must be up or down"},
        {"tulip,link-toggle=", "link-toggle must be"},
        {"tulip,link-toggle=10:5", "must increase"},
        {"tulip,link-toggle=10:10", "must increase"},
        {"tulip,link-toggle=1:x", "link-toggle must be"},
        {"tulip,pace=slow", "pace must be"},
        {"tulip,vcd=", "vcd needs"},
        {"tulip,tx-drop=", "tx-drop must be frame numbers"},
        {"tulip,tx-drop=0", "tx-drop must be frame numbers"},
        {"tulip,rx-dup=3:3", "rx-dup must be frame numbers"},
        {"tulip,rx-reorder=1:x", "rx-reorder must be frame numbers"},
        {"tulip,tx-delay=4", "tx-delay must be N@MS"},
        {"tulip,tx-delay=4@600001", "tx-delay must be N@MS"},
        {"tulip,rx-truncate=2@70000", "rx-truncate must be N@LEN"},
        {"tulip,rx-cut=0@30", "rx-cut must be LEN@TO"},
        {"tulip,rx-loss=101", "rx-loss must be a percentage"},
        {"tulip,tx-loss=1.23456", "tx-loss must be a percentage"},
        {"tulip,tx-loss=5.", "tx-loss must be a percentage"},
        {"tulip,loss-seed=x", "loss-seed must be"},
    };
    for (const Case& c : cases) {
        // A fresh spec and message for each case, so that nothing left by the one before can
        // satisfy the check.
        NicSpec s;
        std::string err;
        EXPECT_FALSE(parse_nic_spec(c.text, 0, s, err)) << c.text;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << ": " << err;
    }
}

// ---- the port over each backend

struct Rx : NetReceiver {
    struct Got {
        std::vector<uint8_t> data;
        uint32_t flags;
        uint64_t when;
    };
    // The clock is kept by reference and must be the one the port is attached to, or the arrival
    // times recorded here mean nothing. It has to outlive the receiver.
    explicit Rx(Clock& c) : clock(c) {}
    void net_receive(const uint8_t* f, size_t len, uint32_t flags) override {
        // The bytes are copied, because the pointer is the port's and the tests look at the frames
        // after the call is over.
        got.push_back({std::vector<uint8_t>(f, f + len), flags, clock.now()});
    }
    Clock& clock;
    std::vector<Got> got;
};

std::vector<uint8_t> frame(size_t len, uint8_t seed) {
    std::vector<uint8_t> f(len);
    const uint8_t dst[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02}, src[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    // From 14 bytes on the frame gets a real Ethernet header, and the pattern goes on from byte
    // 14. The type 0x88b5 is set aside for local experiments, so the tap test can pick these
    // frames out of other traffic. A shorter frame is pattern alone.
    if (len >= 14) {
        std::memcpy(f.data(), dst, 6);
        std::memcpy(f.data() + 6, src, 6);
        f[12] = 0x88;
        f[13] = 0xb5;
    }
    return f;
}

// Parses the spec, opens its backend and joins the two into a port. A failure in either step gives
// null with the reason in err, so callers test the pointer first and then read err. The index sets
// the defaults that depend on the NIC's number.
std::unique_ptr<NetPort> make_port(const std::string& spec_text, std::string& err, unsigned index = 0) {
    NicSpec s;
    if (!parse_nic_spec(spec_text, index, s, err)) return nullptr;
    auto b = open_net_backend(s.net, err);
    if (!b) return nullptr;
    return std::make_unique<NetPort>(s, std::move(b), nullptr);
}

// Goes from deadline to deadline, so that each event sees the clock at its own time, and events
// that a callback adds up to t run too. A single jump to t would make frames appear to arrive
// late. An event due exactly at t still runs.
void run_until(Clock& clock, uint64_t t) {
    while (clock.next_deadline() <= t) {
        clock.advance_to(clock.next_deadline());
        clock.run_due();
    }
    clock.advance_to(t);
}

TEST(NetPort, EchoSwapsAddressesPadsAndArrivesAfterTheWire) {
    Clock clock;
    std::string err;
    auto port = make_port("t,net=echo", err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    // The port starts without a link and the card must report one before frames are carried;
    // NoLinkCarriesNothing leaves this call out.
    port->set_link(true, 100, true);
    const std::vector<uint8_t> f = frame(20, 1);
    const NetPort::TxResult r = port->send(f.data(), f.size());
    EXPECT_TRUE(r.carried);
    // 60 bytes padded, FCS 4, preamble 8, gap 12: 672 bits at 100 Mb/s.
    EXPECT_EQ(r.done, 672u * 2);
    EXPECT_EQ(port->wire_cycles(1514), (1514u + 24) * 8 * 2);
    // One cycle before the end of the frame nothing may have arrived; the next run reaches the
    // exact cycle.
    run_until(clock, r.done - 1);
    EXPECT_TRUE(rx.got.empty());
    run_until(clock, r.done);
    ASSERT_EQ(rx.got.size(), 1u);
    std::vector<uint8_t> want = f;
    // Padding comes first and the swap second, as on the way through the echo: the 20 bytes grow
    // to 60 with zeros, then the two addresses change places.
    want.resize(60, 0);
    for (unsigned i = 0; i < 6; ++i) std::swap(want[i], want[6 + i]);
    EXPECT_EQ(rx.got[0].data, want);
    EXPECT_EQ(rx.got[0].when, r.done);

    // Back-to-back sends queue on the wire, and at 10 Mb/s take ten times longer.
    port->set_link(true, 10, false);
    const uint64_t now = clock.now();
    const NetPort::TxResult a = port->send(f.data(), f.size());
    const NetPort::TxResult b = port->send(f.data(), f.size());
    EXPECT_EQ(a.done, now + 672u * 20);
    // The second frame was sent at the same moment but starts only when the first is done, so its
    // end is two frame times after now.
    EXPECT_EQ(b.done, a.done + 672u * 20);
    EXPECT_EQ(port->stats().tx_frames, 3u);
    // Three frames of 60 bytes: the padding is counted, the FCS, preamble and gap are not.
    EXPECT_EQ(port->stats().tx_bytes, 180u);
}

TEST(NetPort, NoLinkCarriesNothing) {
    Clock clock;
    std::string err;
    auto port = make_port("t,net=echo", err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    const std::vector<uint8_t> f = frame(64, 1);
    EXPECT_FALSE(port->send(f.data(), f.size()).carried);
    // A whole virtual second, to show that the frame was dropped and not merely held back.
    run_until(clock, Clock::kCpuHz);
    EXPECT_TRUE(rx.got.empty());
    EXPECT_EQ(port->stats().tx_dropped, 1u);
    EXPECT_EQ(port->stats().tx_frames, 0u);
}

TEST(NetPort, LoopbackReturnsFramesWithoutTheWire) {
    Clock clock;
    std::string err;
    const std::string out = tmp_path("loop.pcap");
    auto port = make_port("t,net=pcap:" + out, err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    // Loopback needs no link: set_link is never called here, and the frame still comes back, with
    // its addresses unswapped because the echo backend is not involved.
    port->set_loopback(true);
    const std::vector<uint8_t> f = frame(100, 3);
    port->send(f.data(), f.size());
    run_until(clock, Clock::kCpuHz);
    ASSERT_EQ(rx.got.size(), 1u);
    EXPECT_EQ(rx.got[0].data, f);
    // Closing the port finishes the capture, so the file can be read in full.
    port.reset();
    EXPECT_EQ(slurp(out).size(), 24u);  // the file header alone
    ::unlink(out.c_str());
}

// tcpdump's view of a capture: one "seconds.nanoseconds length" per frame,
// and the hex of every frame.
std::string tcpdump_read(const std::string& path, bool& ok) {
    return run("tcpdump -r " + path + " -nn --nano -tt -x 2>/dev/null", ok);
}

TEST(NetPort, PcapFramesReadByTcpdump) {
    ASSERT_TRUE(have("tcpdump")) << "tcpdump is needed (tools/setup.sh installs it)";
    Clock clock;
    std::string err;
    const std::string out = tmp_path("tx.pcap");
    auto port = make_port("t,net=pcap:" + out, err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    port->set_link(true, 100, true);
    // Starting at 1.5 s gives the timestamps both a seconds part and a fraction to get right.
    run_until(clock, Clock::kCpuHz * 3 / 2);  // 1.5 s
    const std::vector<uint8_t> small = frame(14, 9), big = frame(1514, 4);
    const uint64_t t1 = port->send(small.data(), small.size()).done;
    const uint64_t t2 = port->send(big.data(), big.size()).done;
    port.reset();
    bool ok;
    const std::string text = tcpdump_read(out, ok);
    ASSERT_TRUE(ok) << text;
    // Timestamps are the virtual times the frames were done, in ns.
    char want1[64], want2[64];
    // One cycle is 5 ns. The 14-byte frame is padded to 60 and takes 1344 cycles, so it is done at
    // cycle 300001344: 1 second and a remainder of 100001344 cycles, printed as 1.500006720.
    std::snprintf(want1, sizeof want1, "%llu.%09llu", static_cast<unsigned long long>(t1 / Clock::kCpuHz),
                  static_cast<unsigned long long>(t1 % Clock::kCpuHz * 5));
    std::snprintf(want2, sizeof want2, "%llu.%09llu", static_cast<unsigned long long>(t2 / Clock::kCpuHz),
                  static_cast<unsigned long long>(t2 % Clock::kCpuHz * 5));
    // Finding the text at position 0 means that the output starts with it; the second timestamp
    // must follow a line break, at the start of a later line.
    EXPECT_EQ(text.rfind(want1, 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(std::string("\n") + want2), std::string::npos) << text.substr(0, 400);
    // The short frame was padded to 60 on the wire: tcpdump shows its length.
    EXPECT_NE(text.find("length 60"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("length 1514"), std::string::npos);
    ::unlink(out.c_str());
}

// Replays `in` into a port whose receiver sends every frame straight back
// out to `out`; returns the times frames arrived.
std::vector<uint64_t> replay_and_echo(const std::string& in, const std::string& out, const std::string& extra) {
    Clock clock;
    std::string err;
    auto port = make_port("t,net=pcap:" + out + ",rx=" + in + extra, err);
    EXPECT_TRUE(port) << err;
    if (!port) return {};
    // The receiver sends from inside its own receive call, so the output capture depends only on
    // when the input arrives. That is what lets two runs be compared byte for byte.
    struct Back : NetReceiver {
        NetPort* port;
        Clock* clock;
        std::vector<uint64_t> times;
        void net_receive(const uint8_t* f, size_t len, uint32_t) override {
            times.push_back(clock->now());
            port->send(f, len);
        }
    } back;
    back.port = port.get();
    back.clock = &clock;
    port->attach(clock, back);
    port->set_link(true, 100, true);
    // Ten virtual seconds cover the replayed captures, whose last frame is at 400 ms, along with
    // the frames sent back.
    run_until(clock, 10 * Clock::kCpuHz);
    return back.times;
}

// A capture in the microsecond format: (time in us, frame) records.
void write_pcap_us(const std::string& path, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& recs) {
    std::ofstream f(path, std::ios::binary);
    // The pcap file header: the magic for microsecond times, version 2.4 packed into one word, two
    // zero fields, the snapshot length 65535 and link type 1, Ethernet. The words are in the
    // host's byte order, and a reader learns which order that is from the magic.
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    f.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
    for (const auto& [us, data] : recs) {
        // Seconds, microseconds, captured length and original length. A time of 300000 becomes 0 s
        // and 300000 us; both lengths are the same because nothing is cut off.
        const uint32_t rec[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                                 static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())};
        f.write(reinterpret_cast<const char*>(rec), sizeof rec);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
}

TEST(NetPort, PcapReplayAtTimestampsRepeatsByteForByte) {
    const std::string in = tmp_path("in.pcap"), out1 = tmp_path("o1.pcap"), out2 = tmp_path("o2.pcap");
    // Three frames captured at once, then two apart; one of them short.
    write_pcap_us(in, {{100000, frame(100, 0)},
                       {100000, frame(101, 1)},
                       {100000, frame(102, 2)},
                       {300000, frame(30, 3)},
                       {400000, frame(1514, 4)}});
    // The same input twice, into two files: the arrival times and the bytes written must agree.
    const std::vector<uint64_t> a = replay_and_echo(in, out1, "");
    const std::vector<uint64_t> b = replay_and_echo(in, out2, "");
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(slurp(out1), slurp(out2));
    const uint64_t ms = Clock::kCpuHz / 1000;
    // At their timestamps, the ones captured together one after the other
    // as the 100 Mb/s wire carries them.
    EXPECT_EQ(a[0], 100 * ms);
    // The second frame shares the first one's timestamp but has to cross the wire after it: (101 +
    // 24) * 8 * 2 = 2000 cycles, or 10 us, later.
    EXPECT_EQ(a[1], a[0] + (101 + 24) * 8 * 2);
    EXPECT_EQ(a[2], a[1] + (102 + 24) * 8 * 2);
    EXPECT_EQ(a[3], 300 * ms);
    EXPECT_EQ(a[4], 400 * ms);
    // Unpaced: as fast as they come.
    const std::vector<uint64_t> c = replay_and_echo(in, out1, ",pace=off");
    // Without pacing the three frames captured together arrive together, but no frame comes before
    // its own timestamp.
    EXPECT_EQ(c, (std::vector<uint64_t>{100 * ms, 100 * ms, 100 * ms, 300 * ms, 400 * ms}));
    // The short input frame arrived padded and went out as 60 bytes.
    if (have("tcpdump")) {
        bool ok;
        const std::string text = tcpdump_read(out2, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(text.find("length 30"), std::string::npos) << text;
        EXPECT_NE(text.find("length 60"), std::string::npos) << text;
    }
    for (const std::string& p : {in, out1, out2}) ::unlink(p.c_str());
}

TEST(NetPort, PcapInputErrors) {
    const std::string bad = tmp_path("bad.pcap");
    std::string err;
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the port opens the file.
        std::ofstream(bad) << "not a capture at all, really not";
    }
    EXPECT_FALSE(make_port("t,net=pcap:" + tmp_path("o.pcap") + ",rx=" + bad, err));
    EXPECT_NE(err.find("bad magic"), std::string::npos) << err;
    {
        // A record that claims more bytes than the file has.
        std::ofstream f(bad, std::ios::binary);
        const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        // The record header promises 100 bytes and three follow. The enclosing block closes the
        // stream, so that the port sees the file in this state.
        const uint32_t rec[4] = {1, 0, 100, 100};
        f.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
        f.write(reinterpret_cast<const char*>(rec), sizeof rec);
        f.write("abc", 3);
    }
    EXPECT_FALSE(make_port("t,net=pcap:" + tmp_path("o.pcap") + ",rx=" + bad, err));
    EXPECT_NE(err.find("truncated"), std::string::npos) << err;
    // An input file that does not exist, and then an output in a directory that does not exist,
    // must both fail when the port is opened.
    EXPECT_FALSE(make_port("t,net=pcap:" + tmp_path("o.pcap") + ",rx=" + tmp_path("missing.pcap"), err));
    EXPECT_FALSE(make_port("t,net=pcap:/nonexistent-dir/o.pcap", err));
    ::unlink(bad.c_str());
    ::unlink(tmp_path("o.pcap").c_str());
}

TEST(NetPort, SocketPairCarriesFramesAndTheFlagWord) {
    const std::string path = tmp_path("sock");
    std::string err;
    Clock ca, cb;
    // The first port on a path finds nobody there and listens; the second, on the same path,
    // connects to it. The order of these two calls decides the roles checked below.
    auto a = make_port("t,net=socket:" + path, err, 0);
    ASSERT_TRUE(a) << err;
    auto b = make_port("t,net=socket:" + path, err, 1);
    ASSERT_TRUE(b) << err;
    EXPECT_NE(a->backend().describe().find("listening"), std::string::npos);
    EXPECT_NE(b->backend().describe().find("connecting, connected"), std::string::npos);
    Rx ra(ca), rb(cb);
    bool carrier_a = false;
    // The listener is a plain function with a context pointer, so the flag is passed as the
    // context and not captured.
    a->add_carrier_listener([](void* c, bool up) { *static_cast<bool*>(c) = up; }, &carrier_a);
    a->attach(ca, ra);
    b->attach(cb, rb);
    EXPECT_FALSE(a->carrier());  // no peer yet
    // The connection waits in the listener's queue until the port polls the host. Only this call
    // accepts it, and then the carrier comes up and the listener is told.
    a->poll_host();
    EXPECT_TRUE(a->carrier());
    EXPECT_TRUE(carrier_a);
    EXPECT_TRUE(a->live());
    a->set_link(true, 100, true);
    b->set_link(true, 100, true);

    const std::vector<uint8_t> f = frame(200, 5), g = frame(20, 6);
    b->send(f.data(), f.size(), kFrameCrcError);
    a->send(g.data(), g.size(), 0);
    // Each end has its own clock. Polling takes the frames out of the sockets, and running the
    // clocks delivers them to the receivers.
    a->poll_host();
    b->poll_host();
    run_until(ca, Clock::kCpuHz);
    run_until(cb, Clock::kCpuHz);
    ASSERT_EQ(ra.got.size(), 1u);
    EXPECT_EQ(ra.got[0].data, f);
    EXPECT_EQ(ra.got[0].flags, kFrameCrcError);
    ASSERT_EQ(rb.got.size(), 1u);
    // Sent as 20 bytes and padded to 60 by the port. The other frame went out marked with a CRC
    // error, and the mark had to cross the socket in the flag word.
    EXPECT_EQ(rb.got[0].data.size(), 60u);
    EXPECT_EQ(rb.got[0].flags, 0u);

    // A harness speaks the same: a little-endian flag word, then the frame.
    // A runt is delivered short; unknown flag bits are dropped.
    b.reset();
    // The port learns that its peer has gone only when it polls.
    a->poll_host();
    EXPECT_FALSE(a->carrier());
    EXPECT_FALSE(carrier_a);
    // A bare socket plays the peer from here on. SOCK_SEQPACKET keeps message borders, so one send
    // is one record.
    const int h = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::connect(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The flag word is 0x80000006, low byte first. The two low bits set are the dribble and runt
    // marks; the top bit is not known and must not reach the receiver.
    std::vector<uint8_t> msg = {0x06, 0x00, 0x00, 0x80};
    const std::vector<uint8_t> runt = frame(40, 7);
    msg.insert(msg.end(), runt.begin(), runt.end());
    ASSERT_EQ(::send(h, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    const uint8_t tiny[2] = {1, 2};  // no flag word: ignored
    ASSERT_EQ(::send(h, tiny, 2, 0), 2);
    a->poll_host();
    run_until(ca, 2 * Clock::kCpuHz);
    ASSERT_EQ(ra.got.size(), 2u);
    // Marked as a runt, the frame keeps its 40 bytes instead of being padded to 60.
    EXPECT_EQ(ra.got[1].data, runt);
    EXPECT_EQ(ra.got[1].flags, kFrameDribble | kFrameRunt);
    // And hears the port's frames with their flag word.
    a->send(g.data(), g.size(), kFrameCrcError);
    uint8_t buf[128];
    const ssize_t n = ::recv(h, buf, sizeof buf, 0);
    // Four bytes of flag word and the 20-byte frame padded to 60.
    ASSERT_EQ(n, 64);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + 4 + 20), g);
    // Control records take the peer's side of the link down and up again,
    // and are no frames; one without its state byte changes nothing.
    const uint8_t down[5] = {0x00, 0x00, 0x00, 0x40, 0x00};
    // Bit 30 of the flag word marks a control record, and the byte after the word gives the state:
    // 1 for up, 0 for down.
    const uint8_t up[5] = {0x00, 0x00, 0x00, 0x40, 0x01};
    ASSERT_EQ(::send(h, down, 5, 0), 5);
    a->poll_host();
    EXPECT_FALSE(a->carrier());
    EXPECT_FALSE(carrier_a);
    // Only the first four bytes go out, so the state byte is missing; the carrier stays down, as
    // the record before it left it.
    ASSERT_EQ(::send(h, down, 4, 0), 4);
    a->poll_host();
    EXPECT_FALSE(a->carrier());
    ASSERT_EQ(::send(h, up, 5, 0), 5);
    a->poll_host();
    EXPECT_TRUE(a->carrier());
    EXPECT_TRUE(carrier_a);
    run_until(ca, 3 * Clock::kCpuHz);
    // Still the two frames from before: none of the control records was delivered as a frame.
    EXPECT_EQ(ra.got.size(), 2u);
    // A peer that leaves with its side down does not leave the next one
    // without a link.
    ASSERT_EQ(::send(h, down, 5, 0), 5);
    a->poll_host();
    EXPECT_FALSE(a->carrier());
    ::close(h);
    a->poll_host();
    const int h2 = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(::connect(h2, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The new connection is accepted here and starts with its side up, although the old peer's
    // last word was down.
    a->poll_host();
    EXPECT_TRUE(a->carrier());
    ::close(h2);
    a.reset();
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);  // the listener removed its socket
}

TEST(NetPort, SocketPathRules) {
    const std::string path = tmp_path("notsock");
    {
        std::ofstream(path) << "x";
    }
    std::string err;
    // Only a socket may be replaced. An ordinary file on the path makes the open fail, so a
    // mistyped path does not cost the user a file.
    EXPECT_FALSE(make_port("t,net=socket:" + path, err));
    EXPECT_NE(err.find("not a socket"), std::string::npos) << err;
    ::unlink(path.c_str());
    // A stale socket (nobody listening) is replaced.
    const std::string stale = tmp_path("stale");
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    // Bound but never listening, and then closed. Closing does not remove the name from the file
    // system, so the path is left as it is after a process has died.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(s);
    auto p = make_port("t,net=socket:" + stale, err);
    ASSERT_TRUE(p) << err;
    EXPECT_NE(p->backend().describe().find("listening"), std::string::npos);
}

// Two ends opened at the same moment on one path: one listens and the
// other connects, every time.
TEST(NetPort, SocketEndsOpenedTogetherPairUp) {
    // Which end wins depends on how the threads are scheduled, so the race is run 50 times, each
    // on a path of its own that no earlier round has touched.
    for (int round = 0; round < 50; round++) {
        const std::string path = tmp_path("together" + std::to_string(round));
        std::string err_a, err_b;
        std::unique_ptr<NetPort> a, b;
        // Each thread writes only its own port and message, and both are joined before the results
        // are read, so no lock is needed.
        std::thread ta([&] { a = make_port("t,net=socket:" + path, err_a); });
        std::thread tb([&] { b = make_port("t,net=socket:" + path, err_b); });
        ta.join();
        tb.join();
        ASSERT_TRUE(a) << err_a;
        ASSERT_TRUE(b) << err_b;
        const bool a_listens = a->backend().describe().find("listening") != std::string::npos;
        const bool b_listens = b->backend().describe().find("listening") != std::string::npos;
        // Exactly one end may listen. Two listeners would never meet, and two connectors would
        // have nobody to call.
        ASSERT_NE(a_listens, b_listens) << "round " << round << ": " << a->backend().describe() << " / "
                                        << b->backend().describe();
        a.reset();
        b.reset();
        ::unlink((path + ".lock").c_str());
    }
}

TEST(NetPort, SocketConnectorCallsAgainAfterItsPeerRestarts) {
    const std::string path = tmp_path("again");
    std::string err;
    Clock ca, cb;
    Rx ra(ca), rb(cb);
    auto a = make_port("t,net=socket:" + path, err);
    ASSERT_TRUE(a) << err;
    auto b = make_port("t,net=socket:" + path, err);
    ASSERT_TRUE(b) << err;
    a->attach(ca, ra);
    b->attach(cb, rb);
    a->poll_host();
    ASSERT_TRUE(b->carrier());
    a.reset();
    // The connecting end notices the loss when it polls, and must then try the path again by
    // itself once a new listener is there.
    b->poll_host();
    EXPECT_FALSE(b->carrier());
    a = make_port("t,net=socket:" + path, err);
    ASSERT_TRUE(a) << err;
    a->attach(ca, ra);
    // Polls up to 64 times, so the test does not depend on how many polls pass between two
    // attempts. The listener accepts only afterwards, in the single poll below.
    for (int i = 0; i < 64 && !b->carrier(); ++i) b->poll_host();
    a->poll_host();
    EXPECT_TRUE(b->carrier());
    EXPECT_TRUE(a->carrier());
    b->set_link(true, 10, false);
    const std::vector<uint8_t> f = frame(80, 2);
    b->send(f.data(), f.size());
    a->poll_host();
    run_until(ca, Clock::kCpuHz);
    // The carrier is the cable and the link is what the card has made of it. This port has a
    // carrier, but its card never called set_link, so the frame is counted as dropped on receive.
    EXPECT_EQ(ra.got.size(), 0u);  // a's link is not up: dropped at the port
    EXPECT_EQ(a->stats().rx_dropped, 1u);
}

TEST(NetPort, TapMustExist) {
    std::string err;
    EXPECT_FALSE(make_port("t,net=tap:emunet-none0", err));
    EXPECT_NE(err.find("no interface emunet-none0"), std::string::npos) << err;
    // Linux interface names hold at most 15 characters, so this one must be refused and not cut
    // short to some other name.
    EXPECT_FALSE(make_port("t,net=tap:a-name-far-too-long-for-linux", err));
}

// In a network namespace of its own (a child process), a tap made for the
// test: its up flag is the link, frames written by the card reach a packet
// socket on the interface, and the host's frames reach the card.  Returns
// "" or what went wrong; "skip: ..." when the host cannot make one.
std::string tap_round_trip() {
    // Leaves the host's network for an empty namespace, which usually takes privileges. The
    // commands started through run inherit it, so the interfaces they make disappear with the
    // process.
    if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace (" + std::string(std::strerror(errno)) + ")";
    bool ok;
    run("ip tuntap add emunet0 mode tap 2>&1", ok);
    if (!ok) return "skip: ip tuntap add failed";
    Clock clock;
    std::string err;
    auto port = make_port("t,net=tap:emunet0", err);
    if (!port) return "open: " + err;
    Rx rx(clock);
    port->attach(clock, rx);
    // A new interface is down, so there is no carrier yet. After ip sets it up, the port sees the
    // change at its next poll.
    if (port->carrier()) return "carrier while the tap is down";
    if (!port->live()) return "a tap is not live";
    run("ip link set emunet0 up", ok);
    port->poll_host();
    if (!port->carrier()) return "no carrier with the tap up";
    port->set_link(true, 100, true);
    // Bound to the type that frame() writes, the socket ignores what the kernel itself sends on
    // the interface. It has to exist before the port sends, or the frame would pass unseen.
    const int ps = ::socket(AF_PACKET, SOCK_RAW, htons(0x88b5));
    if (ps < 0) return std::string("packet socket: ") + std::strerror(errno);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x88b5);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex("emunet0"));
    if (::bind(ps, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return "bind";
    const std::vector<uint8_t> out = frame(30, 11);
    port->send(out.data(), out.size());
    uint8_t buf[2048];
    const ssize_t n = ::recv(ps, buf, sizeof buf, 0);
    std::vector<uint8_t> want = out;
    // The host must see the 30-byte frame padded with zeros to the Ethernet minimum of 60.
    want.resize(60, 0);
    if (n != 60 || std::vector<uint8_t>(buf, buf + 60) != want) return "the host got " + std::to_string(n) + " bytes";
    const std::vector<uint8_t> in = frame(200, 12);
    if (::sendto(ps, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 200) return "sendto";
    // The host delivers in real time while the port runs on virtual time, so each try polls, moves
    // the clock on by 1 ms and then really sleeps 10 ms: about a second in all. The received
    // frames are searched, since the kernel may send its own on the interface too.
    for (int tries = 0; tries < 100; ++tries) {
        port->poll_host();
        run_until(clock, clock.now() + Clock::kCpuHz / 1000);
        for (const Rx::Got& g : rx.got)
            if (g.data == in) return "";
        ::usleep(10000);
    }
    return "the card never got the host's frame";
}

TEST(NetPort, TapLinkAndFramesBothWays) {
    // Empties the stdio buffers before the fork; otherwise parent and child could both write out
    // the same pending text.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string why = tap_round_trip();
        std::fprintf(stderr, "%s\n", why.c_str());
        // _exit ends the child without running the exit handlers or the rest of the tests. The
        // status is 0 for success, 77 when the host could not set up the interface and 1 for a
        // failure. The parent accepts only 0, so a skipped run shows up too, and the reason is on
        // standard error.
        _exit(why.empty() ? 0 : why.rfind("skip:", 0) == 0 ? 77 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the tap round trip could not run or failed";
}

// An IPv4 header (20 bytes, its checksum filled in) and a UDP datagram
// without checksum: what a raw IP link carries.
std::vector<uint8_t> udp4(const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport,
                          const std::string& payload) {
    // 20 bytes of IP header and 8 of UDP header before the payload: "back" gives 32 bytes in all
    // and a UDP length of 12.
    const size_t len = 28 + payload.size();
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    uint32_t sum = 0;
    // The header is summed as big-endian 16-bit words while its checksum field is still zero.
    // Carries are then folded back in and the result is complemented. For the packet with "back"
    // the sum is 0x20934, which folds to 0x0936, so the field becomes 0xf6c9.
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    // The UDP length covers the UDP header and the payload. The checksum after it stays zero,
    // which in IPv4 means that none was computed.
    p[24] = static_cast<uint8_t>((len - 20) >> 8);
    p[25] = static_cast<uint8_t>(len - 20);
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

// A tun in a namespace of its own: Linux's UDP datagram to the far end
// reaches the port as the bare IPv4 packet, unpadded, and a packet the
// port sends is delivered to a UDP socket on the Linux side.
std::string tun_round_trip() {
    if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace (" + std::string(std::strerror(errno)) + ")";
    bool ok;
    run("ip tuntap add emutun0 mode tun 2>&1", ok);
    if (!ok) return "skip: ip tuntap add failed";
    Clock clock;
    std::string err;
    auto port = make_port("t,net=tun:emutun0", err);
    if (!port) return "open: " + err;
    if (port->backend().describe() != "tun:emutun0") return "described as " + port->backend().describe();
    Rx rx(clock);
    port->attach(clock, rx);
    if (port->carrier()) return "carrier while the tun is down";
    // IPv6 is switched off before the interface comes up, so the kernel does not send packets of
    // its own into the tun. ok reflects the two ip commands alone, as a semicolon follows sysctl.
    run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1; ip addr add 192.0.2.1 peer 192.0.2.2 dev emutun0 && "
        "ip link set emutun0 up", ok);
    if (!ok) return "could not configure the tun";
    port->poll_host();
    if (!port->carrier()) return "no carrier with the tun up";
    port->set_link(true, 12, false);
    const int us = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(4000);
    local.sin_addr.s_addr = htonl(0xc0000201);
    if (::bind(us, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind";
    sockaddr_in far = local;
    far.sin_port = htons(5000);
    far.sin_addr.s_addr = htonl(0xc0000202);
    if (::sendto(us, "hi", 2, 0, reinterpret_cast<sockaddr*>(&far), sizeof far) != 2) return "sendto";
    bool got = false;
    for (int tries = 0; tries < 100 && !got; ++tries) {
        port->poll_host();
        run_until(clock, clock.now() + Clock::kCpuHz / 1000);
        // Looks for the datagram itself: 20 + 8 + 2 = 30 bytes, 0x45 at the very start, so no
        // Ethernet header before it, protocol 17 for UDP, and the two payload bytes at 28 and 29.
        for (const Rx::Got& g : rx.got)
            if (g.data.size() == 30 && g.data[0] == 0x45 && g.data[9] == 17 && g.data[28] == 'h' && g.data[29] == 'i')
                got = true;
        if (!got) ::usleep(10000);
    }
    if (!got) return "the port never got Linux's datagram as a 30-byte packet";
    // Addresses and ports are the reverse of the datagram above, so Linux takes the packet for an
    // answer to the bound socket.
    const uint8_t a[4] = {192, 0, 2, 2}, b[4] = {192, 0, 2, 1};
    const std::vector<uint8_t> pkt = udp4(a, b, 5000, 4000, "back");
    // The runt flag keeps the port from padding the 32-byte packet to 60, which makes no sense on
    // a link without Ethernet frames.
    port->send(pkt.data(), pkt.size(), kFrameRunt);
    // A limit of two seconds, after which recv returns -1; a lost packet then gives a message
    // instead of a hang.
    timeval tv{2, 0};
    ::setsockopt(us, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = ::recv(us, buf, sizeof buf, 0);
    if (n != 4 || std::memcmp(buf, "back", 4) != 0) return "Linux got " + std::to_string(n) + " bytes";
    return "";
}

TEST(NetPort, TunCarriesBareIpv4PacketsBothWays) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string why = tun_round_trip();
        std::fprintf(stderr, "%s\n", why.c_str());
        // The same exit codes as in the tap test, run in a child for the same reason: the change
        // of namespace must not reach the other tests.
        _exit(why.empty() ? 0 : why.rfind("skip:", 0) == 0 ? 77 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the tun round trip could not run or failed";
}

TEST(NetPort, LinkTogglesAtVirtualTimes) {
    Clock clock;
    std::string err;
    // Each time flips the cable. It starts in, so it is out at 1 ms, in at 3 ms and out again at 4
    // ms.
    auto port = make_port("t,net=echo,link-toggle=1:3:4", err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    std::vector<std::pair<uint64_t, bool>> seen;
    struct Ctx {
        Clock* c;
        std::vector<std::pair<uint64_t, bool>>* seen;
    } ctx{&clock, &seen};
    port->add_carrier_listener(
        [](void* p, bool up) {
            auto* x = static_cast<Ctx*>(p);
            x->seen->emplace_back(x->c->now(), up);
        },
        &ctx);
    // The listener is already registered here, yet its list holds the three toggles alone: the
    // starting state is not reported as a change.
    port->attach(clock, rx);
    EXPECT_TRUE(port->carrier());
    run_until(clock, Clock::kCpuHz);
    const uint64_t ms = Clock::kCpuHz / 1000;
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{1 * ms, false}, {3 * ms, true}, {4 * ms, false}}));
    EXPECT_FALSE(port->carrier());

    // link=down starts without a cable.
    auto down = make_port("t,net=echo,link=down,link-toggle=2", err);
    ASSERT_TRUE(down) << err;
    Clock c2;
    Rx r2(c2);
    down->attach(c2, r2);
    EXPECT_FALSE(down->carrier());
    // With link=down the first toggle plugs the cable in, at 2 ms.
    run_until(c2, 3 * ms);
    EXPECT_TRUE(down->carrier());
}

TEST(NetPort, StatsLine) {
    Clock clock;
    std::string err;
    auto port = make_port("tulip,net=echo", err, 1);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    port->set_link(true, 100, true);
    const std::vector<uint8_t> f = frame(100, 1);
    port->send(f.data(), f.size());
    run_until(clock, Clock::kCpuHz);
    // The whole line is compared, so a change to its wording has to be made here too. The one link
    // change is the set_link call, and 100 bytes need no padding.
    EXPECT_EQ(port->stats_line(),
              "nic 1 (tulip, echo): sent 1 frames (100 bytes), received 1 frames (100 bytes), dropped 0 sent and 0 "
              "received, link up at 100 Mb/s full duplex, 1 link change");
}

// ---- frame faults

// A frame of 64 bytes numbered `id` (its byte 14), and the numbers of
// frames received, in order.
std::vector<uint8_t> numbered(uint8_t id) {
    std::vector<uint8_t> f = frame(64, id);
    // Byte 14 is the first after the Ethernet header, so the number survives the echo's address
    // swap and a cut to 30 bytes.
    f[14] = id;
    return f;
}
std::vector<int> ids(const Rx& rx) {
    // A frame too short to hold its number is listed as -1 instead of being read past its end.
    std::vector<int> v;
    for (const Rx::Got& g : rx.got) v.push_back(g.data.size() > 14 ? g.data[14] : -1);
    return v;
}

NicSpec spec_of(const std::string& text) {
    NicSpec s;
    std::string err;
    EXPECT_TRUE(parse_nic_spec(text, 0, s, err)) << err;
    return s;
}

TEST(NicSpec, FaultKeys) {
    const NicSpec s = spec_of("tulip,tx-drop=2:5,rx-dup=3,tx-reorder=4,rx-delay=7@250:9@1,tx-truncate=6@30,"
                              "rx-loss=12.5,loss-seed=99");
    EXPECT_EQ(s.tx_faults.drop, (std::set<uint64_t>{2, 5}));
    EXPECT_EQ(s.rx_faults.dup, (std::set<uint64_t>{3}));
    EXPECT_EQ(s.tx_faults.reorder, (std::set<uint64_t>{4}));
    EXPECT_EQ(s.rx_faults.delay_ms, (std::map<uint64_t, uint64_t>{{7, 250}, {9, 1}}));
    EXPECT_EQ(s.tx_faults.truncate, (std::map<uint64_t, size_t>{{6, 30}}));
    // Loss is kept in parts per million: 12.5 percent times 10000 is 125000. The smallest step,
    // 0.0001 percent, is 1, and 100 percent is a million.
    EXPECT_EQ(s.rx_faults.loss_ppm, 125'000u);
    EXPECT_EQ(s.tx_faults.loss_ppm, 0u);
    EXPECT_EQ(s.loss_seed, 99u);
    EXPECT_TRUE(s.model_args.empty()) << "the fault keys are the port's";
    EXPECT_EQ(spec_of("tulip,tx-loss=100").tx_faults.loss_ppm, 1'000'000u);
    EXPECT_EQ(spec_of("tulip,tx-loss=0.0001").tx_faults.loss_ppm, 1u);
    EXPECT_FALSE(spec_of("tulip").tx_faults.any());
}

// Sends frames 1..n a millisecond apart over echo and runs until all
// that will come back have.
std::vector<int> through_echo(const std::string& text, int n, NetPort::Stats* stats = nullptr,
                              std::vector<Rx::Got>* got = nullptr) {
    Clock clock;
    std::string err;
    auto port = make_port(text, err);
    EXPECT_TRUE(port) << err;
    if (!port) return {};
    Rx rx(clock);
    port->attach(clock, rx);
    port->set_link(true, 100, true);
    const uint64_t ms = Clock::kCpuHz / 1000;
    // Frame i goes out at i ms and its number must fit in one byte, so n can be at most 255. The
    // spacing is far more than the few microseconds a 64-byte frame spends on the wire, so only a
    // fault changes the order.
    for (int i = 1; i <= n; ++i) {
        run_until(clock, static_cast<uint64_t>(i) * ms);
        const std::vector<uint8_t> f = numbered(static_cast<uint8_t>(i));
        port->send(f.data(), f.size());
    }
    // Long enough for delayed frames to come back as well. The statistics are read after this,
    // when the counts are final.
    run_until(clock, 10 * Clock::kCpuHz);
    if (stats) *stats = port->stats();
    if (got) *got = rx.got;
    return ids(rx);
}

TEST(NetPort, FaultsByFrameNumberEachWay) {
    struct Case {
        const char* keys;
        std::vector<int> want;
    };
    // A reordered frame is held until the next one has passed: with tx-reorder=2 the third comes
    // back before the second. Duplicates follow their original directly.
    const Case cases[] = {
        {"", {1, 2, 3, 4, 5, 6}},
        {"tx-drop=2:5", {1, 3, 4, 6}},
        {"rx-drop=1", {2, 3, 4, 5, 6}},
        {"tx-dup=3", {1, 2, 3, 3, 4, 5, 6}},
        {"rx-dup=6", {1, 2, 3, 4, 5, 6, 6}},
        {"tx-reorder=2", {1, 3, 2, 4, 5, 6}},
        {"rx-reorder=4", {1, 2, 3, 5, 4, 6}},
        // 2 ms later: frames 3 and 4 (which leaves as it comes out) pass it.
        {"tx-delay=2@2", {1, 3, 4, 2, 5, 6}},
        {"rx-delay=1@10", {2, 3, 4, 5, 6, 1}},
        // Numbers count what each direction carries: rx frame 2 is tx frame 3.
        {"tx-drop=2,rx-drop=2", {1, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        // The comma is added only when there are keys, since the parser refuses an empty one.
        const std::string text = std::string("tulip,net=echo") + (*c.keys ? "," : "") + c.keys;
        EXPECT_EQ(through_echo(text, 6), c.want) << c.keys;
    }
}

TEST(NetPort, TruncatedFrameArrivesAsAnUnpaddedRunt) {
    for (const char* keys : {"tx-truncate=2@30", "rx-truncate=2@30"}) {
        std::vector<Rx::Got> got;
        NetPort::Stats st;
        EXPECT_EQ(through_echo(std::string("tulip,net=echo,") + keys, 3, &st, &got), (std::vector<int>{1, 2, 3}));
        ASSERT_EQ(got.size(), 3u);
        // A frame cut by the fault stays at 30 bytes and carries the runt mark; padding it back to
        // 60 would hide the fault. The result is the same whichever direction cuts it.
        EXPECT_EQ(got[1].data.size(), 30u) << keys;
        EXPECT_TRUE(got[1].flags & kFrameRunt) << keys;
        EXPECT_EQ(got[0].data.size(), 64u);
        EXPECT_EQ(st.fault_truncated, 1u);
    }
    // By length: every frame of that length is cut, others pass whole.
    for (const char* keys : {"tx-cut=64@30", "rx-cut=64@30:100@40", "rx-cut=65@30"}) {
        std::vector<Rx::Got> got;
        NetPort::Stats st;
        (void)through_echo(std::string("tulip,net=echo,") + keys, 3, &st, &got);
        ASSERT_EQ(got.size(), 3u);
        // The numbered frames are 64 bytes long, so only key sets with an entry for 64 cut them.
        // The set for 65 must let them through whole.
        const bool cut = std::string(keys).find("64@") != std::string::npos;
        for (const auto& g : got) {
            EXPECT_EQ(g.data.size(), cut ? 30u : 64u) << keys;
            EXPECT_EQ((g.flags & kFrameRunt) != 0, cut) << keys;
        }
        EXPECT_EQ(st.fault_truncated, cut ? 3u : 0u) << keys;
    }
    // Cut to 62: still a whole frame, no runt mark.
    std::vector<Rx::Got> got;
    (void)through_echo("tulip,net=echo,rx-truncate=1@62", 1, nullptr, &got);
    ASSERT_EQ(got.size(), 1u);
    // 62 bytes is still above the Ethernet minimum of 60, so the frame is shorter but not a runt.
    EXPECT_EQ(got[0].data.size(), 62u);
    EXPECT_FALSE(got[0].flags & kFrameRunt);
}

// Random loss: the same seed loses the same frames, another seed others,
// at about the rate asked.
TEST(NetPort, SeededLossIsRepeatable) {
    NetPort::Stats st;
    const std::vector<int> a = through_echo("tulip,net=echo,tx-loss=25,loss-seed=7", 200, &st);
    const std::vector<int> b = through_echo("tulip,net=echo,tx-loss=25,loss-seed=7", 200);
    const std::vector<int> c = through_echo("tulip,net=echo,tx-loss=25,loss-seed=8", 200);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Frames that did not come back are exactly those counted as dropped. tx_frames still says
    // 200, because the loss happens after the card has sent.
    EXPECT_EQ(st.fault_dropped, 200u - a.size());
    EXPECT_EQ(st.tx_frames, 200u) << "the card sent them all";
    // A quarter of 200 is 50 lost and 150 received. The limits lie 30 to either side, about five
    // standard deviations, so another seed should stay inside them as well.
    EXPECT_GT(a.size(), 120u);
    EXPECT_LT(a.size(), 180u);
    EXPECT_EQ(through_echo("tulip,net=echo,rx-loss=100", 5).size(), 0u);
    EXPECT_EQ(through_echo("tulip,net=echo,rx-loss=0", 5).size(), 5u);
}

TEST(NetPort, StatsLineCountsFaults) {
    Clock clock;
    std::string err;
    auto port = make_port("tulip,net=echo,tx-drop=1", err);
    ASSERT_TRUE(port) << err;
    Rx rx(clock);
    port->attach(clock, rx);
    port->set_link(true, 100, true);
    const std::vector<uint8_t> f = frame(100, 1);
    port->send(f.data(), f.size());
    run_until(clock, Clock::kCpuHz);
    // The faults part is looked for inside the line, which leaves the rest to StatsLine; there no
    // fault was asked for and the line ends without it.
    EXPECT_NE(port->stats_line().find(", faults: 1 dropped, 0 duplicated, 0 reordered, 0 delayed, 0 truncated"),
              std::string::npos)
        << port->stats_line();
}

TEST(VcdWriter, HeaderAndChangesInVirtualNanoseconds) {
    const std::string path = tmp_path("pins.vcd");
    std::string err;
    {
        // The writer lives in this block, so it is closed and its output is complete before the
        // file is read below.
        auto v = VcdWriter::open(path, err);
        ASSERT_TRUE(v) << err;
        // Times are given in cycles and written in nanoseconds, so 10 becomes #50 and 20 becomes
        // #100.
        v->set(VcdWriter::kMdc, true, 10);
        v->set(VcdWriter::kMdc, true, 20);  // no change: nothing written
        v->set(VcdWriter::kMdio, true, 20);  // already high
        v->set(VcdWriter::kMdio, false, 20);
        v->set(VcdWriter::kSk, true, 20);
        v->set(VcdWriter::kMdc, false, 5);  // earlier than the last: at the last time
    }
    const std::string text = slurp(path);
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
    for (const char* name : {" MDC ", " MDIO ", " CS ", " SK ", " DI ", " DO "})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    EXPECT_NE(text.find("1\"\n"), std::string::npos) << text;  // MDIO starts high
    // MDC is written as an exclamation mark, MDIO as a double quote and SK as a dollar sign. After
    // #100 come MDIO low, SK high and MDC low, in the order of the calls. The change given for
    // time 5 shares that stamp, since times in the file must not run backwards.
    EXPECT_NE(text.find("#50\n1!\n#100\n0\"\n1$\n0!\n"), std::string::npos) << text;
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace emu
