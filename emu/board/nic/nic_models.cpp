// The --nic models and how the board builds them.
#include <cstring>

#include "board/cats.h"
#include "board/nic/elink3_isa.h"
#include "board/nic/nic_registry.h"
#include "board/registry.h"
#include "dev/net/elink3.h"
#include "dev/net/epic.h"
#include "dev/net/i8255x.h"
#include "dev/net/mb86960.h"
#include "dev/net/ne2000.h"
#include "dev/net/rhine.h"
#include "dev/net/rtl81x9.h"
#include "dev/net/sip.h"
#include "dev/net/tulip.h"
#include "dev/net/vcd_writer.h"
#include "dev/net/xl3c90x.h"

namespace emu {

namespace {

// One row per NIC model: {name, help, keys, create} (see NicModel).
const std::vector<NicModel>& models() {
    // Built at the first call and kept until the program ends, so the pointers and spans handed
    // out below stay valid. Building it inside the function also avoids depending on the order in
    // which other files' statics are set up.
    static const std::vector<NicModel> rows = {
        tulip_nic_model(),
        elink3_nic_model(),
        elink3_isa_nic_model(),
        elink3_3c59x_nic_model(),
        i8255x_nic_model(),
        epic_nic_model(),
        xl_nic_model(),
        ne2000_nic_model(),
        rtl8139_nic_model(),
        rtl8129_nic_model(),
        rhine_nic_model(),
        fmv_nic_model(),
        sip_nic_models()[0],
        sip_nic_models()[1],
        sip_nic_models()[2],
        sip_nic_models()[3],
    };
    return rows;
}

// Tests a key against one entry of a model's key list. A pattern ending in @ needs at least one
// digit after it and nothing but digits: collisions@ accepts collisions@3 but not collisions@ or
// collisions@x. Other patterns must match exactly.
bool key_matches(const char* pattern, const std::string& key) {
    const size_t n = std::strlen(pattern);
    if (n && pattern[n - 1] == '@') {
        // NAME@N: a number after the @.
        if (key.size() <= n || key.compare(0, n, pattern) != 0) return false;
        // Checks form, not value: collisions@0 passes here and is refused later by
        // nic_fault_frame.
        return key.find_first_not_of("0123456789", n) == std::string::npos;
    }
    return key == pattern;
}

// The model as the board holds it: when it goes (the machine's end), its
// port lets go of the model and of the clock, which goes next, while the
// port itself lives on in the host backing.
class PortedNic : public Device {
public:
    PortedNic(std::unique_ptr<Device> dev, NetPort& port) : dev_(std::move(dev)), port_(port) {}
    ~PortedNic() override {
        // Done by hand because members are destroyed after this body runs. The device may still
        // use the port in its own destructor, as the i8255x board does when it saves EEPROM words
        // the port holds, so it has to go before the detach.
        dev_.reset();
        port_.detach();
    }
    void reset() override { dev_->reset(); }

private:
    std::unique_ptr<Device> dev_;
    NetPort& port_;
};

}  // namespace

std::span<const NicModel> nic_models() { return models(); }

// Names must match exactly, case included. Returns null for an unknown name.
const NicModel* find_nic_model(const std::string& name) {
    for (const NicModel& m : models())
        if (name == m.name) return &m;
    return nullptr;
}

// Returns the first key the model does not list, or null if all are known. The pointer leads into
// spec.model_args, so it is good only as long as the spec is.
const std::string* nic_unknown_key(const NicModel& model, const NicSpec& spec) {
    for (const auto& kv : spec.model_args) {
        bool known = false;
        // Key lists end in a null pointer; a model with no list at all is allowed and then knows
        // no keys.
        for (const char* const* k = model.keys; k && *k; ++k) known |= key_matches(*k, kv.first);
        if (!known) return &kv.first;
    }
    return nullptr;
}

DeviceSpec nic_model_args(const NicSpec& spec) { return DeviceSpec{spec.model, spec.model_args}; }

// revision works both ways: on entry it holds the model's default, on success the value to use.
// The i8255x passes in 8 and keeps it unless rev= is given. subsys is output and defaults to 0. On
// failure err is set, and revision may already have been replaced.
bool nic_pci_ids_args(const DeviceSpec& args, uint8_t& revision, uint32_t& subsys, std::string& err) {
    uint64_t v;
    if (!args.get_number("rev", revision, v) || v > 0xff) {
        err = "rev must be a byte";
        return false;
    }
    revision = static_cast<uint8_t>(v);
    if (!args.get_number("subsys", 0, v) || v > 0xffffffffu) {
        err = "subsys must be a 32-bit number (ID << 16 | vendor)";
        return false;
    }
    subsys = static_cast<uint32_t>(v);
    return true;
}

// Takes the N out of NAME@N: rdma-stuck@5 gives 5. Frames count from 1, so 0 is refused. The
// temporary DeviceSpec is there to reuse get_number's parsing.
bool nic_fault_frame(const std::string& key, uint64_t& n, std::string& err) {
    DeviceSpec tmp;
    tmp.args.emplace_back("n", key.substr(key.find('@') + 1));
    if (!tmp.get_number("n", 0, n) || n == 0) {
        err = key + ": the frame number after @ must be 1 or more";
        return false;
    }
    return true;
}

// Puts the function on the PCI bus and then attaches the port. With this order a slot that is
// already taken leaves the port unattached. Models that use it need no attach of their own.
bool nic_plug_pci(DeviceContext& ctx, NetPort& port, PciFunction& fn, NetReceiver& rx, std::string& err) {
    const unsigned dev = port.spec().pci_dev(8);
    if (!ctx.pci.add(dev, 0, &fn)) {
        err = "PCI device " + std::to_string(dev) + " is taken";
        return false;
    }
    port.attach(ctx.clock, rx);
    return true;
}

// Opens the host side of each NIC before any device is made. Ports are appended in the order of
// the specs, and create_nics uses the same positions. It stops at the first failure, leaving the
// ports opened so far in host.nics.
bool open_nics(HostBacking& host, const std::vector<NicSpec>& specs, std::string& err) {
    for (const NicSpec& s : specs) {
        const std::string nic = "--nic " + s.model + " (NIC " + std::to_string(s.index) + "): ";
        std::string why;
        std::unique_ptr<NetBackend> b = open_net_backend(s.net, why);
        if (!b) {
            err = nic + why;
            return false;
        }
        std::unique_ptr<VcdWriter> vcd;
        // The file is opened just when vcd= names one; a null result is then an error, while with
        // no name vcd stays null.
        if (!s.vcd.empty() && !(vcd = VcdWriter::open(s.vcd, why))) {
            err = nic + why;
            return false;
        }
        host.nics.push_back(std::make_unique<NetPort>(s, std::move(b), std::move(vcd)));
    }
    return true;
}

// Turns each opened port into a device on this board. At a failure it stops, and the NICs added
// before it stay with the board.
bool create_nics(CatsBoard& board, HostBacking& host, std::string& err) {
    for (size_t k = 0; k < host.nics.size(); ++k) {
        const NicModel* m = find_nic_model(host.nics[k]->spec().model);
        if (!m) {
            err = "--nic " + host.nics[k]->spec().model + " (NIC " + std::to_string(k) + "): unknown NIC model";
            return false;
        }
        if (!create_nic(board, *m, host, k, err)) return false;
    }
    return true;
}

// Makes one NIC in a fixed sequence: keys checked, port taken, model created, attachment checked,
// device handed to the board. The keys come first, so a typing error is reported before the port
// is claimed.
bool create_nic(CatsBoard& board, const NicModel& model, HostBacking& host, size_t k, std::string& err) {
    // at() throws if k is past the end, where the other failures come back through err.
    NetPort& port = *host.nics.at(k);
    const NicSpec& s = port.spec();
    const std::string nic = "--nic " + s.model + " (NIC " + std::to_string(k) + "): ";
    if (const std::string* key = nic_unknown_key(model, s)) {
        err = nic + "unknown key '" + *key + "'";
        return false;
    }
    std::string why;
    if (!host.take_nic(k, why)) {
        err = nic + why;
        return false;
    }
    std::unique_ptr<Device> dev = model.create(board.context(), nic_model_args(s), port, why);
    if (!dev) {
        err = nic + why;
        return false;
    }
    // Holds each create function to its part of the contract: it must have attached the port,
    // through nic_plug_pci or directly as the ISA cards do.
    if (!port.attached()) {
        err = nic + "the model did not attach to its port";
        return false;
    }
    // The wrapper makes sure the port is detached when the board drops the device.
    board.add_device(std::make_unique<PortedNic>(std::move(dev), port));
    return true;
}

// Joins the fixed text on the common keys with each model's own help, in table order, so a model
// added to models() shows up here by itself.
std::string nic_options_help() {
    std::string t =
        "  --nic MODEL[,KEY=VALUE...]\n"
        "                        a network card (repeatable; NIC 0, 1, ... in order).\n"
        "                        Keys of every model: dev=N (PCI device), net=BACKEND\n"
        "                        (tap:NAME an existing tap, its up flag the link;\n"
        "                        pcap:FILE sent frames, with rx=IN.pcap replayed at\n"
        "                        its timestamps; socket:PATH Unix sequenced packets,\n"
        "                        listening or connecting, a 4-byte flag word before\n"
        "                        each frame (1 CRC error, 2 dribble, 4 runt); echo\n"
        "                        frames back with the addresses swapped; none, the\n"
        "                        default), mac=xx:xx:xx:xx:xx:xx (default\n"
        "                        00:00:5e:00:53:01 plus the NIC's number),\n"
        "                        phy=ID[@ADDR][+...] (ukphy, a chip name, OUI/MODEL[/REV]\n"
        "                        or none; default ukphy@1), partner=ABILITY (10baseT,\n"
        "                        10baseT-FDX, 100baseTX, 100baseTX-FDX, 100baseT4,\n"
        "                        1000baseT, 1000baseT-FDX, pause, asym-pause joined by +),\n"
        "                        partner-aneg=no, aneg-ms=N (default 50), link=up|down,\n"
        "                        link-toggle=MS:MS:... (virtual time), pace=off (frames\n"
        "                        received back to back), vcd=FILE (MDC, MDIO, CS, SK,\n"
        "                        DI, DO pins as a value-change dump).  Frame faults by\n"
        "                        direction (tx-, rx-) and frame number from 1:\n"
        "                        tx-drop=N:N:..., tx-dup=N:..., tx-reorder=N:... (after\n"
        "                        the next frame), tx-delay=N@MS:..., tx-truncate=N@LEN:...,\n"
        "                        tx-loss=PERCENT (random, seeded by loss-seed=N,\n"
        "                        default 1); the same with rx-\n";
    if (models().empty()) t += "                        (this build has no NIC models yet)\n";
    for (const NicModel& m : models()) {
        append_help_lines(t, m.help);
    }
    return t;
}

}  // namespace emu
