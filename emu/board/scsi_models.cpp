/*
 * Turns --scsi options into adapters on the board. parse_scsi_spec sorts one option's keys into
 * the common ones and the model's own, and check_scsi_disks holds the disks against the parsed
 * buses. create_scsis then looks up each spec's model and hands it to create_scsi, which has
 * build_scsi_bus make the bus, targets and media before the model's create function takes them
 * over. The kModels table ties names to help, keys and create functions, and the parser, the
 * lookup and the help text all read it through scsi_models.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "board/cats.h"
#include "board/registry.h"
#include "board/scsi_registry.h"
#include "dev/scsi/advansys.h"

namespace emu {

namespace {

// Each adapter model's create function and keys live in the model's own file.
// ahc
}  // namespace
// Declared in emu, outside the unnamed namespace: inside it these names would have internal
// linkage and would not refer to the definitions in the model's own source. The explicit extern
// matters for the arrays, since a const object at namespace scope is otherwise local to its
// source.
extern const char kAhcHelp[];
extern const char* const kAhcKeys[];
std::unique_ptr<Device> create_ahc(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err);
namespace {

// adv
// The AdvanSys narrow adapters: product=N (0x1100, 0x1200, 0x1300), rev=N,
// chipver=N, lram=small|large, eeprom=FILE[,rw].
// silent=N or silent-lba=L, with silent-count=K (default 1): commands N..
// (or K READs/WRITEs starting at L) are taken but never answered;
// bad-signature: the signature byte reads 0; bad-lram=ADDR: that LRAM word
// reads 0.
const char* const kAdvKeys[] = {"product",    "rev",          "chipver",       "lram",     "eeprom", "rw", "silent",
                                "silent-lba", "silent-count", "bad-signature", "bad-lram", nullptr};
// Checks the keys in turn into o and gives up at the first bad one, before any device exists. The
// second argument of get_number is the value for an absent key, so a bare "adv" becomes product
// 0x1300, rev 3, chipver 10. Unknown keys need no check here, because parse_scsi_spec has already
// refused them.
std::unique_ptr<Device> create_adv(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild b, std::string& err) {
    AdvChip::Options o;
    uint64_t v;
    const DeviceSpec& a = spec.args;
    if (!a.get_number("product", 0x1300, v) || (v != 0x1100 && v != 0x1200 && v != 0x1300)) {
        err = "product must be 0x1100, 0x1200 or 0x1300";
        return nullptr;
    }
    o.product = static_cast<uint16_t>(v);
    // The defaults for rev and chipver hang on the product, so product has to be read first:
    // 0x1200 without further keys gives rev 1 and chipver 9.
    if (!a.get_number("rev", o.product == 0x1300 ? 3 : 1, v) || v > 0xff) {
        err = "rev must be 0-255";
        return nullptr;
    }
    o.revision = static_cast<uint8_t>(v);
    if (!a.get_number("chipver", o.product == 0x1300 ? 10 : 9, v) || v > 0xff) {
        err = "chipver must be 0-255";
        return nullptr;
    }
    o.chip_version = static_cast<uint8_t>(v);
    if (const std::string* l = a.get("lram")) {
        if (*l != "small" && *l != "large") {
            err = "lram must be small or large";
            return nullptr;
        }
        // Without an lram key, large_lram keeps the default of AdvChip::Options.
        o.large_lram = *l == "large";
    }
    if (const std::string* e = a.get("eeprom")) o.eeprom_path = *e;
    o.eeprom_rw = a.get("rw") != nullptr;
    if (!a.get_number("silent", 0, o.silent_from) || !a.get_number("silent-count", 1, o.silent_count)) {
        err = "silent and silent-count must be command counts";
        return nullptr;
    }
    uint64_t lba;
    if (!a.get_number("silent-lba", UINT64_MAX, lba)) {
        err = "silent-lba must be a block number";
        return nullptr;
    }
    // UINT64_MAX marks an absent key. The mask to 32 bits keeps a given block number nonnegative
    // as int64_t, which the next test relies on, as it reads a negative silent_lba as "none
    // given".
    if (lba != UINT64_MAX) o.silent_lba = static_cast<int64_t>(lba & 0xffffffff);
    // silent-count defaults to 1 even when no silence was asked for. With silent_from at 0 and no
    // silent-lba there is nothing to start from, so the count goes to 0.
    if (!o.silent_from && o.silent_lba < 0) o.silent_count = 0;
    o.bad_signature = a.get("bad-signature") != nullptr;
    uint64_t bad;
    // The range test lets the UINT64_MAX marker through, so an absent key passes and leaves
    // o.bad_lram at its default; 0xffff is the highest address taken.
    if (!a.get_number("bad-lram", UINT64_MAX, bad) || (bad != UINT64_MAX && bad > 0xffff)) {
        err = "bad-lram must be an LRAM address";
        return nullptr;
    }
    if (bad != UINT64_MAX) o.bad_lram = static_cast<int64_t>(bad);
    // Tested after both keys have been read, so eeprom and rw may come in either order.
    if (o.eeprom_rw && o.eeprom_path.empty()) {
        err = "rw needs eeprom=FILE";
        return nullptr;
    }
    // The media move in together with the bus because the bus's units hold plain pointers to them
    // (see build_scsi_bus); the adapter has to keep both.
    auto dev = std::make_unique<AdvPci>(ctx.clock, std::move(b.bus), std::move(b.media), ctx.pci_dma, o);
    // init comes before the PCI slot is claimed, so a failed init leaves no pointer to a destroyed
    // device on the PCI bus.
    if (!dev->init(err)) return nullptr;
    // Without dev=N the slot follows the bus number: SCSI bus 0 goes to device 13, bus 2 to device
    // 15. The PCI bus gets a plain pointer, so the returned owner must be kept alive; create_scsi
    // gives it to the board.
    const unsigned slot = spec.dev.value_or(13 + spec.index);
    if (slot >= PciBus::kDevices || !ctx.pci.add(slot, 0, dev.get())) {
        err = "PCI device " + std::to_string(slot) + " is taken";
        return nullptr;
    }
    return dev;
}

// iha
}  // namespace
extern const char* const kIhaKeys[];
std::unique_ptr<Device> create_iha_scsi(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild b, std::string& err);
namespace {

// pcscp
}  // namespace
extern const char* const kPcscpKeys[];
std::unique_ptr<Device> create_pcscp(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild b, std::string& err);
namespace {

// sym
}  // namespace
std::unique_ptr<Device> create_sym(DeviceContext& ctx, const ScsiSpec& spec, ScsiBusBuild bus, std::string& err);
extern const char* const kSymKeys[];
// Arrays rather than pointer variables: the address of an extern array is a constant expression,
// which the constexpr kModels needs, while the value of an extern pointer would not be known at
// compile time.
extern const char kSymHelp[];
namespace {

// The adapter models, by name.
constexpr ScsiModel kModels[] = {
    // ahc
    {"ahc", kAhcHelp, kAhcKeys, create_ahc},

    // adv
    {"adv", "AdvanSys ASC1200A/B, ABP-9xxU/UA: product=0x1100|0x1200|0x1300, rev=N, chipver=N, lram=small|large, eeprom=FILE[,rw], silent=N|silent-lba=L[,silent-count=K], bad-signature, bad-lram=ADDR",
     kAdvKeys, create_adv},

    // iha
    {"iha",
     "Initio INIC-940/950 (dev/scsi/iha.h); product=0x9400|0x9500 (default 0x9500), eeprom=FILE (the 93C46's "
     "words, tools/iha-eeprom.py), vcd=FILE (its pins)",
     kIhaKeys, create_iha_scsi},

    // pcscp
    {"pcscp", "the AMD Am53c974 (PCI 0x1022:0x2020, emu/dev/scsi/pcscp.h); dma-error@cmdN: the DMA engine's N-th start fails",
     kPcscpKeys, create_pcscp},

    // sym
    {"sym", kSymHelp, kSymKeys, create_sym},

    {nullptr, nullptr, nullptr, nullptr},
};

// Wraps the string in a throwaway DeviceSpec so that the common keys follow the same number syntax
// as the models' own keys. The limit max is itself allowed and an empty value is refused. Use v
// only after a true result, as it may have been written before the range test failed.
bool number(const std::string& s, uint64_t max, uint64_t& v) {
    DeviceSpec tmp;
    tmp.args.emplace_back("n", s);
    return tmp.get_number("n", 0, v) && v <= max && !s.empty();
}


}  // namespace

// Counts the rows up to the one with a null name, so that end row must stay last: a model added
// after it would not be found. The span points into the static table and stays valid for the whole
// run.
std::span<const ScsiModel> scsi_models() {
    size_t n = 0;
    while (n < std::size(kModels) && kModels[n].name) ++n;
    return {kModels, n};
}

// The match is exact, and the pointer leads into the static table, so callers may keep it and must
// not free it.
const ScsiModel* find_scsi_model(const std::string& name) {
    for (const ScsiModel& m : scsi_models())
        if (name == m.name) return &m;
    return nullptr;
}

// Values of the common keys are checked here, while a model's own keys are checked by name and
// passed on for its create function to judge. In "adv,dev=14,rev=2", dev lands in out.dev and rev
// in out.args. After a false result, out may be partly filled.
bool parse_scsi_spec(const std::string& text, unsigned index, ScsiSpec& out, std::string& err,
                     const ScsiModel* model) {
    DeviceSpec d;
    if (!parse_device_spec(text, d, err)) {
        err = "--scsi " + text + ": " + err;
        return false;
    }
    // Starts from a fresh spec, so a reused out does not carry over reset times or arguments, both
    // of which are appended below.
    out = ScsiSpec{};
    out.model = d.name;
    out.index = index;
    out.args.name = d.name;
    const std::string where = "--scsi " + d.name + " (SCSI bus " + std::to_string(index) + "): ";
    const ScsiModel* m = model ? model : find_scsi_model(d.name);
    if (!m) {
        std::string names;
        for (const ScsiModel& k : scsi_models()) names += std::string(names.empty() ? "" : ", ") + k.name;
        err = "unknown SCSI adapter model '" + d.name + "'" +
              (names.empty() ? std::string(" (this build has no SCSI adapter models yet)") : " (" + names + ")");
        return false;
    }
    if (index > 15) {
        err = where + "too many SCSI buses";
        return false;
    }
    for (const auto& [k, v] : d.args) {
        uint64_t n;
        if (k == "dev") {
            if (!number(v, 31, n)) {
                err = where + "dev must be a PCI device number 0-31";
                return false;
            }
            out.dev = static_cast<unsigned>(n);
        } else if (k == "id") {
            if (!number(v, 15, n)) {
                err = where + "id must be the adapter's SCSI ID 0-15";
                return false;
            }
            out.bus.initiator_id = static_cast<unsigned>(n);
        } else if (k == "reset-at-ms") {
            if (!number(v, 1ull << 32, n)) {
                err = where + "reset-at-ms must be a millisecond count";
                return false;
            }
            // Appended, so several reset times can stand side by side, whereas dev and id are
            // assigned and a later one replaces an earlier one.
            out.bus.reset_at_ms.push_back(n);
        } else {
            bool own = false;
            // A key ending in '@' names a family: "fault@" takes fault@cmdN.
            for (const char* const* p = m->keys; p && *p; ++p) {
                const std::string key = *p;
                // With "dma-error@" in the list, "dma-error@cmd3" is taken by its prefix; "rev"
                // has no '@' and takes nothing longer than itself. An entry in a key list must not
                // be an empty string, because back() reads its last character.
                own = own || k == key || (key.back() == '@' && k.size() > key.size() && k.rfind(key, 0) == 0);
            }
            if (!own) {
                err = where + "unknown key '" + k + "'";
                return false;
            }
            out.args.args.emplace_back(k, v);
        }
    }
    return true;
}

// A disk's scsi number is an index into buses, so the vector must be in --scsi order. Disks
// without scsi are skipped; one with scsi must also have its target set, as it is read unchecked
// here and in build_scsi_bus.
bool check_scsi_disks(const std::vector<ScsiSpec>& buses, const std::vector<DiskSpec>& disks, std::string& err) {
    std::map<std::pair<unsigned, unsigned>, size_t> at;  // (bus, target << 3 | lun) -> disk
    for (size_t k = 0; k < disks.size(); ++k) {
        const DiskSpec& d = disks[k];
        if (!d.scsi) continue;
        const std::string which = "disk " + std::to_string(k) + " (" + d.path + "): ";
        if (*d.scsi >= buses.size()) {
            err = which + "scsi=" + std::to_string(*d.scsi) + " names no --scsi (" + std::to_string(buses.size()) +
                  " given)";
            return false;
        }
        const ScsiSpec& b = buses[*d.scsi];
        if (*d.target == b.bus.initiator_id) {
            err = which + "target " + std::to_string(*d.target) + " is the adapter's own ID";
            return false;
        }
        // Target 2, LUN 1 packs to 2 * 8 + 1 = 17. The three low bits keep units apart for LUNs 0
        // to 7; a missing lun counts as 0, so it clashes with an explicit lun=0.
        const auto key = std::make_pair(*d.scsi, *d.target << 3 | d.lun.value_or(0));
        if (auto it = at.find(key); it != at.end()) {
            err = which + "scsi " + std::to_string(*d.scsi) + " target " + std::to_string(*d.target) + " lun " +
                  std::to_string(d.lun.value_or(0)) + " is disk " + std::to_string(it->second) + "'s";
            return false;
        }
        at[key] = k;
    }
    return true;
}

// Gathers targets and their settings over all disks first and attaches them at the end, because
// bus->attach wants a complete target with its settings, and any disk of that target may supply
// some of them.
bool build_scsi_bus(Clock& clock, PowerSwitch* power, HostBacking& host, const ScsiSpec& spec, ScsiBusBuild& out,
                    std::string& err) {
    out.bus = std::make_unique<scsi::Bus>(clock, spec.bus);
    std::map<unsigned, std::unique_ptr<scsi::Target>> targets;
    std::map<unsigned, scsi::BusTargetConfig> cfgs;
    for (size_t k = 0; k < host.disks.size(); ++k) {
        const DiskSpec& d = host.disks[k]->spec();
        if (!d.scsi || *d.scsi != spec.index) continue;
        const std::string which = "disk " + std::to_string(k) + " (" + d.path + "): ";
        std::string why;
        BlockStore* store = host.take_disk(k, why);
        if (!store) {
            err = which + why;
            return false;
        }
        const unsigned t = *d.target;
        // The target's bus keys, from whichever of its units gave them.
        scsi::BusTargetConfig& cfg = cfgs[t];
        // cfg is shared by the disks of target t, so keys given with LUN 1 add to those given with
        // LUN 0.
        for (const auto& [key, value] : d.bus_keys) {
            bool known = false;
            if (!scsi::parse_bus_target_option(key, value, cfg, known, why)) {
                err = which + why;
                return false;
            }
        }
        // A copy of the settings the disk would have as an ATAPI unit, with that flag cleared
        // because this unit sits on a SCSI bus.
        scsi::LunConfig lun = *d.atapi_config().lun;
        lun.atapi = false;
        // StoreMedium holds just a reference, so the store has to outlive the media. The unit made
        // below keeps a plain pointer to the medium; it survives growth of out.media, which moves
        // the owning pointers and not the media themselves.
        out.media.push_back(std::make_unique<StoreMedium>(*store));
        auto& tgt = targets[t];
        if (!tgt) tgt = std::make_unique<scsi::Target>();
        auto unit = scsi::make_lun(lun, out.media.back().get());
        // The callback captures the raw pointer, so the power switch must outlive the unit. With a
        // null power no callback is set.
        if (power) unit->set_power_cut([power](const std::string& why) { power->power_cut(why); });
        tgt->attach(d.lun.value_or(0), std::move(unit));
    }
    // cfgs has an entry for each target here, since the same pass over the disks filled both maps.
    // Targets are attached in ascending order of ID.
    for (auto& [t, tgt] : targets)
        if (!out.bus->attach(t, std::move(tgt), cfgs[t], err)) {
            err = "--scsi " + spec.model + " (SCSI bus " + std::to_string(spec.index) + "): " + err;
            return false;
        }
    return true;
}

// Stops at the first failure and leaves the adapters built before it on the board. Models are
// looked up by name again, so a spec parsed with a model from outside the table has to go to
// create_scsi directly.
bool create_scsis(CatsBoard& board, HostBacking& host, const std::vector<ScsiSpec>& specs, std::string& err) {
    for (const ScsiSpec& s : specs) {
        const ScsiModel* m = find_scsi_model(s.model);
        const std::string where = "--scsi " + s.model + " (SCSI bus " + std::to_string(s.index) + "): ";
        if (!m) {
            err = where + "unknown SCSI adapter model";
            return false;
        }
        if (!create_scsi(board, *m, host, s, err)) return false;
    }
    return true;
}

bool create_scsi(CatsBoard& board, const ScsiModel& model, HostBacking& host, const ScsiSpec& spec, std::string& err) {
    const std::string where = "--scsi " + spec.model + " (SCSI bus " + std::to_string(spec.index) + "): ";
    ScsiBusBuild b;
    if (!build_scsi_bus(board.context().clock, board.context().power, host, spec, b, err)) return false;
    std::string why;
    // A model reports its bare reason in why and the prefix is added below; build_scsi_bus has
    // already put the disk or bus into err itself. The bus is moved in, so b is spent even when
    // create fails.
    std::unique_ptr<Device> dev = model.create(board.context(), spec, std::move(b), why);
    if (!dev) {
        err = where + why;
        return false;
    }
    // Moving the owner does not move the device, so the pointer that the model gave to the PCI bus
    // stays good.
    board.add_device(std::move(dev));
    return true;
}

// The model lines come from the same table as the lookup, so a new row shows up here without
// further work.
std::string scsi_options_help() {
    std::string t =
        "  --scsi MODEL[,KEY=VALUE...]\n"
        "                        a parallel SCSI adapter with its bus (repeatable; SCSI\n"
        "                        bus 0, 1, ... in order); keys of every model: dev=N (PCI\n"
        "                        device), id=N (its own SCSI ID, default 7), reset-at-ms=N\n"
        "                        (a bus reset by another initiator then); its units are\n"
        "                        --disk FILE,scsi=N,target=T[,lun=L] with the unit's and\n"
        "                        the target's bus keys. Models:";
    if (scsi_models().empty()) t += " none in this build yet";
    t += "\n";
    for (const ScsiModel& m : scsi_models()) append_help_lines(t, std::string(m.name) + ": " + m.help);
    return t;
}

}  // namespace emu
