// Reading the published test vectors of Debian's python3-cryptography-vectors
// at test time: "key = value" lines, grouped into records by blank lines
// and section headers.  The directory is found when the build is
// configured (CRYPTO_VECTORS_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vectors {

using Record = std::map<std::string, std::string>;

struct File {
    std::vector<Record> records;
    bool found = false;
};

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Records of a vector file; "[SECTION]" lines set a field "section" on the
// records that follow (CAVP's [ENCRYPT] / [DECRYPT]).  Keys are lower case.
inline File load(const std::string& rel) {
    File f;
    std::ifstream in(std::string(CRYPTO_VECTORS_DIR) + "/" + rel);
    if (!in) return f;
    f.found = true;
    Record cur;
    std::string section;
    std::string line;
    auto flush = [&] {
        if (!cur.empty()) {
            if (!section.empty()) cur["section"] = section;
            f.records.push_back(cur);
            cur.clear();
        }
    };
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty()) {
            flush();
            continue;
        }
        if (t[0] == '#') continue;
        if (t[0] == '[') {
            flush();
            std::string inner = lower(trim(t.substr(1, t.find(']') - 1)));
            if (inner.find('=') == std::string::npos) section = inner;
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string k = lower(trim(t.substr(0, eq)));
        if (cur.count(k) != 0) flush();
        cur[k] = trim(t.substr(eq + 1));
    }
    flush();
    return f;
}

inline std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

#define LOAD_VECTORS(var, rel)                                                                    \
    const ::vectors::File var = ::vectors::load(rel);                                            \
    ASSERT_TRUE(var.found) << "vector file " << (rel) << " not under " << CRYPTO_VECTORS_DIR     \
                           << " (tools/setup.sh installs python3-cryptography-vectors)";          \
    ASSERT_FALSE(var.records.empty())

}  // namespace vectors
