// Where the emulated USB devices hang: each at a path of port numbers from
// a root port (2.3 is port 3 of the hub on root port 2), plugged in at a
// virtual time and perhaps pulled out at another.  The tree owns the
// devices; hubs on a path must be added before what hangs below them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

class UsbTree {
public:
    using RootPorts = std::function<DownstreamPort*(unsigned port)>;

    explicit UsbTree(Clock& clock) : clock_(clock) {}
    ~UsbTree();
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    // False with a reason: no such port on the path, a device on the path
    // that is not a hub, or the place already taken.
    bool add(const RootPorts& roots, unsigned bus, const std::vector<unsigned>& path, std::unique_ptr<Device> dev,
             uint64_t plug_ms, std::optional<uint64_t> unplug_ms, std::string& err);
    Device* at(unsigned bus, const std::vector<unsigned>& path) const;
    size_t size() const { return entries_.size(); }

    // "2.3" as a path; false when it is not one (numbers 1-15, at most 7 levels).
    static bool parse_path(const std::string& text, std::vector<unsigned>& out);

private:
    struct Entry {
        unsigned bus;
        std::vector<unsigned> path;
        std::unique_ptr<Device> dev;
        DownstreamPort* port;
        std::unique_ptr<Alarm> plug, unplug;
    };
    Clock& clock_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace emu::usb
