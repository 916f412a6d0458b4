// The i8255x on a --nic port: its wire is the port's backend, its MDI
// reaches the port's PHYs, its EEPROM is the file eeprom= names or one
// built from mac= (kept by the port, so guest writes survive warm reboots;
// with rw they also go back to the file).  EEPROM word 6 names the PHY: type
// 6 is the Seeq 80c24 serial interface, which has no management bus.
#include <fstream>
#include <iterator>

#include "board/nic/nic_registry.h"
#include "board/nic/port_wire.h"
#include "dev/net/i8255x.h"
#include "dev/net/mii_phy.h"

namespace emu {

namespace {

// Builds a PCI i8255x from its --nic keys and joins it to the port. create_i8255x checks the keys,
// loads or builds the EEPROM image, and lets word 6 of the words held by the port decide whether
// the chip gets a management bus. I8255xPortWire carries frames both ways and PHY register
// accesses; Board owns wire and chip and writes the EEPROM back to its file under rw. The wire has
// to exist before the chip and learns of the chip afterwards, and the reset that powers up the
// wire comes after the plug into PCI.
constexpr unsigned kPhy80c24 = 6;  // EEPROM word 6, bits 8-13

class I8255xPortWire : public PortWire<I8255xWire, I8255x> {
public:
    // `mii` false: the 80c24 serial interface, no management bus.
    I8255xPortWire(Clock& clock, NetPort& port, bool mii)
        : PortWire(&port), mii_(mii), bus_(mii ? std::make_unique<MiiBus>(clock, port) : std::make_unique<MiiBus>(clock, NicSpec{})) {}
    uint64_t send(const uint8_t* frame, size_t len, bool& carried) override { return port_send(frame, len, carried); }
    // A read that no PHY answers gives 0xffff, as on an idle management line that floats high. The
    // value is set again after a failure, so nothing the failed read left in v gets through.
    uint16_t phy_read(unsigned phy, unsigned reg) override {
        uint16_t v = 0xffff;
        if (!bus_->read(phy, reg, v)) v = 0xffff;
        return v;
    }
    void phy_write(unsigned phy, unsigned reg, uint16_t v) override { bus_->write(phy, reg, v); }
    void net_receive(const uint8_t* frame, size_t len, uint32_t flags) override {
        // Frames with flag bit 0 set stop here; in the flag word the --nic help describes, that is
        // a CRC error. Other flags travel on to the chip with the frame.
        if (chip_ && !(flags & 1)) chip_->receive(frame, len, flags);
    }
    // Runs from Board::reset, so at creation and at each later reset.
    void power_on() {
        bus_->power_on();
        if (!mii_) port_->set_link(true, 10, false);  // the serial interface is its own 10 Mb/s transceiver
    }

private:
    bool mii_;
    // Made in both cases, so the PHY calls need no null check; without MII it is built from an
    // empty NicSpec instead of the port.
    std::unique_ptr<MiiBus> bus_;
};
// Owns the wire and the chip built on it. Members are destroyed in reverse order, so the chip goes
// before the wire it refers to, and both go after the destructor's save.
class Board : public Device {
public:
    ~Board() override { save(); }
    void reset() override {
        save();
        wire->power_on();
    }
    std::unique_ptr<I8255xPortWire> wire;
    std::unique_ptr<I8255x> chip;
    // eeprom=FILE,rw: the file gets what the guest wrote, at each reset and
    // at the end of the run.
    std::string save_path;
    // Points at the port's own words, which outlive this board. Null unless rw was given, which
    // also turns save off.
    const std::vector<uint16_t>* rom = nullptr;
    // What the file is taken to hold; save compares against it and skips the write when nothing
    // changed.
    std::vector<uint16_t> saved;

private:
    void save() {
        if (save_path.empty() || rom == nullptr || *rom == saved) return;
        std::ofstream out(save_path, std::ios::binary | std::ios::trunc);
        for (uint16_t w : *rom) {
            // Low byte first, the order in which the image is loaded: word 0x1229 becomes bytes
            // 0x29, 0x12.
            const char b[2] = {static_cast<char>(w & 0xff), static_cast<char>(w >> 8)};
            out.write(b, 2);
        }
        // If the stream reports an error, saved keeps the old words, so the next reset or the
        // destructor tries again.
        if (out) saved = *rom;
    }
};

std::unique_ptr<Device> create_i8255x(DeviceContext& ctx, const DeviceSpec& args, NetPort& port, std::string& err) {
    const NicSpec& spec = port.spec();
    I8255x::Options o;
    uint64_t v;
    if (!args.get_number("product", 0x1229, v) || v > 0xffff) {
        err = "product must be a PCI device ID";
        return nullptr;
    }
    o.device = static_cast<uint16_t>(v);
    // The default that nic_pci_ids_args uses when rev= is absent.
    o.revision = 8;
    if (!nic_pci_ids_args(args, o.revision, o.subsys, err)) return nullptr;
    // The number is part of the key here, so args.get cannot find it and the keys are scanned. The
    // throwaway DeviceSpec lets get_number parse the tail: from scb-stuck@12, substr(10) leaves
    // 12. If the key is given twice, the later one wins.
    for (const auto& [k, val] : args.args) {
        if (k.rfind("scb-stuck@", 0) != 0) continue;
        DeviceSpec tmp;
        tmp.args.emplace_back("n", k.substr(10));
        if (!tmp.get_number("n", 0, o.scb_stuck) || o.scb_stuck == 0) {
            err = k + ": the command number after @ must be 1 or more";
            return nullptr;
        }
    }
    if (const std::string* kind = args.get("scb-stuck")) {
        // KIND@N: the Nth command of that kind; the command unit's is the
        // high nibble of the command byte, the receive unit's the low three bits.
        static constexpr struct {
            const char* name;
            uint8_t mask, value;
        } kKinds[] = {{"cu-start", 0xf0, 0x10}, {"cu-resume", 0xf0, 0x20}, {"cu-dump", 0xf0, 0x50},
                      {"ru-start", 0x07, 0x01}, {"ru-resume", 0x07, 0x02}, {"ru-abort", 0x07, 0x04}};
        const size_t at = kind->find('@');
        const std::string name = kind->substr(0, at);
        bool known = false;
        for (const auto& k : kKinds)
            if (name == k.name) {
                o.scb_stuck_mask = k.mask;
                o.scb_stuck_kind = k.value;
                known = true;
            }
        DeviceSpec tmp;
        // Guarded because npos + 1 wraps to 0 and would pass the whole string as the number. A
        // kind without @ is refused just below.
        if (at != std::string::npos) tmp.args.emplace_back("n", kind->substr(at + 1));
        uint64_t n = 0;
        if (!known || at == std::string::npos || !tmp.get_number("n", 0, n) || n == 0) {
            err = "scb-stuck=" + *kind +
                  ": want KIND@N, N 1 or more, KIND cu-start, cu-resume, cu-dump, ru-start, ru-resume or ru-abort";
            return nullptr;
        }
        // The scan above refuses 0, so a nonzero value here means scb-stuck@N was given too. Both
        // forms share this one counter.
        if (o.scb_stuck) {
            err = "scb-stuck@N and scb-stuck=KIND@N together";
            return nullptr;
        }
        o.scb_stuck = n;
    }
    const bool serial_key = args.get("serial") != nullptr;
    const bool rw = args.get("rw") != nullptr;

    std::vector<uint16_t> image;
    unsigned bits = 6;
    if (const std::string* path = args.get("eeprom")) {
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            err = "cannot read " + *path;
            return nullptr;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // bits is the width of a word address: 128 bytes are 64 words, hence 6 bits; 512 bytes are
        // 256 words, hence 8. With a file, its size decides and eeprom-bits is not looked at.
        if (bytes.size() == 128) bits = 6;
        else if (bytes.size() == 256) bits = 7;
        else if (bytes.size() == 512) bits = 8;
        else {
            err = *path + ": an EEPROM image is 128, 256 or 512 bytes, not " + std::to_string(bytes.size());
            return nullptr;
        }
        image.resize(bytes.size() / 2);
        for (size_t w = 0; w < image.size(); ++w) image[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
    } else {
        if (!args.get_number("eeprom-bits", 6, v) || v < 6 || v > 8) {
            err = "eeprom-bits must be 6, 7 or 8";
            return nullptr;
        }
        bits = static_cast<unsigned>(v);
        // The serial key, tested for presence alone, puts PHY type 6 in the built image, which the
        // test of word 6 below then finds.
        image = i8255x_default_eeprom(spec.mac.data(), 1u << bits, serial_key ? 6 : 0, 1);
    }
    if (rw && args.get("eeprom") == nullptr) {
        err = "rw needs eeprom=FILE";
        return nullptr;
    }
    std::vector<uint16_t>& rom = port.rom_words(0);
    // The port keeps these words across boards, so a later creation finds them filled and keeps
    // what the guest wrote. The image is copied in at first use or when the size differs; a file
    // of the same size does not replace words already held.
    if (rom.size() != image.size()) rom = image;
    // Read from the port's words and not from the image or the key, since guest writes may have
    // changed them. A word 0x4601 gives 0x46 & 0x3f = 6, the serial interface; 0x4701 gives 7, so
    // MII.
    const bool serial = ((rom[6] >> 8) & 0x3f) == kPhy80c24;

    auto b = std::make_unique<Board>();
    if (rw) {
        b->save_path = *args.get("eeprom");
        b->rom = &rom;
        // Set from the image, not from rom: if the port still holds words that differ from the
        // file, the first save writes them out.
        b->saved = image;
    }
    b->wire = std::make_unique<I8255xPortWire>(ctx.clock, port, !serial);
    b->chip = std::make_unique<I8255x>(ctx, o, rom, bits, *b->wire);
    // Chip and wire refer to each other; the chip takes the wire at construction, so the other
    // direction is filled in here. Until then net_receive drops frames.
    b->wire->set_chip(b->chip.get());
    if (!nic_plug_pci(ctx, port, *b->chip, *b->wire, err)) return nullptr;
    b->reset();
    return b;
}

const char* const kKeys[] = {"product", "rev", "subsys", "eeprom", "rw", "eeprom-bits", "serial", "scb-stuck@", "scb-stuck", nullptr};

}  // namespace

const NicModel& i8255x_nic_model() {
    static const NicModel m = {
        "i8255x",
        "i8255x (Intel i82557 ... i82551, PCI device 8 by default).\n"
        "Keys: product=N (PCI device ID, default 0x1229), rev=N\n"
        "(PCI revision, default 8: below 6 i82557/8, 6-11 i82559,\n"
        "12 and up i82550/1), subsys=N, eeprom=FILE (128, 256 or\n"
        "512 bytes; else one built from mac=), rw (guest writes go\n"
        "back to FILE), eeprom-bits=6|7|8, serial (the built EEPROM\n"
        "names the 80c24 serial interface; with any EEPROM, word 6\n"
        "PHY type 6 means that board: no MII), scb-stuck@N (the\n"
        "Nth SCB command is never taken), scb-stuck=KIND@N (the Nth\n"
        "command of KIND: cu-start, cu-resume, cu-dump, ru-start,\n"
        "ru-resume, ru-abort)",
        kKeys,
        create_i8255x,
    };
    return m;
}

}  // namespace emu
