/*
 * Devices are registered under a bus and a port path, and plugged in at once or by alarms on the
 * emulated clock. Adding one resolves its path to a port, through the root lookup or an already
 * registered hub. Registration is separate from being plugged in, so a device can be added below a
 * hub whose own plug time is still to come, and keeps its place after being pulled out.
 */
#include "dev/usb/usb_tree.h"

#include "dev/usb/usb_hub.h"

namespace emu::usb {

UsbTree::~UsbTree() {
    // Leaves first: a hub goes after what hangs below it.
    while (!entries_.empty()) entries_.pop_back();
}

bool UsbTree::parse_path(const std::string& text, std::vector<unsigned>& out) {
    out.clear();
    size_t p = 0;
    // The test is <= so that a trailing dot is seen: "2." yields "2", then an empty number, which
    // fails. Empty text fails the same way.
    while (p <= text.size()) {
        size_t dot = text.find('.', p);
        if (dot == std::string::npos) dot = text.size();
        const std::string n = text.substr(p, dot - p);
        // At most two digits reach stoul, so it can neither throw nor overflow.
        if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned v = static_cast<unsigned>(std::stoul(n));
        if (v < 1 || v > 15) return false;
        out.push_back(v);
        p = dot + 1;
    }
    return !out.empty() && out.size() <= 7;
}

Device* UsbTree::at(unsigned bus, const std::vector<unsigned>& path) const {
    for (const auto& e : entries_)
        if (e->bus == bus && e->path == path) return e->dev.get();
    return nullptr;
}

// The path must hold at least one number, as parse_path() ensures. On failure nothing is
// registered and dev is destroyed on return.
bool UsbTree::add(const RootPorts& roots, unsigned bus, const std::vector<unsigned>& path, std::unique_ptr<Device> dev,
                  uint64_t plug_ms, std::optional<uint64_t> unplug_ms, std::string& err) {
    auto name = [](const std::vector<unsigned>& p, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(p[i]);
        return s;
    };
    if (at(bus, path)) {
        err = "port " + name(path, path.size()) + " is taken";
        return false;
    }
    DownstreamPort* port = nullptr;
    if (path.size() == 1) {
        port = roots(path[0]);
        if (!port) {
            err = "no root port " + std::to_string(path[0]);
            return false;
        }
    } else {
        const std::vector<unsigned> parent(path.begin(), path.end() - 1);
        auto* hub = dynamic_cast<Hub*>(at(bus, parent));
        if (!hub) {
            err = "no hub at " + name(path, path.size() - 1) + " (add it first)";
            return false;
        }
        if (path.back() > hub->ports()) {
            err = "the hub at " + name(path, path.size() - 1) + " has no port " + std::to_string(path.back());
            return false;
        }
        port = &hub->port(path.back());
    }
    if (unplug_ms && *unplug_ms <= plug_ms) {
        err = "unplug-ms must come after plug-ms";
        return false;
    }
    auto e = std::make_unique<Entry>();
    e->bus = bus;
    e->path = path;
    e->dev = std::move(dev);
    e->port = port;
    // The alarms keep this pointer. It stays valid when entries_ grows, because the vector moves
    // the owning pointers and not the entries.
    Entry* raw = e.get();
    if (plug_ms == 0) {
        port->plug(raw->dev.get());
    } else {
        e->plug = std::make_unique<Alarm>(clock_, [raw] { raw->port->plug(raw->dev.get()); });
        e->plug->at(Clock::us_to_cycles(plug_ms * 1000));
    }
    if (unplug_ms) {
        e->unplug = std::make_unique<Alarm>(clock_, [raw] {
            // The port may be empty or hold another device by now, which must not be pulled out in
            // this one's place.
            if (raw->port->device() == raw->dev.get()) raw->port->unplug();
        });
        e->unplug->at(Clock::us_to_cycles(*unplug_ms * 1000));
    }
    entries_.push_back(std::move(e));
    return true;
}

}  // namespace emu::usb
