// --scsi and the --disk keys of units on a SCSI bus: the option rules, and
// a bus built from disk images that an adapter model would be handed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/machine.h"
#include "board/options.h"
#include "board/scsi_registry.h"
#include "board/usb_storage_models.h"
#include "dev/usb/usb_msc.h"

namespace emu {
namespace {

// Puts a program name in front, because parse_options takes an argc/argv pair whose first entry is
// not an option. The vector is a by-value copy, so the insert leaves the caller's list alone, but
// the char pointers in it are borrowed and must outlive the call.
bool parse(std::vector<const char*> args, Options& o, std::string& err) {
    args.insert(args.begin(), "sorvik-emu");
    return parse_options(static_cast<int>(args.size()), args.data(), o, err);
}

// An image file that lives as long as the object. The first byte of a 512-byte block is the
// block's number and the other bytes are the fill, so two bytes of a read tell which block and
// which image it came from: block 3 of an image filled with 0x11 starts 3, 0x11.
struct TempImage {
    explicit TempImage(size_t bytes, uint8_t fill) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
        // path is copied from it after the call.
        char name[] = "/tmp/sorvik-scsi-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::vector<char> b(bytes, char(fill));
        for (size_t i = 0; i < bytes; i += 512) b[i] = char(i / 512);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
            close(fd);
        }
    }
    ~TempImage() { std::remove(path.c_str()); }
    std::string path;
};

TEST(ScsiOptions, RefusedWithTheirReasons) {
    TempImage img(64 << 10, 0);
    const std::string d = img.path;
    // The arguments are std::string because many rows join the temporary image's path to their
    // keys; the loop below borrows their characters, so the table has to outlive each parse.
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--scsi", "nosuch,product=0x8178", "k"}, "unknown SCSI adapter model 'nosuch' (ahc"},
        {{"--scsi", "", "k"}, "--scsi"},
        {{"--disk", d + ",scsi=0,target=0", "k"}, "scsi=0 names no --scsi (0 given)"},
        {{"--disk", d + ",scsi=0", "k"}, "needs target=T"},
        {{"--disk", d + ",target=1", "k"}, "for a unit on a SCSI bus"},
        {{"--disk", d + ",lun=1", "k"}, "for a unit on a SCSI bus"},
        {{"--disk", d + ",disconnect=always", "k"}, "'disconnect' is for a unit on a SCSI bus"},
        {{"--disk", d + ",scsi=0,target=16", "k"}, "target is 0-15"},
        {{"--disk", d + ",scsi=0,target=1,lun=8", "k"}, "lun is 0-7"},
        {{"--disk", d + ",scsi=0,target=1,type=ata", "k"}, "ATA drive does not go on a SCSI bus"},
        {{"--disk", d + ",scsi=0,target=1,channel=1", "k"}, "channel and drive are for the IDE"},
        {{"--disk", d + ",scsi=0,target=1,wide=2", "k"}, "wide is 0 or 1"},
        {{"--disk", d + ",scsi=0,target=1,reject=sync", "k"}, "reject is sdtr, wdtr, ppr or tag"},
        {{"--disk", d + ",scsi=0,target=1,parity@cmd2:data", "k"}, "PHASE one of"},
        {{"--disk", d + ",scsi=0,target=1,busfree@cmd0", "k"}, "from 1"},
        {{"--disk", d + ",scsi=0,target=1,type=tape,blocks=9", "k"}, "does not go with this type"},
    };
    for (const Case& k : cases) {
        std::vector<const char*> argv;
        for (const std::string& a : k.args) argv.push_back(a.c_str());
        // Options and error text are new for each row, so a message left by one row cannot satisfy
        // the search of the next.
        Options o;
        std::string err;
        EXPECT_FALSE(parse(argv, o, err)) << k.args[1];
        EXPECT_NE(err.find(k.why), std::string::npos) << k.args[1] << ": " << err;
    }
}

// Keys for the unit's place and type land in fields of their own, while sync, reject and parity
// are kept as name and value pairs in the order written. The parity key has no '=', so its whole
// text, with the part after '@', is the name.
TEST(ScsiOptions, DiskKeysForAUnitOnABus) {
    TempImage img(64 << 10, 0);
    const std::string a = img.path + ",scsi=1,target=3,lun=2,type=cd,sync=25/8,reject=tag,parity@cmd2:status";
    DiskSpec s;
    std::string err;
    ASSERT_TRUE(parse_disk_spec(a, s, err)) << err;
    EXPECT_EQ(s.scsi, 1u);
    EXPECT_EQ(s.target, 3u);
    EXPECT_EQ(s.lun, 2u);
    EXPECT_EQ(s.type, DiskSpec::Type::Cd);
    ASSERT_EQ(s.bus_keys.size(), 3u);
    EXPECT_EQ(s.bus_keys[0], (std::pair<std::string, std::string>{"sync", "25/8"}));
    EXPECT_EQ(s.bus_keys[2].first, "parity@cmd2:status");
    // Without type= a unit on a bus is a disk.
    ASSERT_TRUE(parse_disk_spec(img.path + ",scsi=0,target=0", s, err)) << err;
    // s still held Cd from the first parse, so this also fails if a parse leaves the earlier type
    // in place.
    EXPECT_EQ(s.type, DiskSpec::Type::Disk);
}

// One pair of specs is changed a field at a time, so each verdict has one cause. Both units start
// at target 2 with the same lun and collide; lun 1 separates them.
TEST(ScsiOptions, UnitsAgainstTheBuses) {
    std::vector<ScsiSpec> buses(1);
    std::vector<DiskSpec> disks(2);
    for (DiskSpec& d : disks) {
        d.path = "x";
        d.scsi = 0;
        d.target = 2;
    }
    std::string err;
    EXPECT_FALSE(check_scsi_disks(buses, disks, err));
    EXPECT_NE(err.find("is disk 0's"), std::string::npos) << err;
    disks[1].lun = 1;
    EXPECT_TRUE(check_scsi_disks(buses, disks, err)) << err;
    // Target 7 is clear of disk 0, which stays at target 2, so the refusal can come only from the
    // adapter's own ID. Moving that ID to 6 below frees 7 again.
    disks[1].target = 7;
    EXPECT_FALSE(check_scsi_disks(buses, disks, err));
    EXPECT_NE(err.find("adapter's own ID"), std::string::npos) << err;
    buses[0].bus.initiator_id = 6;
    EXPECT_TRUE(check_scsi_disks(buses, disks, err)) << err;
}

TEST(ScsiOptions, BusBuiltFromTheDisksThatNameIt) {
    TempImage a(64 << 10, 0x11), b(64 << 10, 0x22);
    // Two units share target 2 as lun 0 and lun 1, and the third image names no bus. The target's
    // settings stand on the first unit alone; in sync=25/8 the number after the slash is the
    // offset, checked below as 8.
    std::vector<std::string> specs = {a.path + ",scsi=0,target=2,disconnect=never,sync=25/8",
                                      b.path + ",scsi=0,target=2,lun=1", a.path + ",ro"};
    HostBacking host;
    for (const std::string& t : specs) {
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(t, d, err)) << err;
        auto s = BlockStore::open(d, err);
        ASSERT_TRUE(s) << err;
        host.disks.push_back(std::move(s));
    }
    Clock clock;
    ScsiSpec bus;
    bus.model = "test";
    ScsiBusBuild out;
    std::string err;
    ASSERT_TRUE(build_scsi_bus(clock, nullptr, host, bus, out, err)) << err;
    EXPECT_TRUE(host.disks[0]->attached());
    EXPECT_TRUE(host.disks[1]->attached());
    EXPECT_FALSE(host.disks[2]->attached());  // not on this bus: the IDE controller's
    ASSERT_TRUE(out.bus->target(2));
    EXPECT_FALSE(out.bus->target(3));
    // The target's keys from its first unit's --disk.
    EXPECT_EQ(out.bus->target_config(2)->sync_offset, 8);
    EXPECT_EQ(out.bus->target_config(2)->disconnect, scsi::BusTargetConfig::Disconnect::Never);
    scsi::Engine eng(*out.bus);
    for (unsigned lun : {0u, 1u}) {
        std::vector<uint8_t> in;
        scsi::Engine::Hooks h;
        // Returning n tells the engine that the whole piece was taken. The hook appends because
        // data may come in several pieces, and it holds a reference to in, which must live until
        // select returns.
        h.dma_in = [&](const uint8_t* p, size_t n) {
            in.insert(in.end(), p, p + n);
            return n;
        };
        scsi::Engine::Request r;
        r.target = 2;
        r.lun = lun;
        // READ(10): bytes 2 to 5 are the block address, high byte first, here 3, and bytes 7 and 8
        // the block count, here 1. That gives the 512 bytes expected below, starting with block
        // number 3 and then the fill of the image behind the lun.
        r.cdb = {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0};
        const auto o = eng.select(r, h);
        // select gives the outcome at once with the bus time it cost in nanoseconds. The division
        // drops the remainder, so one microsecond is added to get past the end: 2500 ns becomes 3
        // us.
        clock.run_for_us(o.bus_ns / 1000 + 1);
        EXPECT_EQ(o.stop, scsi::Engine::Stop::Complete);
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(in.size(), 512u);
        EXPECT_EQ(in[0], 3);
        EXPECT_EQ(in[1], lun ? 0x22 : 0x11);
    }
    // A second bus-building over taken disks says so.
    ScsiBusBuild again;
    // The attachment is recorded in the host's disk stores, not in the build result, so an empty
    // ScsiBusBuild does not help.
    EXPECT_FALSE(build_scsi_bus(clock, nullptr, host, bus, again, err));
    EXPECT_NE(err.find("already attached"), std::string::npos) << err;
}

// An adapter with no registers: it keeps its bus and says where it sits.
class TestAdapter : public Device {
public:
    // The engine must be made from build.bus and not from b, which has been moved from by then.
    // Members are initialised in the order they are declared, so build has to stay declared ahead
    // of engine.
    explicit TestAdapter(ScsiBusBuild b) : build(std::move(b)), engine(*build.bus) {}
    void reset() override {}
    ScsiBusBuild build;
    scsi::Engine engine;
};
// The model's own keys, ended by a null pointer. The parser accepts these beside the common ones
// such as id and dev.
const char* const kAdapterKeys[] = {"colour", nullptr};
// Receives a bus that is already built, so refusing red exercises a failure that comes after the
// disks were attached. c is null when the spec has no colour key, hence the test before it is
// read.
std::unique_ptr<Device> create_test_adapter(DeviceContext&, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err) {
    if (const std::string* c = spec.args.get("colour"); c && *c == "red") {
        err = "no red adapters";
        return nullptr;
    }
    return std::make_unique<TestAdapter>(std::move(bus));
}
// Handed directly to parse_scsi_spec and create_scsi, so the tests can use it without an entry in
// the table of models.
constexpr ScsiModel kTestAdapter{"testahc", "a test adapter", kAdapterKeys, create_test_adapter};

TEST(ScsiOptions, AdapterBuiltOnTheBoardWithItsUnits) {
    TempImage a(64 << 10, 0x33), b(64 << 10, 0x44);
    HostBacking host;
    for (const std::string& t : {a.path + ",scsi=0,target=0,initiate=sdtr", b.path}) {
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(t, d, err)) << err;
        auto s = BlockStore::open(d, err);
        ASSERT_TRUE(s) << err;
        host.disks.push_back(std::move(s));
    }
    std::string err;
    ScsiSpec bad, good;
    EXPECT_FALSE(parse_scsi_spec("testahc,size=3", 0, bad, err, &kTestAdapter));
    EXPECT_NE(err.find("unknown key 'size'"), std::string::npos) << err;
    // A bad value still parses: the parser checks the names of the model's keys, and the model's
    // create function judges what they hold.
    ASSERT_TRUE(parse_scsi_spec("testahc,colour=red", 0, bad, err, &kTestAdapter)) << err;
    ASSERT_TRUE(parse_scsi_spec("testahc,colour=blue,id=6,reset-at-ms=9,dev=10", 0, good, err, &kTestAdapter)) << err;
    EXPECT_EQ(good.bus.initiator_id, 6u);
    EXPECT_EQ(good.bus.reset_at_ms, std::vector<uint64_t>{9});
    EXPECT_EQ(good.dev, 10u);
    BoardConfig cfg;
    cfg.ram_bytes = 16u << 20;
    cfg.rtc_time = 1700000000;
    Machine m(cfg);
    EXPECT_FALSE(create_scsi(m.board(), kTestAdapter, host, bad, err));
    // The whole text is compared here: create_scsi puts the option, model and bus number in front
    // of the reason given by the create function.
    EXPECT_EQ(err, "--scsi testahc (SCSI bus 0): no red adapters");
    // The failed one took its disk; a fresh backing for the good one.
    HostBacking h2;
    for (const std::string& t : {a.path + ",scsi=0,target=0,initiate=sdtr", b.path}) {
        DiskSpec d;
        ASSERT_TRUE(parse_disk_spec(t, d, err)) << err;
        h2.disks.push_back(BlockStore::open(d, err));
    }
    ASSERT_TRUE(create_scsi(m.board(), kTestAdapter, h2, good, err)) << err;
    // The board keeps the adapter, so the test looks it up by type to reach its bus.
    auto* ad = m.board().find_device<TestAdapter>();
    ASSERT_TRUE(ad);
    EXPECT_TRUE(ad->build.bus->target(0));
    EXPECT_TRUE(ad->build.bus->target_config(0)->initiate_sdtr);
    EXPECT_EQ(ad->build.bus->initiator_id(), 6u);
    // The IDE controller gets what the bus did not take.
    EXPECT_TRUE(h2.disks[0]->attached());
    EXPECT_FALSE(h2.disks[1]->attached());
    // The foreign reset comes in the board's time.
    m.board().context().clock.run_for_us(10'000);
    // Ten milliseconds have run, past the 9 ms of reset-at-ms, so exactly one reset is counted.
    EXPECT_EQ(ad->build.bus->resets(), 1u);
    // The table has no such model: --scsi refuses it by name.
    EXPECT_FALSE(create_scsis(m.board(), h2, {good}, err));
    // good was parsed with the model passed in; create_scsis gets just the spec and has to find
    // "testahc" by name.
    EXPECT_NE(err.find("unknown SCSI adapter model"), std::string::npos) << err;
}

// --usb-device msc takes its units from the --disk images disk= names,
// each a packet-device type, and refuses bad keys before taking any.
TEST(UsbStorageOptions, UnitsFromTheDisksItNames) {
    TempImage a(64 << 10, 0x11), b(64 << 10, 0x22), c(64 << 10, 0x33);
    HostBacking host;
    for (const std::string& t : {a.path + ",type=disk", b.path + ",type=cd", c.path}) {
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(t, d, err)) << err;
        auto s = BlockStore::open(d, err);
        ASSERT_TRUE(s) << err;
        host.disks.push_back(std::move(s));
    }
    // The backing is set apart from the make call, so it must be in place before the first device
    // is made. It points at a local, which is why it is cleared near the end of the test.
    set_usb_storage_backing(&host, nullptr);
    Clock clock;
    const struct {
        const char* spec;
        const char* why;  // nullptr: made
    } cases[] = {
        {"msc,at=1", "needs disk="},
        {"msc,at=1,disk=0,proto=usb", "proto must"},
        {"msc,at=1,disk=0,cmdset=ata", "cmdset must"},
        {"msc,at=1,disk=0,maxlun=300", "maxlun must"},
        {"msc,at=1,disk=0,csw=bad@3", "csw takes"},
        {"msc,at=1,disk=0,csw=phase@0", "csw takes"},
        {"msc,at=1,disk=0,stall-data@0", "command number"},
        {"msc,at=1,disk=0,cbi-status=long@2", "cbi-status takes"},
        {"msc,at=1,disk=0,bogus=1", "unknown key 'bogus'"},
        {"msc,at=1,disk=9", "no disk 9"},
        {"msc,at=1,disk=0+", "disk must be"},
        {"msc,at=1,disk=1+1", "named twice"},
        {"msc,at=1,disk=1+9", "no disk 9"},
        {"msc,at=1,disk=2", "needs type="},
        {"msc,at=1,disk=0+1,csw=bad-tag@2,stall-csw@3,maxlun=stall", nullptr},
        {"msc,at=1,disk=1", "already attached"},
    };
    // The order of the rows matters. Refused rows name disks 0 and 1 first, and the row that
    // succeeds needs both still free; the last row then finds disk 1 taken, although the device
    // that took it was destroyed at the end of its pass.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.spec);
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(k.spec, spec, err)) << err;
        auto d = make_usb_storage_device(clock, spec, {}, err);
        if (k.why) {
            EXPECT_FALSE(d);
            EXPECT_NE(err.find(k.why), std::string::npos) << err;
        } else {
            ASSERT_TRUE(d) << err;
            auto* m = static_cast<usb::MassStorage*>(d.get());
            // Units are numbered by their place in disk=: 0+1 makes disk 0 lun 0 and disk 1, the
            // CD, lun 1, with nothing at lun 2.
            EXPECT_TRUE(m->lun(0) && m->lun(1) && !m->lun(2));
            EXPECT_EQ(m->lun(1)->config().type, scsi::LunConfig::Type::Cd);
        }
    }
    EXPECT_TRUE(host.disks[0]->attached());
    EXPECT_FALSE(host.disks[2]->attached()) << "a refused spec takes nothing";
    set_usb_storage_backing(nullptr, nullptr);
    DeviceSpec other;
    std::string err;
    ASSERT_TRUE(parse_device_spec("hub,at=1", other, err));
    // A null result with an empty error means the kind belongs to some other maker, unlike a
    // refusal, which carries a reason.
    EXPECT_FALSE(make_usb_storage_device(clock, other, {}, err));
    EXPECT_TRUE(err.empty()) << "not a storage kind";
}

}  // namespace
}  // namespace emu
