// --scsi iha[,product=N][,eeprom=FILE][,vcd=FILE]: the Initio INIC-940/950
// over its bus.  The EEPROM image is the 93C46's words, little-endian (64
// or 128 bytes; tools/iha-eeprom.py makes them); without one the part holds
// the default settings.  vcd=FILE dumps the EEPROM pins.
#include <fstream>
#include <iterator>

#include "board/scsi_registry.h"
#include "dev/scsi/iha.h"

namespace emu {

namespace {

// On failure err is set and words is left as it was, since the size check comes before the first
// write.
bool read_image(const std::string& path, std::vector<uint16_t>& words, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "eeprom=" + path + ": cannot be read";
        return false;
    }
    const std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() != 64 && b.size() != 128) {
        err = "eeprom=" + path + ": " + std::to_string(b.size()) + " bytes; a 93C46 image is 64 or 128";
        return false;
    }
    // A 64-byte image fills words 0 to 31 only; the rest keep 0xffff.
    words.assign(64, 0xffff);
    // Low byte first: bytes 34 12 become 0x1234. The uint8_t casts stop a signed char of 0x80 or
    // above from sign-extending over the high byte.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        words[i / 2] = uint16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8);
    return true;
}

}  // namespace

// A const array at namespace scope has internal linkage unless declared extern first, so this line
// lets other source files link to it.
extern const char* const kIhaKeys[];
const char* const kIhaKeys[] = {"product", "eeprom", "vcd", nullptr};

std::unique_ptr<Device> create_iha_scsi(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild b, std::string& err) {
    Iha::Options o;
    if (const std::string* p = spec.args.get("product")) {
        uint64_t n = 0;
        // A value that fails to parse becomes 0, which matches neither chip and so ends in the
        // error below.
        if (!spec.args.get_number("product", 0, n)) n = 0;
        if (n == 940 || n == 0x9400) o.product = 0x9400;
        else if (n == 950 || n == 0x9500) o.product = 0x9500;
        else {
            err = "product=" + *p + ": 0x9400 (INIC-940) or 0x9500 (INIC-950)";
            return nullptr;
        }
    }
    if (const std::string* p = spec.args.get("eeprom"))
        if (!read_image(*p, o.eeprom, err)) return nullptr;
    if (const std::string* p = spec.args.get("vcd")) {
        o.vcd = VcdWriter::open(*p, err);
        if (!o.vcd) return nullptr;
    }
    // Built before own() moves b.bus away, because the constructor argument dereferences it.
    auto dev = std::make_unique<Iha>(ctx.clock, ctx.pci_dma, *b.bus, std::move(o));
    dev->own(std::move(b.bus), std::move(b.media));
    if (spec.dev) {
        // An explicit device number is tried alone, with no fallback to another slot.
        if (!ctx.pci.add(*spec.dev, 0, dev.get())) {
            err = "PCI device " + std::to_string(*spec.dev) + " is taken";
            return nullptr;
        }
    } else {
        bool placed = false;
        // The search takes the first slot from 8 up that accepts the device; lower numbers are
        // reached only through spec.dev.
        for (unsigned d = 8; d < PciBus::kDevices && !placed; ++d) placed = ctx.pci.add(d, 0, dev.get());
        if (!placed) {
            err = "no free PCI device";
            return nullptr;
        }
    }
    return dev;
}

}  // namespace emu
