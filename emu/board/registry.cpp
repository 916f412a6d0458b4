#include "board/registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/cats.h"
#include "dev/isa_dma_tester.h"
#include "dev/isapnp_card.h"
#include "dev/pci_models.h"

namespace emu {

namespace {

std::unique_ptr<Device> create_isadma_test(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&,
                                           std::string& err) {
    if (const std::string* k = spec.unknown_key({"port", "irq"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    uint64_t port, irq;
    if (!spec.get_number("port", IsaDmaTester::kDefaultPort, port) || port > 0xfff8) {
        err = "port must be an ISA port below 0xfff8";
        return nullptr;
    }
    if (!spec.get_number("irq", IsaDmaTester::kDefaultIrq, irq) || irq > 15 || irq == 2) {
        err = "irq must be 0-15 but 2";
        return nullptr;
    }
    auto dev = std::make_unique<IsaDmaTester>(ctx, static_cast<uint16_t>(port), static_cast<unsigned>(irq));
    if (!dev->attach()) {
        err = "ports taken";
        return nullptr;
    }
    return dev;
}

// A device number on bus 0 for `key`; false with a reason.
bool pci_dev_key(const DeviceSpec& spec, const char* key, uint64_t def, unsigned& out, std::string& err) {
    uint64_t v;
    if (!spec.get_number(key, def, v) || v >= PciBus::kDevices) {
        err = std::string(key) + " must be a device number 0-31";
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

std::unique_ptr<Device> create_ppb(DeviceContext& ctx, const DeviceSpec& spec, HostBacking&, std::string& err) {
    if (const std::string* k = spec.unknown_key({"dev", "behind", "pin", "unnumbered"})) {
        err = "unknown key '" + *k + "'";
        return nullptr;
    }
    unsigned dev, behind;
    uint64_t pin;
    if (!pci_dev_key(spec, "dev", 9, dev, err) || !pci_dev_key(spec, "behind", 0, behind, err)) return nullptr;
    if (!spec.get_number("pin", 1, pin) || pin > 4) {
        err = "pin must be 0-4";
        return nullptr;
    }
    const std::string* un = spec.get("unnumbered");
    if (un && !un->empty() && *un != "0" && *un != "1") {
        err = "unnumbered takes no value, 0 or 1";
        return nullptr;
    }
    auto m = std::make_unique<PciBridgeModel>(static_cast<unsigned>(pin), un && *un != "0");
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
    return std::make_unique<IsaPnpCardHandle>();
}

// Device models of the board, by name.  Drivers' models are added here as
// they are written.
constexpr DeviceModel kBuiltin[] = {
    {"isadma-test", "ISA DMA test card (emu/dev/isa_dma_tester.h); keys port, irq", create_isadma_test},
    {"ppb", "PCI-PCI bridge with one function behind it: dev=N behind=N pin=0-4 unnumbered", create_ppb},
    {"pcidma", "PCI bus-master test function copying through the host bridge: dev=N", create_pcidma},
    {"isapnp-card", "an ISA Plug-and-Play card from a description file: file=PATH", create_isapnp_card},
};

}  // namespace

const std::string* DeviceSpec::get(const std::string& key) const {
    for (const auto& [k, v] : args)
        if (k == key) return &v;
    return nullptr;
}

const std::string* DeviceSpec::unknown_key(std::initializer_list<const char*> known) const {
    for (const auto& kv : args) {
        bool found = false;
        for (const char* k : known) found |= kv.first == k;
        if (!found) return &kv.first;
    }
    return nullptr;
}

bool DeviceSpec::get_number(const std::string& key, uint64_t def, uint64_t& out) const {
    const std::string* v = get(key);
    if (!v) {
        out = def;
        return true;
    }
    const bool hex = v->size() > 2 && (*v)[0] == '0' && ((*v)[1] == 'x' || (*v)[1] == 'X');
    const std::string digits = hex ? v->substr(2) : *v;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
        digits.size() > (hex ? 16u : 19u))
        return false;
    out = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return true;
}

bool parse_device_spec(const std::string& text, DeviceSpec& out, std::string& err) {
    out = DeviceSpec{};
    size_t comma = text.find(',');
    out.name = text.substr(0, comma);
    if (out.name.empty() || out.name.find('=') != std::string::npos) {
        err = "device '" + text + "' has no name (NAME,key=value...)";
        return false;
    }
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string item = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        comma = next;
        const size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key.empty()) {
            err = "device '" + out.name + "': empty key in '" + text + "'";
            return false;
        }
        if (out.get(key)) {
            err = "device '" + out.name + "': key '" + key + "' given twice";
            return false;
        }
        out.args.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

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
    d->set_attached();
    return d;
}

DeviceRegistry DeviceRegistry::builtin() {
    DeviceRegistry r;
    for (const DeviceModel& m : kBuiltin)
        if (m.name) r.add(m);
    return r;
}

bool DeviceRegistry::add(const DeviceModel& model) {
    if (!model.name || !model.create || find(model.name)) return false;
    models_.push_back(model);
    return true;
}

const DeviceModel* DeviceRegistry::find(const std::string& name) const {
    for (const DeviceModel& m : models_)
        if (name == m.name) return &m;
    return nullptr;
}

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
    board.add_device(std::move(dev));
    return true;
}

}  // namespace emu
