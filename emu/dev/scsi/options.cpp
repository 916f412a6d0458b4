/*
 * Turns key and value text into a LunConfig. kKeys tells which unit types take a key and whether
 * it wants a value, and apply() checks the value and stores it. check_lun_option() tries a single
 * key on a throwaway configuration while the type may still be unknown; build_lun_config() starts
 * from the type's defaults and applies the keys in the order given. Keys with an @ describe
 * faults, have no entry in kKeys and go through parse_fault() instead.
 */
#include "dev/scsi/options.h"

#include <cstdlib>

namespace emu::scsi {

namespace {

using Type = LunConfig::Type;
// One bit per unit type, so that a key's types can be OR-ed together; kAll is 1 + 2 + 4 + 8 and
// must grow with any new type.
constexpr unsigned kDisk = 1, kTape = 2, kCd = 4, kUnknown = 8, kAll = 15;

unsigned type_bit(Type t) {
    switch (t) {
    case Type::Disk: return kDisk;
    case Type::Tape: return kTape;
    case Type::Cd: return kCd;
    case Type::Unknown: return kUnknown;
    }
    return 0;
}

// The unit options and the types that take them.
struct Key {
    const char* name;
    unsigned types;
    bool value;  // takes =VALUE
};
// A key needs both an entry here and a branch in apply(): without the entry check_lun_option()
// reports it as not known, and without the branch apply() ends in its unknown key error.
constexpr Key kKeys[] = {
    {"dtype", kDisk | kUnknown, true},   {"qualifier", kAll, true},      {"version", kAll, true},
    {"inq7", kAll, true},                {"inq56", kAll, true},          {"inquiry", kAll, true},
    {"vendor", kAll, true},              {"product", kAll, true},        {"removable", kDisk, false},
    {"spinup-ms", kAll, true},           {"stopped", kDisk | kCd | kTape, false},
    {"reset-attention", kAll, false},    {"no-medium", kDisk | kCd | kTape, false},    {"blocks", kDisk, true},        {"blocksize", kDisk | kCd, true},
    {"unformatted", kDisk, false},       {"pages", kDisk, true},         {"no-doorlock", kDisk | kCd, false},
    {"limits", kTape, true},             {"density", kTape, true},       {"eom-at", kTape, true},
    {"sessions", kCd, true},             {"audio-tracks", kCd, true},    {"profile", kCd, true},
    {"no-discinfo", kCd, false},         {"bca-len", kCd, true},
};

// Accepts decimal digits, or hexadecimal ones after 0x, so signs, blanks and suffixes fail.
// Sixteen digits at most keep strtoull from overflowing: 16 hexadecimal digits just fill 64 bits
// and 16 decimal ones stay below 10^16. A bare 0x is not taken as a prefix and fails on its x. v
// is left alone on failure.
bool num(const std::string& s, uint64_t& v) {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string d = hex ? s.substr(2) : s;
    if (d.empty() || d.size() > 16 || d.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    v = std::strtoull(d.c_str(), nullptr, hex ? 16 : 10);
    return true;
}

// One or two hexadecimal digits without a prefix, as sense codes are written: 3a gives 0x3a, while
// the text 0x3a is refused for its length.
bool hex_byte(const std::string& s, uint8_t& v) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    v = static_cast<uint8_t>(std::strtoul(s.c_str(), nullptr, 16));
    return true;
}

bool printable(const std::string& s, size_t max) {
    if (s.size() > max) return false;
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// sense@cmdN=K/ASC/ASCQ[:once], busy@cmdN, qfull@cmdN.
bool parse_fault(const std::string& key, const std::string& value, Fault& f, std::string& err) {
    const size_t at = key.find('@');
    const std::string kind = key.substr(0, at), where = key.substr(at + 1);
    uint64_t n;
    if (where.rfind("cmd", 0) != 0 || !num(where.substr(3), n) || n == 0) {
        err = "a fault is KIND@cmdN with N from 1";
        return false;
    }
    f.at = n;
    if (kind == "busy" || kind == "qfull") {
        if (!value.empty()) {
            err = kind + "@cmdN takes no value";
            return false;
        }
        f.kind = kind == "busy" ? Fault::Kind::Busy : Fault::Kind::TaskSetFull;
        return true;
    }
    if (kind != "sense") {
        err = "fault kinds are sense, busy and qfull";
        return false;
    }
    std::string v = value;
    const size_t colon = v.find(':');
    // The suffix is cut off before the slashes are looked for, so that 3/11/00:once leaves 3/11/00
    // to parse.
    if (colon != std::string::npos) {
        if (v.substr(colon + 1) != "once") {
            err = "sense@cmdN=K/ASC/ASCQ takes :once only";
            return false;
        }
        f.once = true;
        v.resize(colon);
    }
    // Without a first slash s2 takes npos from s1, so one test on s2 covers both slashes. It must
    // come first in the condition because the substr() calls rely on both positions. For 6/29/00,
    // s1 is 1 and s2 is 4, which gives key 6, ASC 0x29 and ASCQ 0.
    const size_t s1 = v.find('/'), s2 = s1 == std::string::npos ? s1 : v.find('/', s1 + 1);
    uint8_t k, asc, ascq;
    if (s2 == std::string::npos || !hex_byte(v.substr(0, s1), k) || k > 0xf || !hex_byte(v.substr(s1 + 1, s2 - s1 - 1), asc) ||
        !hex_byte(v.substr(s2 + 1), ascq)) {
        err = "sense@cmdN=K/ASC/ASCQ in hexadecimal (key 0-f)";
        return false;
    }
    f.kind = Fault::Kind::Sense;
    f.sense = make_sense(k, asc, ascq);
    return true;
}

const Key* find_key(const std::string& key) {
    for (const Key& k : kKeys)
        if (key == k.name) return &k;
    return nullptr;
}

// Only the kind before the @ is checked here; a bad cmdN part still counts as a known key, so that
// parse_fault() can give the precise reason.
bool is_fault_key(const std::string& key) {
    const size_t at = key.find('@');
    if (at == std::string::npos) return false;
    const std::string kind = key.substr(0, at);
    return kind == "sense" || kind == "busy" || kind == "qfull";
}

// Applies one key to the configuration; false with a reason.
bool apply(const std::string& key, const std::string& value, LunConfig& c, std::string& err) {
    uint64_t n = 0;
    // On success n holds the parsed value, within lo to hi inclusive. The branches below chain on
    // that: the assignment after && runs only when the range held, and the comma's true makes the
    // result independent of the value stored, so a 0 still counts as success.
    auto number = [&](uint64_t lo, uint64_t hi, const char* what) {
        if (!num(value, n) || n < lo || n > hi) {
            err = key + " must be " + what;
            return false;
        }
        return true;
    };
    if (is_fault_key(key)) {
        Fault f;
        if (!parse_fault(key, value, f, err)) return false;
        c.faults.push_back(f);
        return true;
    }
    if (key == "dtype") return number(0, 31, "a device type 0-31") && (c.dtype = uint8_t(n), true);
    if (key == "qualifier") return number(0, 7, "a qualifier 0-7") && (c.qualifier = uint8_t(n), true);
    if (key == "version") return number(0, 255, "a byte") && (c.version = uint8_t(n), true);
    if (key == "inq7") return number(0, 255, "a byte") && (c.flags7 = uint8_t(n), true);
    if (key == "inq56") return number(0, 255, "a byte") && (c.byte56 = uint8_t(n), true);
    if (key == "inquiry") return number(36, 96, "36-96 bytes") && (c.inquiry_len = unsigned(n), true);
    if (key == "vendor" || key == "product") {
        if (!printable(value, key == "vendor" ? 8 : 16)) {
            err = key + " is printable ASCII of at most " + (key == "vendor" ? "8" : "16") + " characters";
            return false;
        }
        (key == "vendor" ? c.vendor : c.product) = value;
        return true;
    }
    if (key == "removable") return (c.removable = true);
    if (key == "spinup-ms") return number(0, 600000, "0-600000 milliseconds") && (c.spinup_ms = n, true);
    if (key == "stopped") return (c.stopped = true);
    if (key == "no-medium") return (c.no_medium = true);
    if (key == "reset-attention") return (c.reset_attention = true);
    if (key == "blocks") return number(1, 1ull << 48, "a block count from 1") && (c.blocks = n, true);
    if (key == "blocksize") {
        if (c.type == Type::Cd) {
            if (!num(value, n) || (n != 2048 && n != 2352)) {
                err = "a CD-ROM's blocksize is 2048 or 2352";
                return false;
            }
        } else if (!number(1, 65536, "1-65536 bytes")) {
            return false;
        }
        c.block_size = static_cast<uint32_t>(n);
        return true;
    }
    if (key == "unformatted") return (c.unformatted = true);
    if (key == "pages") {
        if (!number(0, 0x3e, "page codes 0-0x3e")) return false;
        c.pages.push_back(static_cast<uint8_t>(n));
        return true;
    }
    // The assignment yields false, so the negation reports success.
    if (key == "no-doorlock") return !(c.doorlock = false);
    if (key == "limits") {
        const size_t dash = value.find('-');
        uint64_t lo, hi;
        // Zero means no limits only as the pair 0-0: 0-512 and 512-0 fail because one side alone
        // is zero, and 1024-512 because it is reversed. MAX has to fit in 24 bits and MIN in 16,
        // the field sizes of READ BLOCK LIMITS data.
        if (dash == std::string::npos || !num(value.substr(0, dash), lo) || !num(value.substr(dash + 1), hi) ||
            (lo == 0) != (hi == 0) || lo > hi || hi > 0xffffff || lo > 0xffff) {
            err = "limits is MIN-MAX bytes (MIN 1-65535, MAX up to 16777215), or 0-0 for none reported";
            return false;
        }
        c.limit_min = static_cast<uint32_t>(lo);
        c.limit_max = static_cast<uint32_t>(hi);
        return true;
    }
    if (key == "density") return number(0, 255, "a density code 0-255") && (c.density = uint8_t(n), true);
    if (key == "eom-at") return number(0, 1ull << 40, "a byte count") && (c.eom_at = n, true);
    if (key == "sessions") {
        if (!number(0, 0xffffff, "session start LBAs")) return false;
        // A 0 is accepted but adds no entry, so sessions=0 leaves the list as it was.
        if (n) c.sessions.push_back(static_cast<uint32_t>(n));
        return true;
    }
    if (key == "audio-tracks") return number(0, 98, "0-98 tracks") && (c.audio_tracks = unsigned(n), true);
    if (key == "profile") return number(0, 0xffff, "an MMC profile number") && (c.profile = uint16_t(n), true);
    if (key == "no-discinfo") return !(c.discinfo = false);
    if (key == "bca-len") return number(1, 188, "1-188 bytes") && (c.bca_len = unsigned(n), true);
    err = "unknown key " + key;
    return false;
}

}  // namespace

LunConfig lun_defaults(Type type) {
    LunConfig c;
    c.type = type;
    switch (type) {
    case Type::Disk:
        c.dtype = 0;
        c.product = "EMULATED DISK";
        break;
    case Type::Tape:
        c.dtype = 1;
        c.removable = true;
        c.product = "EMULATED TAPE";
        break;
    case Type::Cd:
        // As packet CD-ROM drives answer: ANSI version 0, format 1.
        c.dtype = 5;
        c.removable = true;
        c.version = 0;
        c.format = 0x21;
        c.block_size = 2048;
        c.product = "EMULATED CD-ROM";
        break;
    case Type::Unknown:
        c.dtype = 3;  // processor
        c.product = "EMULATED DEVICE";
        break;
    }
    return c;
}

const char* lun_list_key(const std::string& key) {
    if (key == "sessions") return "sessions";
    if (key == "pages") return "pages";
    return nullptr;
}

bool check_lun_option(const std::string& key, const std::string& value, bool& known, std::string& err) {
    const Key* k = find_key(key);
    // Set before any check of the value, so that a caller can tell a key that belongs elsewhere
    // from a unit key with a bad value. For an unknown key err is untouched.
    known = k || is_fault_key(key);
    if (!known) return false;
    // Both sides are bool, so equality catches both mistakes: a key that wants a value and got
    // none (true == true), and a flag that got one (false == false). Fault keys have no entry and
    // leave this to parse_fault().
    if (k && k->value == value.empty()) {
        err = k->value ? "needs a value" : "takes no value";
        return false;
    }
    // The value alone: type-dependent limits come with build_lun_config.
    LunConfig scratch = lun_defaults(key == "blocksize" ? Type::Disk : Type::Cd);
    // The type may not be known yet, so this takes the widest range; 512 passes here and is
    // refused by build_lun_config() for a CD-ROM.
    if (key == "blocksize") {
        uint64_t n;
        if (!num(value, n) || n == 0 || n > 65536) {
            err = "blocksize must be 1-65536 bytes";
            return false;
        }
        return true;
    }
    return apply(key, value, scratch, err);
}

bool build_lun_config(Type type, const LunKeys& keys, LunConfig& out, std::string& err) {
    // out is overwritten at once and keeps the keys applied so far when a later one fails, so it
    // is to be used only after a true result.
    out = lun_defaults(type);
    for (const auto& [k, v] : keys) {
        const Key* key = find_key(k);
        // Only keys with an entry are tested against the type; fault keys go with every type, and
        // unknown ones get their error from apply().
        if (key && !(key->types & type_bit(type))) {
            err = "disk option '" + k + "' does not go with this type";
            return false;
        }
        if (!apply(k, v, out, err)) {
            err = "disk option '" + k + (v.empty() ? "" : "=" + v) + "': " + err;
            return false;
        }
    }
    return true;
}

const char* lun_options_help() {
    return R"(                        packet devices, type=disk|tape|cd|unknown (the SCSI
                        target core; see emu/board/README.md): INQUIRY
                        vendor=S product=S version=N inq7=N inq56=N
                        inquiry=36-96 qualifier=N, dtype=N (disk 0, 7, 14;
                        unknown), spinup-ms=N, stopped, no-medium, reset-attention,
                        sense@cmdN=K/ASC/ASCQ[:once], busy@cmdN, qfull@cmdN;
                        disk: blocks=N blocksize=N unformatted removable
                        pages=N,... no-doorlock (volatile-cache, wcache,
                        stop-after-writes, cut-seed as for ATA drives); tape:
                        limits=MIN-MAX density=N eom-at=BYTES dsc=never; cd:
                        blocksize=2048|2352 sessions=LBA,... audio-tracks=N
                        profile=N no-discinfo bca-len=N no-doorlock;
                        cmd-log=PATH logs every command block
)";
}

}  // namespace emu::scsi
