/*
 * Splits a NAME,key=value text into a name and an ordered list of pairs, then answers lookups on
 * that list. Parsing refuses duplicate keys, so the first match a lookup finds in a parsed spec is
 * the only one. Values stay text until a caller asks for a number.
 */
#include "core/device_spec.h"

#include <cstdlib>

namespace emu {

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
    // The length caps keep strtoull from overflowing: 16 hex digits fill 64 bits exactly and 19
    // decimal digits stay below 2^64. A lone "0x" is too short to count as hex and fails here on
    // the x.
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
        // For "a,b=1,c" the items are "b=1" and "c". A trailing comma gives an empty item, which
        // is refused below as an empty key.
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

}  // namespace emu
