/*
 * Turns the device and IDE controller specs of the command line into models attached to the board.
 * A factory checks its keys and numbers, builds the model, attaches it, and returns null or false
 * with a reason in `err` when something fails. DeviceRegistry::create() finds the factory by name
 * and gives the result to the board. create_ide() does the same from a table of chips and then
 * puts the disks still free on the controller's channels, so devices that ask for a disk by index
 * have to be created before it. HostBacking keeps track of which disks and NICs have been given
 * out.
 */
#include "board/registry.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/cats.h"
#include "board/cats_wiring.h"
#include "board/crypto_models.h"
#include "board/vga_board.h"
#include "core/ide_chips.h"
#include "dev/audio/sb.h"
#include "dev/audio/ess.h"
#include "dev/audio/wss.h"
#include "dev/chipset/isa_dma_tester.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/gameport.h"
#include "dev/i8254.h"
#include "dev/chipset/pci_models.h"
#include "dev/ide/ide_acard.h"
#include "dev/ide/ide_cmd.h"
#include "dev/ide/ide_cypress.h"
#include "dev/ide/ide_hpt.h"
#include "dev/ide/ide_m5229.h"
#include "dev/ide/ide_opti.h"
#include "dev/ide/ide_promise.h"
#include "dev/ide/ide_sii.h"
#include "dev/ide/ide_sis.h"
#include "dev/ide/ide_via.h"
#include "dev/ide/ide_w83c553.h"

namespace emu {

namespace {

std::unique_ptr<Device> create_isadma_test(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&,
                                           std::string& err) {
    // Unknown keys are refused before anything is built, so a misspelt key is reported instead of
    // being ignored in favour of a default.
    if (const std::string* k = spec.unknown_key({"port", "irq"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    uint64_t port, irq;
    // The value is compared only after get_number() has succeeded, and the bound makes the cast to
    // 16 bits below lossless.
    if (!spec.get_number("port", IsaDmaTester::kDefaultPort, port) || port > 0xfff8) {
        err = "port must be an ISA port below 0xfff8";
        return nullptr;
    }
    // On a PC, IRQ 2 is the input that cascades the second interrupt controller, so no card can
    // use it.
    if (!spec.get_number("irq", IsaDmaTester::kDefaultIrq, irq) || irq > 15 || irq == 2) {
        err = "irq must be 0-15 but 2";
        return nullptr;
    }
    auto dev = std::make_unique<IsaDmaTester>(ctx, static_cast<uint16_t>(port), static_cast<unsigned>(irq));
    // If the ports cannot be claimed, the model is destroyed on return and the board does not see
    // it.
    if (!dev->attach()) {
        err = "ports taken";
        return nullptr;
    }
    return dev;
}

// A device number on bus 0 for `key`; false with a reason.
bool pci_dev_key(const DeviceSpec& spec, const char* key, uint64_t def, unsigned& out, std::string& err) {
    uint64_t v;
    // The bound is checked before narrowing, and `out` is left unwritten on failure. Callers pass
    // their own default, for example 9 for the bridge's "dev".
    if (!spec.get_number(key, def, v) || v >= PciBus::kDevices) {
        err = std::string(key) + " must be a device number 0-31";
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

std::unique_ptr<Device> create_ppb(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"dev", "behind", "pin", "unnumbered", "loop"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    unsigned dev, behind;
    uint64_t pin;
    if (!pci_dev_key(spec, "dev", 9, dev, err) || !pci_dev_key(spec, "behind", 0, behind, err)) return nullptr;
    // These are the values of PCI's interrupt pin register: 0 for no interrupt, 1 to 4 for INTA to
    // INTD.
    if (!spec.get_number("pin", 1, pin) || pin > 4) {
        err = "pin must be 0-4";
        return nullptr;
    }
    // The key works as a flag: "unnumbered" and "unnumbered=1" turn it on, "unnumbered=0" or
    // leaving it out turn it off. Other values are refused here so that the test against "0" below
    // is enough.
    const std::string* un = spec.get("unnumbered");
    if (un && !un->empty() && *un != "0" && *un != "1") {
        err = "unnumbered takes no value, 0 or 1";
        return nullptr;
    }
    // Device 0 is a valid choice for "loop", so its absence needs a value outside 0-31.
    int loop_dev = -1;
    if (spec.get("loop") != nullptr) {
        unsigned n;
        if (!pci_dev_key(spec, "loop", 0, n, err)) return nullptr;
        // "behind" has already claimed that device number, possibly through its default of 0.
        if (n == behind) {
            err = "loop and behind name the same device";
            return nullptr;
        }
        loop_dev = static_cast<int>(n);
    }
    auto m = std::make_unique<PciBridgeModel>(static_cast<unsigned>(pin), un && *un != "0", loop_dev);
    if (!m->place(ctx.pci, dev, behind)) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return nullptr;
    }
    return m;
}

std::unique_ptr<Device> create_pcidma(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"dev"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    unsigned dev;
    if (!pci_dev_key(spec, "dev", 10, dev, err)) return nullptr;
    auto m = std::make_unique<PciDmaTester>(ctx.pci_dma);
    // The bus gets a bare pointer while ownership leaves through the return value, so whoever
    // receives the model has to keep it alive as long as the bus can reach it.
    if (!ctx.pci.add(dev, 0, m.get())) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return nullptr;
    }
    return m;
}

// A card lives on the Plug-and-Play bus, which resets it; this handle
// only marks it on the board's device list.
class IsaPnpCardHandle : public Device {
public:
    void reset() override {}
};

// Reads the whole description file and parses it before touching the bus, so a bad file leaves no
// card behind. Parser messages are prefixed with the path.
std::unique_ptr<Device> create_isapnp_card(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"file"})) {
        err = "unknown key '" + *k + "' (file=PATH)";
        return nullptr;
    }
    const std::string* path = spec.get("file");
    if (!path || path->empty()) {
        err = "needs file=PATH";
        return nullptr;
    }
    std::ifstream in(*path);
    if (!in) {
        err = "cannot read " + *path;
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    IsaPnp::CardInfo info;
    std::string why;
    if (!parse_isapnp_card(text.str(), info, why)) {
        err = *path + ": " + why;
        return nullptr;
    }
    ctx.isapnp.add_card(info);
    // The card itself is already on the bus. A handle is still returned because
    // DeviceRegistry::create() takes null for a failure.
    return std::make_unique<IsaPnpCardHandle>();
}

// A Windows Sound System card on the Plug-and-Play bus.
std::unique_ptr<Device> create_wss(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"codec", "id", "irq", "dma", "dma2", "out", "in", "mixer-log",
                                                 "calib-us", "lost-irq@block"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    WssCard::Options o;
    if (const std::string* c = spec.get("codec")) {
        if (!Ad1848::chip_by_name(*c, o.codec.chip)) {
            err = "codec=" + *c + ": one of " + Ad1848::chip_names();
            return nullptr;
        }
    }
    if (const std::string* id = spec.get("id")) o.id = *id;
    uint64_t irq, dma, dma2, calib, lost;
    // 64 is the default for "dma2" and stands for no second channel, since it lies outside the
    // channel numbers 0-7. The range tests come last in the chain, when each number they read has
    // been set.
    if (!spec.get_number("irq", 5, irq) || !spec.get_number("dma", 1, dma) || !spec.get_number("dma2", 64, dma2) ||
        !spec.get_number("calib-us", o.codec.calib_us, calib) || !spec.get_number("lost-irq@block", 0, lost) ||
        lost > 0xffffffffu || irq > 15 || dma > 7 || calib > 10'000'000) {
        err = "irq, dma, dma2, calib-us (at most 10000000) and lost-irq@block take numbers";
        return nullptr;
    }
    o.irq = static_cast<unsigned>(irq);
    o.dma = static_cast<unsigned>(dma);
    // Without the key, 64 becomes -1; "dma2=3" stays 3.
    o.dma2 = dma2 == 64 ? -1 : static_cast<int>(dma2);
    o.codec.calib_us = calib;
    o.codec.lost_irq_block = static_cast<unsigned>(lost);
    if (const std::string* f = spec.get("out")) o.codec.out_path = *f;
    if (const std::string* f = spec.get("in")) o.codec.in_path = *f;
    if (const std::string* f = spec.get("mixer-log")) o.codec.mixer_log = *f;
    auto card = WssCard::create(ctx, o, err);
    // create() reports its own failure through `err`, so a null card just passes through to the
    // caller.
    if (card) card->reset();
    return card;
}

// A SoundBlaster card on the Plug-and-Play bus.
std::unique_ptr<Device> create_sb(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"model", "id", "irq", "dma", "dma16", "opl", "out", "in",
                                                 "mixer-log", "lost-irq@block", "bad-81", "opl-log"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    SbCard::Options o;
    if (const std::string* m = spec.get("model")) {
        if (!SbCard::model_by_name(*m, o.model)) {
            err = "model=" + *m + ": one of 1|2.0|2.x|pro|jazz16|16";
            return nullptr;
        }
    }
    // Worked out after "model" has been parsed because the default of "dma16" depends on it: 5 for
    // model 16, and 64, meaning none, for the others.
    const bool is16 = o.model == SbCard::Model::kSb16;
    if (const std::string* id = spec.get("id")) o.id = *id;
    uint64_t irq, dma, dma16, lost;
    if (!spec.get_number("irq", 5, irq) || !spec.get_number("dma", 1, dma) ||
        !spec.get_number("dma16", is16 ? 5 : 64, dma16) || !spec.get_number("lost-irq@block", 0, lost) ||
        lost > 0xffffffffu || irq > 15 || dma > 7 || (dma16 > 7 && dma16 != 64)) {
        err = "irq, dma, dma16 and lost-irq@block take numbers";
        return nullptr;
    }
    o.irq = static_cast<unsigned>(irq);
    o.dma = static_cast<unsigned>(dma);
    o.dma16 = dma16 == 64 ? -1 : static_cast<int>(dma16);
    o.lost_irq_block = static_cast<unsigned>(lost);
    // The model sets the default FM chip, OPL2 for model 1 and OPL3 for the rest. An explicit
    // "opl" then replaces it, with 0 for none.
    o.opl = o.model == SbCard::Model::kSb1 ? 2 : 3;
    if (const std::string* f = spec.get("opl")) {
        if (*f == "opl2") o.opl = 2;
        else if (*f == "opl3") o.opl = 3;
        else if (*f == "none") o.opl = 0;
        else {
            err = "opl=" + *f + ": opl2, opl3 or none";
            return nullptr;
        }
    }
    // Presence alone switches this on; the value is not looked at.
    o.bad81 = spec.get("bad-81") != nullptr;
    if (const std::string* f = spec.get("out")) o.out_path = *f;
    if (const std::string* f = spec.get("in")) o.in_path = *f;
    if (const std::string* f = spec.get("mixer-log")) o.mixer_log = *f;
    if (const std::string* f = spec.get("opl-log")) o.opl_log = *f;  // the FM chip's register writes
    auto card = SbCard::create(ctx, o, err);
    if (card) card->reset();
    return card;
}

// An ESS AudioDrive card on the Plug-and-Play bus.
std::unique_ptr<Device> create_ess(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"chip", "id", "irq", "dma", "dma2", "version", "out", "in",
                                                 "mixer-log", "lost-irq@block", "opl", "opl-log"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    EssCard::Options o;
    if (const std::string* c = spec.get("chip")) {
        if (!EssChip::chip_by_name(*c, o.chip.chip)) {
            err = "chip=" + *c + ": one of 688|1688|1788|1868|1869|1878|1879|888|1887|1888";
            return nullptr;
        }
    }
    if (const std::string* id = spec.get("id")) o.id = *id;
    // Needs the chip chosen above, since it decides whether a missing "dma2" means channel 0 or
    // none.
    const bool two = EssChip::has_audio2(o.chip.chip);
    // irq is preset because "irq=none" skips get_number(), yet the range test below still reads
    // it. dma2 needs no preset: with "dma2=none" nothing reads it.
    uint64_t irq = 5, dma, dma2, lost, version;
    const std::string* irqs = spec.get("irq");
    const std::string* dma2s = spec.get("dma2");
    // 0x100 is one past the largest byte and marks an absent "version". Values 0 to 0xff are
    // passed on, and 0x100 becomes -1 below.
    if ((!(irqs && *irqs == "none") && !spec.get_number("irq", 5, irq)) || !spec.get_number("dma", 1, dma) ||
        (!(dma2s && *dma2s == "none") && !spec.get_number("dma2", 0, dma2)) ||
        !spec.get_number("lost-irq@block", 0, lost) || !spec.get_number("version", 0x100, version) ||
        lost > 0xffffffffu || irq > 15 || dma > 7 || version > 0x100) {
        err = "irq, dma, dma2, version and lost-irq@block take numbers (irq and dma2 also none)";
        return nullptr;
    }
    o.irq = irqs && *irqs == "none" ? -1 : static_cast<int>(irq);
    o.dma = static_cast<unsigned>(dma);
    // With no "dma2" key, a chip that has the second audio channel gets DMA 0 and the others get
    // -1. A number given explicitly is used for either kind, and "none" gives -1.
    o.dma2 = (dma2s && *dma2s == "none") || (!dma2s && !two) ? -1 : static_cast<int>(dma2);
    o.chip.version = version == 0x100 ? -1 : static_cast<int>(version);
    o.chip.lost_irq_block = static_cast<unsigned>(lost);
    if (const std::string* f = spec.get("out")) o.chip.out_path = *f;
    if (const std::string* f = spec.get("in")) o.chip.in_path = *f;
    if (const std::string* f = spec.get("mixer-log")) o.chip.mixer_log = *f;
    if (const std::string* f = spec.get("opl-log")) o.chip.opl_log = *f;
    if (const std::string* f = spec.get("opl")) {
        if (*f == "opl2") o.chip.opl = 2;
        else if (*f == "opl3") o.chip.opl = 3;
        else if (*f == "none") o.chip.opl = 0;
        else {
            err = "opl=" + *f + ": opl2, opl3 or none";
            return nullptr;
        }
    }
    auto card = EssCard::create(ctx, o, err);
    if (card) card->reset();
    return card;
}

std::unique_ptr<Device> create_gameport_model(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&,
                                              std::string& err) {
    // Only adapts create_gameport() to the factory signature of the table; the host's disks and
    // NICs are not used.
    return create_gameport(ctx, spec, err);
}

// The speaker recorder of --speaker, on the board's own timer.
std::unique_ptr<Device> create_speaker_recorder(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&,
                                                std::string& err) {
    if (const std::string* k = spec.unknown_key({"log", "wav"})) {
        err = "unknown key '" + *k + "' (log=FILE[,wav=FILE])";
        return nullptr;
    }
    // The recorder listens to the board's existing timer instead of making one. A null here, from
    // the lookup or because the object at that port is of another type, ends in the "no interval
    // timer" message.
    auto* pit = dynamic_cast<I8254*>(ctx.isa_io.find(I8254::kBase));
    const std::string* log = spec.get("log");
    if (!pit || !log || log->empty()) {
        err = pit ? "needs log=FILE" : "no interval timer on the board";
        return nullptr;
    }
    SpeakerConfig cfg{*log, spec.get("wav") ? *spec.get("wav") : ""};
    try {
        // The constructor reports failure by throwing, while factories report through `err`, so
        // the exception is turned into a reason here.
        return std::make_unique<SpeakerRecorder>(*pit, ctx.clock, cfg);
    } catch (const std::runtime_error& e) {
        err = e.what();
        return nullptr;
    }
}

// Device models of the board, by name.  Drivers' models are added here as
// they are written.
constexpr DeviceModel kBuiltin[] = {
    {"isadma-test", "isadma-test: an ISA DMA test card (emu/dev/chipset/isa_dma_tester.h); keys port, irq", create_isadma_test},
    {"ppb", "ppb: a PCI-PCI bridge with one function behind it; keys dev=N,\nbehind=N, pin=0-4, unnumbered, loop=N", create_ppb},
    {"pcidma", "pcidma: a PCI bus-master test function copying through the host\nbridge; keys dev=N", create_pcidma},
    {"isapnp-card", "isapnp-card: an ISA Plug-and-Play card from a description file;\nkeys file=PATH", create_isapnp_card},
    {"wss",
     "wss: a Windows Sound System card (emu/dev/audio/wss.h); keys\n"
     "codec=ad1848j|ad1848k|cs4248|cs4231|cs4231a|cs4232|cs4232c|cs4236b|cs4237b|ad1845,\n"
     "id=CSC0000|AZT0001, irq=N, dma=N, dma2=N, out=FILE.wav, in=FILE.wav,\n"
     "mixer-log=FILE, calib-us=N, lost-irq@block=N",
     create_wss},
    {"sb",
     "sb: a SoundBlaster card (emu/dev/audio/sb.h); keys model=1|2.0|2.x|pro|jazz16|16,\n"
     "id=CTL0031, irq=N, dma=N, dma16=N, opl=opl2|opl3|none, out=FILE.wav,\n"
     "in=FILE.wav, mixer-log=FILE, lost-irq@block=N, bad-81, opl-log=FILE",
     create_sb},
    {"ess",
     "ess: an ESS AudioDrive card (emu/dev/audio/ess.h); keys\n"
     "chip=688|1688|1788|1868|1869|1878|1879|888|1887|1888, id=ESS1868|ESS1869|ESS1878|ESS1879,\n"
     "irq=N|none, dma=N, dma2=N|none, version=N, opl=opl2|opl3|none, out=FILE.wav,\n"
     "in=FILE.wav, mixer-log=FILE, opl-log=FILE, lost-irq@block=N",
     create_ess},
    {"speaker", "speaker: the PC speaker's recorder (what --speaker adds); keys\nlog=FILE, wav=FILE",
     create_speaker_recorder},
    {"gameport",
     "gameport: an ISA Plug-and-Play game port at 0x200; keys id=PNPID,\n"
     "x0=US y0=US x1=US y1=US (axis times, none unplugged),\n"
     "buttons=MASK (pressed), script=FILE (\"US KEY=VALUE...\" lines)",
     create_gameport_model},
    {"vga",
     "vga: a VGA text display adapter; keys dev=N (default 8),\n"
     "vendor=N device=N rev=N, class0, mono, bar64, io=off,\n"
     "probe=mem|atc, banner=TEXT",
     create_vga},
};

// A --disk image as an ATA drive's sectors.
class StoreBacking : public BlockBacking {
public:
    // Holds a reference, not a copy, so the store has to outlive the drive that uses this backing.
    explicit StoreBacking(BlockStore& s) : s_(s) {}
    uint64_t size() const override { return s_.size(); }
    // The drive's interface knows just success or failure, so every status other than Ok becomes
    // false, here and in write() and resize().
    bool read(uint64_t off, void* buf, size_t n) override { return s_.read(off, buf, n) == BlockStore::Status::Ok; }
    bool write(uint64_t off, const void* buf, size_t n) override {
        return s_.write(off, buf, n) == BlockStore::Status::Ok;
    }
    void write_command_taken(uint64_t lba, uint32_t sectors) override { s_.count_write_command(lba, sectors); }
    bool resize(uint64_t bytes) override { return s_.resize(bytes) == BlockStore::Status::Ok; }

private:
    BlockStore& s_;
};

// The Cypress chip's functions; the bus resets them.
class IdeModel : public Device {
public:
    void reset() override {}
    // Kept by this device so that the chip lives as long as the board holds the IdeModel.
    std::unique_ptr<IdeCypress> cypress;
};

bool create_m5229(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    // "dev" is listed although it is not read here: create_ide() has already parsed it and passes
    // the number in, but the key check would refuse it if it were missing from the list.
    if (!ide_known_keys(spec, {"rev", "cable", "cable0", "cable1", "progif", "dev"}, err)) return false;
    IdeM5229::Options o;
    // Each option is passed as its own default, so a missing key keeps the value the Options
    // structure starts with.
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    if (!ide_cable_keys(spec, o.cable40, err)) return false;
    return ide_take_function(ctx, dev, std::make_unique<IdeM5229>(ctx, o), out, err);
}

bool create_cypress(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"progif", "dev"}, err)) return false;
    uint8_t progif;
    if (!ide_byte_key(spec, "progif", 0x80, progif, err)) return false;
    auto model = std::make_unique<IdeModel>();
    model->cypress = std::make_unique<IdeCypress>(ctx, progif);
    if (!model->cypress->place(ctx.pci, dev)) return ide_dev_taken(dev, err);
    out.add_function(model->cypress->ide(1));
    out.add_function(model->cypress->ide(2));
    // Moving the unique_ptr does not move the chip, so what was handed to add_function() above
    // stays valid after the ownership changes.
    out.owner = std::move(model);
    return true;
}

bool create_opti(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"rev", "progif", "secondary", "speed", "dev"}, err)) return false;
    IdeOpti::Options o;
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "progif", o.progif, o.progif, err))
        return false;
    // One message covers both an unreadable number and a number above 1, replacing whatever
    // ide_byte_key() wrote.
    if (!ide_byte_key(spec, "speed", 0, o.speed, err) || o.speed > 1) {
        err = "speed must be 0 or 1";
        return false;
    }
    // The key is positive and the option negative, hence the two inversions: "secondary=off" makes
    // `second` false and second_disabled true. Without the key the default survives both.
    bool second = !o.second_disabled;
    if (!ide_on_off_key(spec, "secondary", second, err)) return false;
    o.second_disabled = !second;
    return ide_take_function(ctx, dev, std::make_unique<IdeOpti>(ctx, o), out, err);
}

}  // namespace

const std::vector<IdeChipModel>& ide_chip_models() {
    // Built on the first call and then shared. The vector is not changed afterwards, so
    // create_ide() can keep a pointer to one of its entries.
    static const std::vector<IdeChipModel> models = {
        {"m5229",
         "m5229 (default; the ALi M5229 at PCI device 16 function 0; keys rev=N (default 0xc4),\n"
         "cable=40|80 (both channels; cable0, cable1 for one), progif=N (default 0x8a), dev=N)",
         create_m5229},
        {"cypress", "cypress (the CY82C693's functions 1 and 2 at device 16; keys progif=N (default 0x80), dev=N)",
         create_cypress},
        {"opti",
         "opti (the OPTi 82C621 at device 16; keys rev=N (default 0x30), progif=N (default 0x80),\n"
         "secondary=off, speed=0|1, dev=N)",
         create_opti},
        // Further chips: one line each, below.
        {"via",
         "via (a VIA IDE function at function 1 beside its ISA bridge; keys product=N (default 0x0571),\n"
         "rev=N, bridge=N|none (the bridge's product, default 0x3177), bridge-rev=N, progif=N,\n"
         "enable=0-3 (bit 1 channel 0, bit 0 channel 1), raid, dev=N)",
         create_via_pata},
        {"amd", "amd (an AMD IDE function; keys product=N (default 0x7441), rev, progif, enable, raid, dev)",
         create_amd_pata},
        {"nvidia", "nvidia (an NVIDIA IDE function; keys product=N (default 0x0065), rev, progif, enable, raid, dev)",
         create_nvidia_pata},
        {"via-sata",
         "via-sata (a VIA SATA function, one drive a port; keys product=N (default 0x3149), rev=N,\n"
         "progif=N, speed=1|2|3, link-ms=N (default 2), stuck=0|1|both, phy=io|mem, dev=N)",
         create_via_sata},
        {"nvidia-sata", "nvidia-sata (an NVIDIA SATA function; keys product=N (default 0x0054) and those of via-sata)",
         create_nvidia_sata},
        {"vt6421",
         "vt6421 (VIA VT6421: SATA ports 0 and 1, parallel channel 2; keys rev=N, speed, link-ms, stuck,\n"
         "dev=N)",
         create_vt6421},
        {"cmd",
         "cmd (CMD PCI0640/064x or Silicon Image 0680 at device 16; keys product=N (default 0x0649), rev=N,\n"
         "progif=N, cable=40|80 (cable0, cable1), secondary=on|off, clock=slow|switch|fast (0680), dev=N)",
         create_cmd},
        {"hpt",
         "hpt (HighPoint at device 16; keys product=N (default 0x0004), rev=N (default 3; 1 and 2 are one\n"
         "channel per function), progif=N (default 0x80), cable=40|80 (cable0, cable1), secondary=on|off, dev=N)",
         create_hpt},
        {"acard",
         "acard (Acard ATP8x0 at device 16; keys product=N (default 0x0006), rev=N, progif=N (default 0x8a),\n"
         "cable=40|80 (cable0, cable1), dev=N)",
         create_acard},
        {"sis",
         "sis (SiS 5513 at device 16, the host bridge at 17, the 0x0008 south bridge at 18; keys rev=N,\n"
         "progif=N, cable=40|80 (cable0, cable1), secondary=on|off, id5518=on, base70=on, bridge=PRODUCT,\n"
         "bridge-rev=N, south=REV, south-shows=PRODUCT, dev=N)",
         create_sis},
        {"sl82c105",
         "sl82c105 (the 82C105 at device 16, a Winbond bridge at 17; keys vendor=symphony|winbond, rev=N,\n"
         "progif=N, secondary=on|off, bridge=REV, dev=N)",
         create_sl82c105},
        {"promise", "promise (a Promise Ultra chip at device 16; keys product=N (default 0x4d38), rev=N, cable=40|80\n(cable0, cable1), raid=on, secondary=off, bmbar=off, dev=N)", create_promise},
        {"pdcsata", "pdcsata (a Promise SATA chip at device 16; keys product=N (default 0x3318), pata=0-3, bmbar=off, dev=N)", create_pdcsata},
        {"sii3112", "sii3112 (the SATALink 3112 at device 16; keys product=N, rev=N, ba5=off, cls=N, cache0..3=N, speed=1-3, stuck=on, dev=N)", create_sii3112},
        {"sii3114", "sii3114 (the SATALink 3114 at device 16; keys rev=N, m66=on, cls=N, cache0..3=N, dev=N)", create_sii3114},
        {"i31244", "i31244 (the Intel 31244 at device 16; keys mode=dpa|ide (default dpa), cls=N, ssc=on, dev=N)", create_i31244},
    };
    return models;
}

// Indents every line of `text` to the help column. The last line needs no newline: nl is then the
// text's size, start moves one past it, and the loop ends. Because the test is <=, an empty text
// still gives one blank line, and so does a newline at the end of the text.
void append_help_lines(std::string& out, const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out += "                        " + text.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
}

std::string board_device_options_help() {
    std::string t;
    // Walks the built-in table and not a DeviceRegistry, so models entered through
    // DeviceRegistry::add() do not show up in this text.
    for (const DeviceModel& m : kBuiltin) append_help_lines(t, m.help);
    return t;
}

const char* ide_options_help() {
    // The returned pointer stays valid for the rest of the program because the string is static
    // and not changed after it is built.
    static const std::string text = [] {
        std::string t = "  --ide CHIP[,KEY=VALUE...]\n                        the IDE controller, or none:\n";
        for (const IdeChipModel& m : ide_chip_models()) {
            append_help_lines(t, m.help);
        }
        return t;
    }();
    return text.c_str();
}

// Builds the chip, claims the legacy ports, then hands out the remaining disks. "none" succeeds at
// once and leaves those disks unattached. A failure in the later steps does not undo the earlier
// ones: the controller stays with the board, and disks already placed stay marked as attached.
bool create_ide(CatsBoard& board, const DeviceSpec& spec, HostBacking& host, std::string& err) {
    if (spec.name == "none") return true;
    DeviceContext& ctx = board.context();
    auto fail = [&](const std::string& why) {
        // `why` may be `err` itself, as in fail(err). That works because the whole right side is
        // built as a new string before the assignment.
        err = "--ide " + spec.name + ": " + why;
        return false;
    };
    const IdeChipModel* chip = nullptr;
    std::string names;
    // The loop does not stop at a match, so that `names` lists every chip when the name turns out
    // to be unknown.
    for (const IdeChipModel& m : ide_chip_models()) {
        if (spec.name == m.name) chip = &m;
        names += std::string(names.empty() ? "" : ", ") + m.name;
    }
    if (!chip) return fail("unknown controller (" + names + " or none)");
    unsigned dev;
    if (!pci_dev_key(spec, "dev", kPciIdeDev, dev, err)) return fail(err);
    IdeChipBuild build;
    // The result is kept and tested after the owner has gone to the board. Returning at once would
    // destroy a model that the PCI bus may already point to.
    const bool made = chip->create(ctx, spec, dev, build, err);
    // Whatever reached the bus, the board owns from here on.
    if (build.owner) board.add_device(std::move(build.owner));
    if (!made) return fail(err);
    for (PciIdeFunction* fn : build.legacy)
        if (!fn->attach_legacy()) return fail("legacy IDE ports are taken");
    // The disks nothing else took, each at its place on the cables.
    std::vector<std::array<bool, 2>> used(build.ports.size());
    // k counts all disks, including those another device has taken, so a disk's default place does
    // not shift: if disk 0 is gone, disk 1 is still drive 1 of channel 0.
    for (size_t k = 0; k < host.disks.size(); ++k) {
        BlockStore& d = *host.disks[k];
        if (d.attached()) continue;
        // By default disks 0 to 3 land on channel/drive 0/0, 0/1, 1/0 and 1/1. An explicit channel
        // or drive replaces its half of the pair, so disk 6 with channel 2 becomes drive 0 there.
        const unsigned ch = d.spec().channel.value_or(static_cast<unsigned>(k / 2) & 1);
        const unsigned unit = d.spec().drive.value_or(static_cast<unsigned>(k % 2));
        // Such a disk is left unattached without an error. The test comes before the range check,
        // which would otherwise judge a channel nobody asked for.
        if (k >= 4 && !d.spec().channel) continue;  // two cables of two drives
        // A controller with one channel refuses disk 2 here, since its default channel is 1.
        if (ch >= build.ports.size())
            return fail("disk " + std::to_string(k) + " (" + d.spec().path + "): no channel " + std::to_string(ch));
        // Explicit places can collide with default ones: with disk 0 put on drive 1 of channel 0,
        // disk 1 finds its default place occupied.
        if (used[ch][unit])
            return fail("disk " + std::to_string(k) + " (" + d.spec().path + "): channel " + std::to_string(ch) +
                        " drive " + std::to_string(unit) + " is taken");
        used[ch][unit] = true;
        std::string why;
        // Marks the disk as attached, after the checks of its place, so a disk refused for its
        // place is not marked. The returned pointer is the same store as `d` and is only tested.
        if (!host.take_disk(k, why)) return fail(why);
        // The new backing refers to a store owned by host.disks, so `host` has to keep its disks
        // for as long as the drive is in use.
        build.ports[ch].add(unit, std::make_unique<StoreBacking>(d), d.spec());
    }
    return true;
}

namespace {
// A medium with a size but no contents: reads give zeros, and writes are accepted and dropped. It
// lets a drive be constructed for its IDENTIFY data without opening the image.
class ZeroBacking : public BlockBacking {
public:
    explicit ZeroBacking(uint64_t bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_; }
    bool read(uint64_t, void* buf, size_t n) override {
        std::memset(buf, 0, n);
        return true;
    }
    bool write(uint64_t, const void*, size_t) override { return true; }

private:
    uint64_t bytes_;
};
}  // namespace

// Builds a throwaway drive from the spec and prints the 256 words it identifies itself with; no
// board or controller is involved. The capacity comes from the caller because the image is not
// opened here.
bool ide_identify_text(const DiskSpec& spec, uint64_t capacity, std::string& out, std::string& err) {
    if (capacity == 0) {
        err = spec.path + ": empty image";
        return false;
    }
    // The clock and the backing are declared before the drives that refer to them, so they are
    // destroyed after them.
    Clock clock;
    ZeroBacking disk(capacity);
    uint16_t w[256];
    if (spec.type == DiskSpec::Type::Ata) {
        AtaDrive drive(clock, disk, spec.ata, spec.drive.value_or(0));
        drive.identify(w);
    } else {
        // The identification does not depend on the medium: a tape is not read.
        ZeroBacking none(spec.type == DiskSpec::Type::Tape ? 0 : capacity);
        AtapiDrive drive(clock, none, spec.atapi_config());
        drive.identify(w);
    }
    out.clear();
    // Four hex digits, a separator and the terminator need six bytes.
    char buf[8];
    for (unsigned i = 0; i < 256; ++i) {
        // Eight words a line make 32 lines. Word 7 ends the first line, and word 255 also gives 7
        // modulo 8, so the text ends with a newline.
        std::snprintf(buf, sizeof buf, "%04x%c", w[i], i % 8 == 7 ? '\n' : ' ');
        out += buf;
    }
    return true;
}

// Gives each disk out at most once. The store stays owned by `disks`, so the caller gets a
// borrowed pointer. Indexes start at 0: with two disks, asking for 2 yields "no disk 2 (2 given
// with --disk)".
BlockStore* HostBacking::take_disk(uint64_t index, std::string& err) {
    if (index >= disks.size()) {
        err = "no disk " + std::to_string(index) + " (" + std::to_string(disks.size()) + " given with --disk)";
        return nullptr;
    }
    BlockStore* d = disks[index].get();
    if (d->attached()) {
        err = "disk " + std::to_string(index) + " (" + d->spec().path + ") is already attached";
        return nullptr;
    }
    // Nothing here clears the mark again, so a device that fails after this call keeps its disk
    // out of reach of later takers, and create_ide() passes over it.
    d->set_attached();
    return d;
}

NetPort* HostBacking::take_nic(uint64_t index, std::string& err) {
    if (index >= nics.size()) {
        err = "no NIC " + std::to_string(index) + " (" + std::to_string(nics.size()) + " given with --nic)";
        return nullptr;
    }
    // The marks are sized on use. Resizing keeps those already set and adds unset ones for NICs
    // without an entry, so repeated calls do no harm.
    nics_taken.resize(nics.size());
    if (nics_taken[index]) {
        err = "NIC " + std::to_string(index) + " is already taken";
        return nullptr;
    }
    nics_taken[index] = true;
    return nics[index].get();
}

DeviceRegistry DeviceRegistry::builtin() {
    DeviceRegistry r;
    // add() ignores a name it already holds, so the first entry of a name wins; its result is not
    // looked at here.
    for (const DeviceModel& m : kBuiltin)
        if (m.name) r.add(m);
    // The PCI crypto accelerators (board/crypto_models.cpp).
    r.add(kHifnModel);
    r.add(kUbsecModel);
    return r;
}

bool DeviceRegistry::add(const DeviceModel& model) {
    // The null test on the name has to come before find(), which takes a std::string, and building
    // one from a null pointer is undefined. A duplicate name is refused so that find() has one
    // answer.
    if (!model.name || !model.create || find(model.name)) return false;
    models_.push_back(model);
    return true;
}

// The pointer leads into models_, so a later add() can invalidate it when the vector grows.
const DeviceModel* DeviceRegistry::find(const std::string& name) const {
    for (const DeviceModel& m : models_)
        if (name == m.name) return &m;
    return nullptr;
}

// The factory writes its reason to `why`, and the device's name is put in front here, giving for
// example "device 'ppb': pin must be 0-4". Factories therefore need not name themselves.
bool DeviceRegistry::create(CatsBoard& board, const DeviceSpec& spec, HostBacking& host, std::string& err) const {
    const DeviceModel* m = find(spec.name);
    if (!m) {
        err = "unknown device '" + spec.name + "'";
        if (models_.empty()) err += " (this board has no device models to add yet)";
        return false;
    }
    std::string why;
    std::unique_ptr<Device> dev = m->create(board.context(), spec, host, why);
    if (!dev) {
        err = "device '" + spec.name + "': " + why;
        return false;
    }
    // From here on the board owns the model, which keeps the bare pointers given to the buses
    // during creation valid.
    board.add_device(std::move(dev));
    return true;
}

}  // namespace emu
