// The NAME[,key=value...] form every device option takes (--device, --ide,
// --nic, --lpt, ...): the registries hand it to the models' create functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace emu {

// NAME[,key=value...]; a bare key has the value "".
struct DeviceSpec {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;

    // The value of `key`, or nullptr when not given.
    const std::string* get(const std::string& key) const;
    // The first key not in `known`, or nullptr when all are known.
    const std::string* unknown_key(std::initializer_list<const char*> known) const;
    // `key` as a decimal or 0x number, `def` when not given; false when it
    // is not a number.
    bool get_number(const std::string& key, uint64_t def, uint64_t& out) const;
};

// False with a one-line reason: no name, an empty key, a key given twice.
bool parse_device_spec(const std::string& text, DeviceSpec& out, std::string& err);

}  // namespace emu
