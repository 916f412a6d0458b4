// A host driver over the kernel's CTR_DRBG, ChaCha block, entropy pool and
// statistical tests for rnd_compare.py: one request a line on stdin, the
// answer on stdout.  Requests (fields separated by spaces, "-" for empty
// hex or for a step left out):
//
//   drbg E N P RE RA A1 A2 LEN   instantiate (E, N, P), reseed (RE, RA)
//                                unless RE is "-", two generates of LEN with
//                                inputs A1 and A2; answers both outputs
//   drbg-refuse                  answers the generate results for length 0,
//                                above the reseed interval and after destroy
//   chacha ROUNDS KEY IN         one block (words little-endian)
//   pool DATA... EXTRACT MODE    adds each DATA (hex:entropy), extracts EXTRACT
//                                bytes; answers cursor, rotation, stats, pool
//                                words and output
//   rngtest BLOCK                the failure lines, then "failures N"
//
// A malformed request answers "error".

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/chacha_core.h"
#include "crypto/nist_ctr_drbg.h"
#include "sys/rndpool.h"
#include "sys/rngtest.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"
#include "tests/host/hex_wire.h"

// The kernel's printf is not linked into this driver: the test's failure
// lines go to stdout, ahead of the request's answer.
// Nor is the C entry point of explicit_memset.
extern "C" void* explicit_memset(void* dst, int c, size_t len) noexcept { return libkern::explicit_memset(dst, c, len); }

namespace kern {
int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    return n;
}
}  // namespace kern

namespace {

using hexwire::Bytes;
using hexwire::hex;
using hexwire::unhex;

const uint8_t* ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

std::string answer(std::istringstream& in) {
    std::string op;
    in >> op;
    if (op == "drbg") {
        std::string f[7];
        int len = 0;
        for (auto& s : f) in >> s;
        in >> len;
        Bytes e = unhex(f[0]), n = unhex(f[1]), p = unhex(f[2]), a1 = unhex(f[5]), a2 = unhex(f[6]);
        NIST_CTR_DRBG d;
        if (nist_ctr_drbg_instantiate(&d, ptr(e), int(e.size()), ptr(n), int(n.size()), ptr(p), int(p.size())))
            return "error";
        if (f[3] != "-") {
            Bytes re = unhex(f[3]), ra = unhex(f[4]);
            if (nist_ctr_drbg_reseed(&d, ptr(re), int(re.size()), ptr(ra), int(ra.size()))) return "error";
        }
        Bytes o1(len), o2(len);
        if (nist_ctr_drbg_generate(&d, o1.data(), len, ptr(a1), int(a1.size()))) return "error";
        if (nist_ctr_drbg_generate(&d, o2.data(), len, ptr(a2), int(a2.size()))) return "error";
        nist_ctr_drbg_destroy(&d);
        return hex(o1.data(), o1.size()) + " " + hex(o2.data(), o2.size());
    }
    if (op == "drbg-refuse") {
        NIST_CTR_DRBG d;
        uint8_t e[16] = {1}, out[16];
        nist_ctr_drbg_instantiate(&d, e, 16, nullptr, 0, nullptr, 0);
        std::string r = std::to_string(nist_ctr_drbg_generate(&d, out, 0, nullptr, 0));
        d.reseed_counter = NIST_CTR_DRBG_RESEED_INTERVAL;
        r += " " + std::to_string(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0));
        r += " " + std::to_string(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0));
        nist_ctr_drbg_instantiate(&d, e, 16, nullptr, 0, nullptr, 0);
        nist_ctr_drbg_destroy(&d);
        r += " " + std::to_string(nist_ctr_drbg_generate(&d, out, 16, nullptr, 0));
        return r;
    }
    if (op == "chacha") {
        int rounds;
        std::string k, i;
        in >> rounds >> k >> i;
        Bytes kb = unhex(k), ib = unhex(i);
        if (kb.size() != 32 || ib.size() != 16) return "error";
        uint32_t key[8], inw[4], out[16];
        for (int w = 0; w < 8; ++w)
            key[w] = kb[4 * w] | kb[4 * w + 1] << 8 | kb[4 * w + 2] << 16 | uint32_t(kb[4 * w + 3]) << 24;
        for (int w = 0; w < 4; ++w)
            inw[w] = ib[4 * w] | ib[4 * w + 1] << 8 | ib[4 * w + 2] << 16 | uint32_t(ib[4 * w + 3]) << 24;
        chacha_core_rounds(out, inw, key, crypto_core_constant32, rounds);
        uint8_t bytes[64];
        for (int w = 0; w < 16; ++w)
            for (int b = 0; b < 4; ++b) bytes[4 * w + b] = uint8_t(out[w] >> (8 * b));
        return hex(bytes, 64);
    }
    if (op == "pool") {
        std::vector<std::string> fields;
        for (std::string s; in >> s;) fields.push_back(s);
        if (fields.size() < 2) return "error";
        static rndpool_t pool;
        pool = {};
        rndpool_init(&pool);
        for (size_t k = 0; k + 2 < fields.size(); ++k) {
            size_t colon = fields[k].find(':');
            Bytes data = unhex(fields[k].substr(0, colon));
            uint32_t ent = colon == std::string::npos ? 0 : uint32_t(std::stoul(fields[k].substr(colon + 1)));
            rndpool_add_data(&pool, ptr(data), uint32_t(data.size()), ent);
        }
        uint32_t want = uint32_t(std::stoul(fields[fields.size() - 2]));
        uint32_t mode = uint32_t(std::stoul(fields.back()));
        Bytes out(want);
        uint32_t got = rndpool_extract_data(&pool, out.data(), want, mode);
        std::ostringstream r;
        r << pool.cursor << " " << pool.rotate << " " << hex(&pool.stats, sizeof pool.stats) << " "
          << hex(pool.pool, sizeof pool.pool) << " " << hex(out.data(), got);
        return r.str();
    }
    if (op == "rngtest") {
        std::string b;
        in >> b;
        Bytes data = unhex(b);
        if (data.size() != RNGTEST_BYTES) return "error";
        static rngtest_t rc;
        std::copy(data.begin(), data.end(), rc.rt_b);
        snprintf(rc.rt_name, sizeof rc.rt_name, "oracle");
        int n = rngtest(&rc);
        return "failures " + std::to_string(n);
    }
    return "error";
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string r;
        try {
            r = answer(in);
        } catch (...) {
            r = "error";
        }
        std::cout << r << std::endl;
    }
    return 0;
}
