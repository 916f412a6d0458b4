// A host driver over the kernel's digests and ciphers for
// crypto_compare.py: one request a line on stdin, one hex answer a line on
// stdout.  Requests (fields separated by spaces, "-" for empty hex):
//
//   digest NAME CUT DATA          NAME as in digest_desc.h; two Updates cut at CUT
//   aes-ecb KEY DATA              encrypt, the tail zero-padded to a block;
//   aes-cbc KEY IV DATA             the answer is the ciphertext, and the
//                                   request fails if decryption does not give
//                                   the padded data back
//   des-cbc KEY IV DATA           one key: DES; three keys (24 bytes): 3DES
//   bf-cbc KEY IV DATA            Blowfish
//   cast-ecb KEY DATA             CAST-128, the tail zero-padded, in place
//   rc4 KEY DATA
//   xcbc KEY DATA                 the 16-byte tag
//   gmac KEY SALT IV AAD          GMAC over the AAD and its lengths block
//
// A malformed request answers "error".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/aes_xcbc_mac.h"
#include "crypto/arc4.h"
#include "crypto/blowfish.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/gmac.h"
#include "crypto/rijndael.h"
#include "crypto/tests/digest_desc.h"
#include "sys/systm.h"
#include "tests/host/hex_wire.h"

// The kernel's snprintf is not linked into this driver; des_options, its
// only user here, gets the host's.
namespace kern {
// Answers crypto requests read from stdin by running the kernel's digests and ciphers. main hands
// each line to answer, which splits it into fields, checks their count, decodes the hex and either
// calls a cipher helper or drives the digest, RC4 or MAC code itself. The block cipher helpers
// decrypt their own output and compare it with the padded input, so a ciphertext is returned only
// when the inverse agrees. Contexts and key schedules are locals, so no cipher state passes from
// one request to the next.
int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
}  // namespace kern

namespace {

using hexwire::Bytes;
using hexwire::hex;
using hexwire::unhex;

// Rounds the length up to a multiple of block: with block 8, 13 bytes become 16, while 16 stay 16
// and empty stays empty.
Bytes padded(Bytes b, size_t block) {
    b.resize((b.size() + block - 1) / block * block, 0);
    return b;
}

std::string aes(const std::string& mode, const Bytes& key, const Bytes& iv, const Bytes& data) {
    rijndael_ctx ctx;
    // The key length is passed in bits, so 16 bytes become 128; a length the cipher refuses ends
    // the request here.
    if (rijndael_set_key(&ctx, key.data(), static_cast<int>(key.size() * 8)) != 0) return "error";
    Bytes pt = padded(data, 16), ct(pt.size()), back(pt.size());
    // In ECB mode chain stays zero, which makes the XOR below a no-op and lets one loop serve both
    // modes.
    uint8_t chain[16] = {};
    if (mode == "cbc") std::memcpy(chain, iv.data(), 16);
    for (size_t i = 0; i < pt.size(); i += 16) {
        uint8_t b[16];
        for (int k = 0; k < 16; ++k) b[k] = pt[i + k] ^ chain[k];
        rijndael_encrypt(&ctx, b, &ct[i]);
        if (mode == "cbc") std::memcpy(chain, &ct[i], 16);
    }
    // Encryption left the last ciphertext block in chain, so decryption has to start again from
    // the IV.
    std::memset(chain, 0, 16);
    if (mode == "cbc") std::memcpy(chain, iv.data(), 16);
    for (size_t i = 0; i < ct.size(); i += 16) {
        rijndael_decrypt(&ctx, &ct[i], &back[i]);
        for (int k = 0; k < 16; ++k) back[i + k] ^= chain[k];
        if (mode == "cbc") std::memcpy(chain, &ct[i], 16);
    }
    if (back != pt) return "error roundtrip";
    return hex(ct);
}

// The IV is taken by value because the cipher calls update it; iv2 keeps the starting value for
// the decryption.
std::string des_cbc(const Bytes& key, Bytes iv, const Bytes& data) {
    if ((key.size() != 8 && key.size() != 24) || iv.size() != 8) return "error";
    des_key_schedule s[3];
    // A 24-byte key gives schedules from offsets 0, 8 and 16; an 8-byte key fills all three alike,
    // and only s[0] is used.
    for (int i = 0; i < 3; ++i)
        des_set_key_unchecked(reinterpret_cast<const_des_cblock*>(key.data() + (key.size() == 24 ? 8 * i : 0)), s[i]);
    Bytes ct(padded(data, 8).size()), back(ct.size());
    Bytes iv2 = iv;
    if (key.size() == 8) {
        // The unpadded length goes in and the cipher zero-pads the tail itself, so ct must have
        // the rounded-up size: 13 bytes in, 16 out.
        des_ncbc_encrypt(data.data(), ct.data(), static_cast<long>(data.size()), s[0],
                         reinterpret_cast<des_cblock*>(iv.data()), DES_ENCRYPT);
        des_ncbc_encrypt(ct.data(), back.data(), static_cast<long>(ct.size()), s[0],
                         reinterpret_cast<des_cblock*>(iv2.data()), DES_DECRYPT);
    } else {
        des_ede3_cbc_encrypt(data.data(), ct.data(), static_cast<long>(data.size()), s[0], s[1], s[2],
                             reinterpret_cast<des_cblock*>(iv.data()), DES_ENCRYPT);
        des_ede3_cbc_encrypt(ct.data(), back.data(), static_cast<long>(ct.size()), s[0], s[1], s[2],
                             reinterpret_cast<des_cblock*>(iv2.data()), DES_DECRYPT);
    }
    if (back != padded(data, 8)) return "error roundtrip";
    // Both directions must leave the last ciphertext block in the IV. Empty data is excluded
    // because ct.size() - 8 would wrap around.
    if (!ct.empty() && (std::memcmp(iv.data(), &ct[ct.size() - 8], 8) != 0 || iv != iv2)) return "error iv";
    return hex(ct);
}

std::string bf_cbc(const Bytes& key, Bytes iv, const Bytes& data) {
    if (iv.size() != 8) return "error";
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(key.size()), key.data());
    Bytes ct(padded(data, 8).size()), back(ct.size());
    Bytes iv2 = iv;
    BF_cbc_encrypt(data.data(), ct.data(), static_cast<long>(data.size()), &k, iv.data(), BF_ENCRYPT);
    BF_cbc_encrypt(ct.data(), back.data(), static_cast<long>(ct.size()), &k, iv2.data(), BF_DECRYPT);
    if (back != padded(data, 8)) return "error roundtrip";
    // Only the two final chaining values are compared with each other, so this also holds for
    // empty data.
    if (iv != iv2) return "error iv";
    return hex(ct);
}

std::string cast_ecb(const Bytes& key, const Bytes& data) {
    cast128_key k;
    cast128_setkey(&k, key.data(), static_cast<int>(key.size()));
    Bytes ct = padded(data, 8);
    // Input and output are the same block, so this exercises the cipher in place.
    for (size_t i = 0; i < ct.size(); i += 8) cast128_encrypt(&k, &ct[i], &ct[i]);
    Bytes back = ct;
    for (size_t i = 0; i < back.size(); i += 8) cast128_decrypt(&k, &back[i], &back[i]);
    if (back != padded(data, 8)) return "error roundtrip";
    return hex(ct);
}

std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // The exception is caught in main and becomes "error", so a wrong field count stops the
    // request before f is indexed.
    auto need = [&](size_t n) {
        if (f.size() != n) throw std::runtime_error("fields");
    };
    if (op == "digest") {
        need(3);
        const DigestDesc* d = digest_by_name(f[0].c_str());
        if (d == nullptr) return "error";
        Bytes data = unhex(f[2]);
        // stoul throws when the field does not start with a number, which main also turns into
        // "error".
        size_t cut = std::stoul(f[1]);
        // A cut past the end would make data.size() - cut wrap. Cuts of 0 and data.size() are
        // allowed and make one update empty.
        if (cut > data.size()) return "error";
        AnyDigestCtx ctx;
        uint8_t out[64];
        d->init(&ctx);
        d->update(&ctx, data.data(), static_cast<uint32_t>(cut));
        d->update(&ctx, data.data() + cut, static_cast<uint32_t>(data.size() - cut));
        d->final(out, &ctx);
        return hex(out, d->digest_len);
    }
    if (op == "aes-ecb") {
        need(2);
        // The 16-byte IV only fills the parameter; aes does not read it in ECB mode.
        return aes("ecb", unhex(f[0]), Bytes(16), unhex(f[1]));
    }
    if (op == "aes-cbc") {
        need(3);
        return aes("cbc", unhex(f[0]), unhex(f[1]), unhex(f[2]));
    }
    if (op == "des-cbc") {
        need(3);
        return des_cbc(unhex(f[0]), unhex(f[1]), unhex(f[2]));
    }
    if (op == "bf-cbc") {
        need(3);
        return bf_cbc(unhex(f[0]), unhex(f[1]), unhex(f[2]));
    }
    if (op == "cast-ecb") {
        need(2);
        return cast_ecb(unhex(f[0]), unhex(f[1]));
    }
    if (op == "rc4") {
        need(2);
        Bytes key = unhex(f[0]), data = unhex(f[1]);
        arc4_ctx c;
        arc4_setkey(&c, key.data(), static_cast<unsigned>(key.size()));
        arc4_encrypt(&c, data.data(), data.data(), static_cast<int>(data.size()));
        return hex(data);
    }
    if (op == "xcbc") {
        need(2);
        Bytes key = unhex(f[0]), data = unhex(f[1]);
        aes_xcbc_ctx c;
        if (aes_xcbc_mac_init(&c, key.data(), static_cast<unsigned>(key.size())) != 0) return "error";
        aes_xcbc_mac_loop(&c, data.data(), static_cast<unsigned>(data.size()));
        uint8_t out[16];
        aes_xcbc_mac_result(out, &c);
        return hex(out, 16);
    }
    if (op == "gmac") {
        need(4);
        Bytes key = unhex(f[0]), salt = unhex(f[1]), iv = unhex(f[2]), aad = unhex(f[3]);
        if (salt.size() != 4 || iv.size() != 8) return "error";
        // The key setup takes key and salt as one string, so a 16-byte key is passed as 20 bytes.
        key.insert(key.end(), salt.begin(), salt.end());
        AES_GMAC_CTX c;
        AES_GMAC_Init(&c);
        AES_GMAC_Setkey(&c, key.data(), static_cast<uint16_t>(key.size()));
        AES_GMAC_Reinit(&c, iv.data(), 8);
        AES_GMAC_Update(&c, aad.data(), static_cast<uint16_t>(aad.size()));
        uint8_t lengths[16] = {};
        uint64_t bits = aad.size() * 8;
        // Stores the AAD's bit count big-endian in the first eight bytes: 20 bytes are 160 bits,
        // so lengths[7] is 0xa0. The second half stays zero because there is no ciphertext.
        for (int i = 0; i < 8; ++i) lengths[7 - i] = static_cast<uint8_t>(bits >> (8 * i));
        AES_GMAC_Update(&c, lengths, 16);
        uint8_t out[16];
        AES_GMAC_Final(out, &c);
        return hex(out, 16);
    }
    return "error";
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        std::string a;
        // Catching per line keeps answers matched to requests: a bad one costs only its own
        // answer.
        try {
            a = answer(line);
        } catch (const std::exception&) {
            a = "error";
        }
        // cin is tied to cout by default, so this is flushed before the next read and a peer
        // waiting for it is not stalled.
        std::cout << a << '\n';
    }
    return 0;
}
