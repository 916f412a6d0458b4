// NIC models on the board: built from --nic specs through the registry
// hook, their ports outliving the machine as the rest of the host backing
// does, and reset in place on a warm reboot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "board/machine.h"
#include "board/nic/nic_registry.h"
#include "dev/net/mii_phy.h"

namespace emu {
namespace {

// A card with no registers: it takes frames and keeps its PHYs.
class TestNic : public Device, public NetReceiver {
public:
    // Attaching to the port here is what lets create_nic accept the card: create_lazy_nic below
    // makes a device that never does so, and is refused.
    TestNic(Clock& clock, NetPort& port) : bus(clock, port) { port.attach(clock, *this); }
    void reset() override {
        ++resets;
        // Puts the PHY registers back to their power-on values and starts negotiation again, which
        // WarmResetPowersThePhysOn checks through the advertisement register and the link state.
        bus.power_on();
    }
    void net_receive(const uint8_t*, size_t, uint32_t) override { ++frames; }
    MiiBus bus;
    unsigned resets = 0;
    unsigned frames = 0;
};

// The card create_test_nic made last. It owns nothing, so it may be used only while the holder of
// the returned unique_ptr keeps the card.
TestNic* g_last = nullptr;

// Keys the model takes beyond the common ones such as net= and rx=, which need no entry; null ends
// the list. A key ending in '@' wants a number after it: fault@3 passes and fault@x is an unknown
// key.
const char* const kTestKeys[] = {"colour", "fault@", nullptr};

std::unique_ptr<Device> create_test_nic(DeviceContext& ctx, const DeviceSpec& args, NetPort& port,
                                        std::string& err) {
    if (args.get("colour") && *args.get("colour") == "red") {
        err = "no red cards";
        return nullptr;
    }
    auto n = std::make_unique<TestNic>(ctx.clock, port);
    // The raw pointer has to be taken before the unique_ptr is handed to the caller.
    g_last = n.get();
    return n;
}

std::unique_ptr<Device> create_lazy_nic(DeviceContext&, const DeviceSpec&, NetPort&, std::string&) {
    struct Nothing : Device {
        void reset() override {}
    };
    return std::make_unique<Nothing>();
}

constexpr NicModel kTestModel{"testnic", "a test card", kTestKeys, create_test_nic};

BoardConfig config() {
    BoardConfig c;
    c.ram_bytes = 16u << 20;
    c.rtc_time = 1700000000;
    return c;
}

// The number given to the parser is the count of NICs already open, so the third successful call
// on one host makes NIC 2, the index create_nic then takes and its errors name.
bool open_one(HostBacking& host, const std::string& text, std::string& err) {
    NicSpec s;
    if (!parse_nic_spec(text, static_cast<unsigned>(host.nics.size()), s, err)) return false;
    return open_nics(host, {s}, err);
}

TEST(NicBoard, ModelKeysAndErrorsNameTheCard) {
    HostBacking host;
    std::string err;
    ASSERT_TRUE(open_one(host, "testnic,net=echo,colour=blue,fault@3", err)) << err;
    // Opening checks only the common part of a spec. The bad key here, the red card and fault@x
    // all open, and fail later in create_nic.
    ASSERT_TRUE(open_one(host, "testnic,frob=1", err)) << err;
    ASSERT_TRUE(open_one(host, "testnic,colour=red", err)) << err;
    ASSERT_TRUE(open_one(host, "testnic,fault@x", err)) << err;
    Machine m(config());
    EXPECT_TRUE(create_nic(m.board(), kTestModel, host, 0, err)) << err;
    // NIC 0 got its card on the line above, and a port takes only one.
    EXPECT_FALSE(create_nic(m.board(), kTestModel, host, 0, err));
    EXPECT_NE(err.find("NIC 0 is already taken"), std::string::npos) << err;
    EXPECT_FALSE(create_nic(m.board(), kTestModel, host, 1, err));
    EXPECT_EQ(err, "--nic testnic (NIC 1): unknown key 'frob'");
    EXPECT_FALSE(create_nic(m.board(), kTestModel, host, 2, err));
    EXPECT_EQ(err, "--nic testnic (NIC 2): no red cards");
    EXPECT_FALSE(create_nic(m.board(), kTestModel, host, 3, err));
    EXPECT_NE(err.find("unknown key 'fault@x'"), std::string::npos) << err;
    // A model must take its port.
    HostBacking h2;
    ASSERT_TRUE(open_one(h2, "lazy", err)) << err;
    const NicModel lazy{"lazy", "", nullptr, create_lazy_nic};
    EXPECT_FALSE(create_nic(m.board(), lazy, h2, 0, err));
    EXPECT_NE(err.find("did not attach"), std::string::npos) << err;
    // The table: nothing by that name.
    EXPECT_FALSE(create_nics(m.board(), host, err));
    // kTestModel was passed to create_nic directly and is not in the table that create_nics
    // searches by name.
    EXPECT_NE(err.find("unknown NIC model"), std::string::npos) << err;
}

TEST(NicBoard, BackendErrorsNameTheCard) {
    HostBacking host;
    std::string err;
    EXPECT_FALSE(open_one(host, "testnic,net=pcap:/nonexistent-dir/x.pcap", err));
    EXPECT_NE(err.find("--nic testnic (NIC 0): /nonexistent-dir/x.pcap"), std::string::npos) << err;
    EXPECT_FALSE(open_one(host, "testnic,vcd=/nonexistent-dir/x.vcd", err));
    EXPECT_NE(err.find("x.vcd"), std::string::npos) << err;
}

// The port outlives the machine (it is host backing), with events still
// queued on the machine's clock when the machine goes.
TEST(NicBoard, PortOutlivesTheMachineWithEventsPending) {
    // The process id keeps test runs going on at the same time from sharing the file.
    const std::string in = ::testing::TempDir() + "emunet-late-" + std::to_string(::getpid()) + ".pcap";
    {
        std::ofstream f(in, std::ios::binary);
        const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        // The machine is never run in this test, so a frame due at 100 s is still waiting when the
        // machine goes.
        const uint32_t rec[4] = {100, 0, 60, 60};  // at 100 s
        const char frame[60] = {};
        f.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
        f.write(reinterpret_cast<const char*>(rec), sizeof rec);
        f.write(frame, sizeof frame);
    }
    HostBacking host;
    std::string err;
    ASSERT_TRUE(open_one(host, "testnic,net=pcap:/dev/null,rx=" + in + ",link-toggle=5000", err)) << err;
    {
        auto m = std::make_unique<Machine>(config());
        ASSERT_TRUE(create_nic(m->board(), kTestModel, host, 0, err)) << err;
        // The machine only borrows the port; host keeps ownership and is declared outside this
        // scope so that it lives longer.
        m->add_host_io(host.nics[0].get());
        EXPECT_TRUE(host.nics[0]->attached());
    }
    // The machine and its clock are gone; the port let go of both.
    EXPECT_FALSE(host.nics[0]->attached());
    // Nothing is checked after this call: the test is that polling without a machine does not
    // reach for the destroyed clock.
    host.nics[0]->poll_host();
    ::unlink(in.c_str());
}

TEST(NicBoard, WarmResetPowersThePhysOn) {
    HostBacking host;
    std::string err;
    ASSERT_TRUE(open_one(host, "testnic,net=echo,aneg-ms=10", err)) << err;
    Machine m(config());
    ASSERT_TRUE(create_nic(m.board(), kTestModel, host, 0, err)) << err;
    TestNic* nic = g_last;
    Clock& clock = m.clock();
    // Steps from deadline to deadline so that each event runs at its own time, and an event queued
    // by another within the span still runs. The limit is inclusive, and the last advance lands on
    // t even when nothing was due. Time is in CPU cycles, kCpuHz / 1000 to the millisecond.
    auto wait_ms = [&](uint64_t ms) {
        const uint64_t t = clock.now() + ms * (Clock::kCpuHz / 1000);
        while (clock.next_deadline() <= t) {
            clock.advance_to(clock.next_deadline());
            clock.run_due();
        }
        clock.advance_to(t);
    };
    // Twice the 10 ms that aneg-ms asks for, so negotiation has ended.
    wait_ms(20);
    EXPECT_TRUE(host.nics[0]->link_up());
    // Any value other than the power-on 0x01e1 would do; the reset has to undo it.
    nic->bus.write(1, mii::kAnar, 0x0021);
    m.board().reset_devices();
    // Exactly one: neither building the machine nor adding the card resets it.
    EXPECT_EQ(nic->resets, 1u);
    EXPECT_EQ(nic->bus.phy(1)->peek(mii::kAnar), 0x01e1);
    EXPECT_FALSE(host.nics[0]->link_up());  // negotiating again
    wait_ms(20);
    EXPECT_TRUE(host.nics[0]->link_up());
}

}  // namespace
}  // namespace emu
