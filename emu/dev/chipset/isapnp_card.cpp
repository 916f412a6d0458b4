/*
 * Turns a text description into the CardInfo that IsaPnp::add_card() takes, and builds the
 * resource bytes for a network card in code. The parser reads a line at a time, cuts comments, and
 * dispatches on the first word, stopping at the first error. Both paths pack device ids through
 * compress_isapnp_id().
 */
#include "dev/chipset/isapnp_card.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace emu {

namespace {

// Base 0 lets the prefix pick the radix: 0x10 is 16 and 010 is 8. The whole string must be
// consumed, and a value too big for strtoull comes back as its maximum, which exceeds the limits
// used here and is refused.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

bool compress_isapnp_id(const std::string& id, uint8_t out[4]) {
    if (id.size() != 7) return false;
    unsigned l[3];
    for (int i = 0; i < 3; ++i) {
        const char c = id[i];
        // Each letter must fit five bits after subtracting 0x40, so lower case is refused.
        if (c < 0x40 || c > 0x5f) return false;
        l[i] = static_cast<unsigned>(c - 0x40);
    }
    uint64_t num;
    if (id.find_first_not_of("0123456789abcdefABCDEF", 3) != std::string::npos) return false;
    if (!parse_number("0x" + id.substr(3), 0xffff, num)) return false;
    // Three five-bit letters are packed high bits first into 15 bits, then the number follows high
    // byte first. SVK0001 has letters 19, 22 and 11, giving 4e cb 00 01.
    out[0] = static_cast<uint8_t>((l[0] << 2) | (l[1] >> 3));
    out[1] = static_cast<uint8_t>(((l[1] & 7) << 5) | l[2]);
    out[2] = static_cast<uint8_t>(num >> 8);
    out[3] = static_cast<uint8_t>(num);
    return true;
}

bool parse_isapnp_card(const std::string& text, IsaPnp::CardInfo& out, std::string& err) {
    // Starting from defaults keeps settings of an earlier card out of this one. On failure the
    // output may be partly filled, so callers should use it only after a true result.
    out = IsaPnp::CardInfo{};
    bool have_id = false;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string key;
        if (!(ls >> key)) continue;
        const std::string where = "line " + std::to_string(n) + ": ";
        std::string v;
        uint64_t num;
        if (key == "id") {
            if (!(ls >> v) || !compress_isapnp_id(v, out.vendor_id)) {
                err = where + "id wants three letters and four hex digits";
                return false;
            }
            have_id = true;
        } else if (key == "serial" || key == "devices" || key == "isolation-checksum" ||
                   key == "resource-checksum" || key == "stall-after") {
            // A device count of 0 passes here and add_card() turns it into 1.
            const uint64_t max = key == "serial" ? 0xffffffffu : key == "devices" ? 256 : key == "stall-after" ? 0xffffff : 0xff;
            if (!(ls >> v) || !parse_number(v, max, num)) {
                err = where + key + " wants a number up to " + std::to_string(max);
                return false;
            }
            if (key == "serial") out.serial = static_cast<uint32_t>(num);
            else if (key == "devices") out.logical_devices = static_cast<unsigned>(num);
            else if (key == "isolation-checksum") out.isolation_checksum = static_cast<int>(num);
            else if (key == "resource-checksum") out.resource_checksum = static_cast<int>(num);
            else out.stall_after = static_cast<int>(num);
        } else if (key == "data") {
            while (ls >> v) {
                if (v.size() > 2 || !parse_number("0x" + v, 0xff, num)) {
                    err = where + "data byte '" + v + "' is not hex";
                    return false;
                }
                out.resource_data.push_back(static_cast<uint8_t>(num));
            }
        } else if (key == "no-serial") {
            out.sends_serial = false;
        } else {
            err = where + "unknown setting '" + key + "'";
            return false;
        }
    }
    if (!have_id) {
        err = "no id line";
        return false;
    }
    return true;
}

std::vector<uint8_t> pnp_nic_resource_data(const PnpNicResources& r) {
    // In the short items the low three bits of the tag give the body length: 0x15 announces five
    // bytes, the four of the id and the flags byte pushed after it. Adding a field means changing
    // its tag as well.
    std::vector<uint8_t> d = {0x0a, 0x10, 0x10};
    // Strings use a long item with a two-byte length, low byte first, and no terminator:
    // "Ethernet" becomes 82 08 00 and its eight letters.
    auto ansi = [&](const char* s) {
        const size_t n = std::strlen(s);
        d.push_back(0x82);
        d.push_back(static_cast<uint8_t>(n));
        d.push_back(static_cast<uint8_t>(n >> 8));
        d.insert(d.end(), s, s + n);
    };
    auto id = [&](uint8_t tag, const char* s) {
        uint8_t b[4];
        (void)compress_isapnp_id(s, b);
        d.push_back(tag);
        d.insert(d.end(), b, b + 4);
    };
    ansi(r.ident);
    id(0x15, r.logical);
    d.push_back(0x00);  // logical device flags
    if (r.compat) id(0x1c, r.compat);
    ansi("Ethernet");
    d.insert(d.end(), {0x47, 0x01, uint8_t(r.io_min), uint8_t(r.io_min >> 8), uint8_t(r.io_max), uint8_t(r.io_max >> 8),
                       r.io_len, r.io_len});
    d.insert(d.end(), {0x23, uint8_t(r.irq_mask), uint8_t(r.irq_mask >> 8), uint8_t(r.level ? 0x08 : 0x01)});
    // The sum starts at the end tag's own value because that tag is pushed only after the loop.
    // The last byte negates the total, so the block adds up to 0 modulo 256: a sum of 0x30 ends in
    // 0xd0.
    uint8_t sum = 0x79;
    for (uint8_t b : d) sum = static_cast<uint8_t>(sum + b);
    d.push_back(0x79);
    d.push_back(static_cast<uint8_t>(-sum));
    return d;
}

}  // namespace emu
