// The hex form of byte strings that the host drivers of the comparison
// tests speak with their Python peers: lower-case pairs, "-" for empty.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace hexwire {

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string& s) {
    Bytes out;
    if (s == "-") return out;
    if (s.size() % 2 != 0) throw std::runtime_error("odd hex");
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const void* v, size_t n) {
    static const char* d = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(v);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return n ? s : "-";
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace hexwire
