// The block ciphers against the published vectors of Debian's
// python3-cryptography-vectors: every record of each file, in the
// direction its section names, with multi-block messages also run in place.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/rijndael.h"
#include "crypto/rijndael_api.h"
#include "crypto/tests/vectors_host.h"
#include "host_kernel.h"

namespace {

using vectors::bytes;
using vectors::hex;
using Bytes = std::vector<uint8_t>;

// Gives fifteen paths, five kinds times three key sizes. The mode names the directory and the
// prefix starts the file name; they differ for CFB-1, where "CFB" and "CFB1" give
// ciphers/AES/CFB/CFB1GFSbox128.rsp.
std::vector<std::string> aes_files(const std::string& mode, const std::string& prefix) {
    std::vector<std::string> out;
    for (const char* kind : {"GFSbox", "KeySbox", "MMT", "VarKey", "VarTxt"})
        for (const char* bits : {"128", "192", "256"})
            out.push_back("ciphers/AES/" + mode + "/" + prefix + kind + bits + ".rsp");
    return out;
}

// A record with no section counts as encryption, so a file without section headings runs forward
// only.
bool decrypting(const vectors::Record& r) { return r.count("section") && r.at("section") == "decrypt"; }

// ECB and CBC through rijndael_set_key and the classic interface both.
TEST(AesVectors, EcbAndCbc) {
    // Counts the records that passed both interfaces. Without the floor after the loops, files
    // that parsed to nothing would leave the test green.
    size_t checked = 0;
    for (const std::string mode : {"ECB", "CBC"}) {
        for (const std::string& f : aes_files(mode, mode)) {
            LOAD_VECTORS(file, f);
            for (const auto& r : file.records) {
                if (r.count("key") == 0) continue;
                Bytes key = bytes(r.at("key")), pt = bytes(r.at("plaintext")), ct = bytes(r.at("ciphertext"));
                // ECB records carry no IV. The 16 zero bytes only give the memcpy and
                // rijndael_cipherInit something to read; the XORs below ignore the chain unless
                // the mode is CBC.
                Bytes iv = r.count("iv") ? bytes(r.at("iv")) : Bytes(16, 0);
                int bits = static_cast<int>(key.size() * 8);
                bool dec = decrypting(r);
                // Direction is settled once here: the input and the expected output swap roles,
                // and the code below is written in terms of in and want.
                const Bytes& in = dec ? ct : pt;
                const Bytes& want = dec ? pt : ct;
                rijndael_ctx ctx;
                ASSERT_EQ(rijndael_set_key(&ctx, key.data(), bits), 0);
                Bytes out(in.size());
                // A copy of the IV, because the loop overwrites chain with each ciphertext block
                // and rijndael_cipherInit further down still needs the original.
                uint8_t chain[16];
                std::memcpy(chain, iv.data(), 16);
                // rijndael_encrypt and rijndael_decrypt handle one block and know no mode, so CBC
                // is built around them here. Messages must be a multiple of 16 bytes.
                for (size_t i = 0; i < in.size(); i += 16) {
                    uint8_t blk[16];
                    if (!dec) {
                        // CBC encryption mixes the previous ciphertext into the plaintext before
                        // the cipher runs, and the block just produced becomes the next chain
                        // value.
                        for (int k = 0; k < 16; ++k) blk[k] = in[i + k] ^ (mode == "CBC" ? chain[k] : 0);
                        rijndael_encrypt(&ctx, blk, &out[i]);
                        std::memcpy(chain, &out[i], 16);
                    } else {
                        // Decryption reverses the order: cipher first, then XOR with the previous
                        // ciphertext. The chain then comes from the input, not from the output as
                        // in the branch above.
                        rijndael_decrypt(&ctx, &in[i], blk);
                        for (int k = 0; k < 16; ++k) out[i + k] = blk[k] ^ (mode == "CBC" ? chain[k] : 0);
                        std::memcpy(chain, &in[i], 16);
                    }
                }
                ASSERT_EQ(hex(out.data(), out.size()), hex(want.data(), want.size())) << f << " " << r.at("count");

                // The second pass, through the classic interface. The key is made for one
                // direction, so it must match the block call chosen below. These setup calls
                // report success as 1, where rijndael_set_key reports it as 0.
                keyInstance ki;
                cipherInstance ci;
                ASSERT_EQ(rijndael_makeKey(&ki, dec ? DIR_DECRYPT : DIR_ENCRYPT, bits, key.data()), 1);
                ASSERT_EQ(rijndael_cipherInit(&ci, mode == "ECB" ? MODE_ECB : MODE_CBC, iv.data()), 1);
                // With input and output in one buffer, CBC decryption overwrites ciphertext that
                // the next block still needs for its XOR, so the routine has to save it first.
                // Multi-block records exercise this; a single block could not show the loss.
                Bytes io = in;  // in place
                // This interface counts in bits and returns the number of bits handled: a 32-byte
                // message passes 256 and must get 256 back.
                int nbits = static_cast<int>(in.size() * 8);
                ASSERT_EQ(dec ? rijndael_blockDecrypt(&ci, &ki, io.data(), nbits, io.data())
                              : rijndael_blockEncrypt(&ci, &ki, io.data(), nbits, io.data()),
                          nbits);
                ASSERT_EQ(io, want) << f << " " << r.at("count");
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000u);
}

// CFB-1's vectors give a few bits as "0"/"1" text.  The classic interface
// works on whole blocks, and each output bit depends only on earlier
// ones, so the bits are padded to a block and the first n compared.
TEST(AesVectors, Cfb1) {
    size_t checked = 0;
    for (const std::string& f : aes_files("CFB", "CFB1")) {
        LOAD_VECTORS(file, f);
        for (const auto& r : file.records) {
            if (r.count("key") == 0) continue;
            Bytes key = bytes(r.at("key")), iv = bytes(r.at("iv"));
            // These two fields stay as text, one character per bit, and do not go through the hex
            // decoder as the key and IV do.
            std::string pt = r.at("plaintext"), ct = r.at("ciphertext");
            bool dec = decrypting(r);
            const std::string& in = dec ? ct : pt;
            const std::string& want = dec ? pt : ct;
            // Zeroed so that the bits after the message are defined padding. One block has room
            // for 128 message bits.
            uint8_t block[16] = {}, out[16];
            // The first character lands in the top bit of the first byte. "0110" sets 0x40 and
            // 0x20, giving 0x60, and character 9 would be bit 0x40 of block[1].
            for (size_t i = 0; i < in.size(); ++i)
                if (in[i] == '1') block[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            keyInstance ki;
            cipherInstance ci;
            int bits = static_cast<int>(key.size() * 8);
            ASSERT_EQ(rijndael_makeKey(&ki, dec ? DIR_DECRYPT : DIR_ENCRYPT, bits, key.data()), 1);
            ASSERT_EQ(rijndael_cipherInit(&ci, MODE_CFB1, iv.data()), 1);
            // The full padded block is processed, so the expected return is 128 however short the
            // message is.
            ASSERT_EQ(dec ? rijndael_blockDecrypt(&ci, &ki, block, 128, out)
                          : rijndael_blockEncrypt(&ci, &ki, block, 128, out),
                      128);
            std::string got;
            // Unpacks bits in the same top-first order as the packing above and stops at the
            // record's length, so output produced from the padding is never compared.
            for (size_t i = 0; i < want.size(); ++i) got += (out[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
            ASSERT_EQ(got, want) << f << " " << r.at("count");
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);
}

}  // namespace

#include "crypto/des.h"

namespace {

// CAVP's triple-DES files; KEYs (one key thrice) is single DES.  ECB and
// CBC, the interleaved CBC files excepted.
TEST(DesVectors, TripleDesEcbCbc) {
    // Two counters: every record adds to checked, while single grows only for records that were
    // also run through the one-key DES calls.
    size_t checked = 0, single = 0;
    for (const std::string mode : {"ECB", "CBC"}) {
        for (const char* kind : {"MMT1", "MMT2", "MMT3", "invperm", "permop", "subtab", "varkey", "vartext"}) {
            // The mode appears twice in the path: "ECB" with "MMT1" gives
            // ciphers/3DES/ECB/TECBMMT1.rsp.
            std::string f = "ciphers/3DES/" + mode + "/T" + mode + kind + ".rsp";
            LOAD_VECTORS(file, f);
            for (const auto& r : file.records) {
                if (r.count("plaintext") == 0) continue;
                Bytes k1, k2, k3;
                // A "keys" field stands for all three keys; otherwise the record must name key1,
                // key2 and key3 separately.
                if (r.count("keys")) {
                    k1 = k2 = k3 = bytes(r.at("keys"));
                } else {
                    k1 = bytes(r.at("key1"));
                    k2 = bytes(r.at("key2"));
                    k3 = bytes(r.at("key3"));
                }
                Bytes pt = bytes(r.at("plaintext")), ct = bytes(r.at("ciphertext"));
                bool dec = decrypting(r);
                const Bytes& in = dec ? ct : pt;
                const Bytes& want = dec ? pt : ct;
                // One schedule per key, serving both directions: the last argument of the cipher
                // calls picks the direction, 1 to encrypt and 0 to decrypt.
                des_key_schedule s1, s2, s3;
                des_set_key_unchecked(reinterpret_cast<const_des_cblock*>(k1.data()), s1);
                des_set_key_unchecked(reinterpret_cast<const_des_cblock*>(k2.data()), s2);
                des_set_key_unchecked(reinterpret_cast<const_des_cblock*>(k3.data()), s3);
                Bytes out(in.size());
                if (mode == "ECB") {
                    for (size_t i = 0; i < in.size(); i += 8)
                        des_ecb3_encrypt(reinterpret_cast<const_des_cblock*>(&in[i]),
                                         reinterpret_cast<des_cblock*>(&out[i]), s1, s2, s3, dec ? 0 : 1);
                } else {
                    // A local copy, since des_ede3_cbc_encrypt writes the IV back through its
                    // pointer.
                    des_cblock iv;
                    std::memcpy(iv, bytes(r.at("iv")).data(), 8);
                    des_ede3_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), s1, s2, s3, &iv,
                                         dec ? 0 : 1);
                    // After the call the IV must hold the last ciphertext block, which is what
                    // lets a caller continue a message in a further call. Ciphertext is the input
                    // when decrypting and the output when encrypting; for 24 bytes the comparison
                    // covers bytes 16 to 23.
                    EXPECT_EQ(0, std::memcmp(iv, (dec ? in : out).data() + in.size() - 8, 8));
                }
                ASSERT_EQ(hex(out.data(), out.size()), hex(want.data(), want.size())) << f << " " << r.at("count");
                // Triple DES encrypts, decrypts and encrypts again. With equal keys the first two
                // steps cancel and one encryption is left, so the same expected output also checks
                // the single-DES calls, with s1 alone as the schedule.
                if (r.count("keys")) {
                    // One key thrice is single DES.
                    Bytes one(in.size());
                    if (mode == "ECB") {
                        for (size_t i = 0; i < in.size(); i += 8)
                            des_ecb_encrypt(reinterpret_cast<const_des_cblock*>(&in[i]),
                                            reinterpret_cast<des_cblock*>(&one[i]), s1, dec ? 0 : 1);
                    } else {
                        // The IV is read from the record again because the triple-DES call has
                        // already moved its own copy on to the last ciphertext block.
                        des_cblock iv;
                        std::memcpy(iv, bytes(r.at("iv")).data(), 8);
                        des_ncbc_encrypt(in.data(), one.data(), static_cast<long>(in.size()), s1, &iv, dec ? 0 : 1);
                    }
                    ASSERT_EQ(one, want) << f << " " << r.at("count");
                    ++single;
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 1000u);
    // A separate floor, because checked alone could pass its limit even if no record had been
    // recognised as having one key.
    EXPECT_GT(single, 500u);
}

}  // namespace

#include "crypto/arc4.h"
#include "crypto/blowfish.h"
#include "crypto/camellia.h"
#include "crypto/gmac.h"

namespace {

// These records are used in both directions without looking at a section: the plaintext is
// encrypted and the ciphertext decrypted, each from the published value.
TEST(BlowfishVectors, EcbAndCbc) {
    size_t checked = 0;
    for (const char* f : {"ciphers/Blowfish/bf-ecb.txt", "ciphers/Blowfish/bf-cbc.txt"}) {
        LOAD_VECTORS(file, f);
        // The mode comes from the file name, and the IV is read only in the CBC case.
        bool cbc = std::string(f).find("cbc") != std::string::npos;
        for (const auto& r : file.records) {
            if (r.count("plaintext") == 0) continue;
            Bytes key = bytes(r.at("key")), pt = bytes(r.at("plaintext")), ct = bytes(r.at("ciphertext"));
            BF_KEY k;
            BF_set_key(&k, static_cast<int>(key.size()), key.data());
            Bytes out(pt.size()), back(pt.size());
            if (cbc) {
                // Two copies of the IV, because BF_cbc_encrypt updates the one it is given.
                // Sharing a copy would start the decryption from the last ciphertext block.
                Bytes iv = bytes(r.at("iv")), iv2 = iv;
                BF_cbc_encrypt(pt.data(), out.data(), static_cast<long>(pt.size()), &k, iv.data(), BF_ENCRYPT);
                BF_cbc_encrypt(ct.data(), back.data(), static_cast<long>(ct.size()), &k, iv2.data(), BF_DECRYPT);
            } else {
                // Blowfish blocks are 8 bytes, and the ECB call handles exactly one.
                for (size_t i = 0; i < pt.size(); i += 8) {
                    BF_ecb_encrypt(&pt[i], &out[i], &k, BF_ENCRYPT);
                    BF_ecb_encrypt(&ct[i], &back[i], &k, BF_DECRYPT);
                }
            }
            // Decryption started from the published ciphertext and not from out, so an error that
            // cancelled itself in a round trip would still fail one of these two checks.
            ASSERT_EQ(out, ct) << f << " " << r.at("count");
            ASSERT_EQ(back, pt) << f << " " << r.at("count");
            ++checked;
        }
    }
    EXPECT_GT(checked, 30u);
}

// The cipher's own tables ("K No.001 : 00 01 ..." lines, each key followed
// by its plaintext and ciphertext pairs): every pair both ways, in place,
// through the context and through the lower-level table calls.
TEST(CamelliaVectors, EcbAllKeyLengths) {
    size_t checked = 0;
    for (const char* bits : {"128", "192", "256"}) {
        const std::string f = std::string("ciphers/Camellia/camellia-") + bits + "-ecb.txt";
        std::ifstream in(std::string(CRYPTO_VECTORS_DIR) + "/" + f);
        ASSERT_TRUE(in) << f << " not under " << CRYPTO_VECTORS_DIR;
        // Both outlive a single line: a key stays in force until the next K line, and a plaintext
        // waits here for the C line that completes the pair.
        Bytes key, pt;
        std::string line;
        size_t here = 0;
        while (std::getline(in, line)) {
            const size_t colon = line.find(':');
            // Blank lines, "#" comments and headings without a colon carry no data.
            if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
            // Drops the spaces between bytes and a carriage return at the line end, so " 00 01"
            // reaches the hex decoder as "0001".
            std::string digits;
            for (char c : line.substr(colon + 1))
                if (c != ' ' && c != '\r') digits += c;
            const Bytes v = bytes(digits);
            if (line[0] == 'K') {
                key = v;
                // Ties the file's name to its contents: in the 128 file a key must be 16 bytes,
                // since 16 * 8 = 128.
                ASSERT_EQ(key.size() * 8, std::stoul(bits)) << f << " " << line;
            } else if (line[0] == 'P') {
                pt = v;
            } else if (line[0] == 'C') {
                // Fails if a C line arrives with no full plaintext block before it, since the
                // memcpy below reads 16 bytes.
                ASSERT_EQ(pt.size(), 16u) << f << " " << line;
                camellia_ctx ctx;
                ASSERT_EQ(camellia_set_key(&ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
                // One buffer serves as input and output both ways: it goes from plaintext to
                // ciphertext, is checked, and goes back.
                uint8_t io[16];
                std::memcpy(io, pt.data(), 16);
                camellia_encrypt(&ctx, io, io);
                ASSERT_EQ(hex(io, 16), hex(v.data(), 16)) << f << " " << line;
                camellia_decrypt(&ctx, io, io);
                ASSERT_EQ(hex(io, 16), hex(pt.data(), 16)) << f << " " << line;
                // The lower-level route expands the key into a bare table, and the key length must
                // be passed again with each call. It decrypts the published ciphertext into a
                // separate buffer.
                KEY_TABLE_TYPE table;
                Camellia_Ekeygen(static_cast<int>(key.size() * 8), key.data(), table);
                uint8_t out[16];
                Camellia_DecryptBlock(static_cast<int>(key.size() * 8), v.data(), table, out);
                ASSERT_EQ(hex(out, 16), hex(pt.data(), 16)) << f << " " << line;
                ++here;
            }
        }
        // An exact count per file, so one skipped or misread line fails here. The three files
        // together give the 3840 below.
        EXPECT_EQ(here, 1280u) << f;
        checked += here;
    }
    EXPECT_EQ(checked, 3840u);
}

// The CBC records (a chain of single blocks per key length), chained here.
TEST(CamelliaVectors, Cbc) {
    LOAD_VECTORS(file, "ciphers/Camellia/camellia-cbc.txt");
    size_t checked = 0;
    for (const auto& r : file.records) {
        if (r.count("key") == 0) continue;
        Bytes key = bytes(r.at("key")), iv = bytes(r.at("iv")), pt = bytes(r.at("plaintext")),
              ct = bytes(r.at("ciphertext"));
        camellia_ctx ctx;
        ASSERT_EQ(camellia_set_key(&ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
        Bytes out(pt.size()), back(ct.size());
        // A copy of the IV that moves along with the ciphertext, so iv itself stays intact for the
        // second loop.
        Bytes chain = iv;
        for (size_t i = 0; i < pt.size(); i += 16) {
            uint8_t blk[16];
            for (int k = 0; k < 16; ++k) blk[k] = pt[i + k] ^ chain[k];
            camellia_encrypt(&ctx, blk, &out[i]);
            chain.assign(&out[i], &out[i] + 16);
        }
        // The chain now holds the last ciphertext block, so it must go back to the IV before
        // decryption starts.
        chain = iv;
        for (size_t i = 0; i < ct.size(); i += 16) {
            camellia_decrypt(&ctx, &ct[i], &back[i]);
            for (int k = 0; k < 16; ++k) back[i + k] ^= chain[k];
            // The next chain value is the published ciphertext block, so a wrong encryption above
            // cannot spread into this loop.
            chain.assign(&ct[i], &ct[i] + 16);
        }
        ASSERT_EQ(out, ct) << r.at("count");
        ASSERT_EQ(back, pt) << r.at("count");
        ++checked;
    }
    EXPECT_EQ(checked, 12u);
}

// A context whose key was refused has no table to run on: using it is the
// caller's bug, and must not pass its input through as if encrypted.
TEST(Camellia, block_operations_on_a_refused_key_panic) {
    camellia_ctx ctx;
    const uint8_t key[16] = {};
    uint8_t io[16] = {};
    // 64 bits is no Camellia key length. The refusal must also set the stored length to 0, because
    // ctx starts uninitialised and both panic messages below quote that 0.
    ASSERT_EQ(camellia_set_key(&ctx, key, 64), -1);
    HOST_EXPECT_PANIC(camellia_encrypt(&ctx, io, io), "Camellia_EncryptBlock: key length 0");
    HOST_EXPECT_PANIC(camellia_decrypt(&ctx, io, io), "Camellia_DecryptBlock: key length 0");
}

// RFC 6229: keystream windows at offsets up to 4096 for every key length.
TEST(Arc4Vectors, Rfc6229) {
    size_t checked = 0;
    for (const char* bits : {"40", "56", "64", "80", "128", "192", "256"}) {
        std::string f = std::string("ciphers/ARC4/rfc-6229-") + bits + ".txt";
        LOAD_VECTORS(file, f);
        for (const auto& r : file.records) {
            if (r.count("offset") == 0) continue;
            Bytes key = bytes(r.at("key")), ct = bytes(r.at("ciphertext"));
            size_t off = std::stoul(r.at("offset"));
            // A fresh context for each record, since generating keystream advances the state and
            // every offset counts from the first byte.
            arc4_ctx c;
            arc4_setkey(&c, key.data(), static_cast<unsigned>(key.size()));
            // RC4 cannot jump ahead, so the stream is generated from the start and only its tail
            // compared. An offset of 4096 with a 16-byte window generates 4112 bytes.
            Bytes stream(off + ct.size());
            arc4_stream(&c, stream.data(), stream.size());
            ASSERT_EQ(Bytes(stream.begin() + static_cast<long>(off), stream.end()), ct) << f << " offset " << off;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

// Every CAVP GCM encryption record with empty plaintext and a 96-bit IV is
// a GMAC of its AAD and the lengths block.
TEST(GmacVectors, GcmWithEmptyPlaintext) {
    size_t checked = 0;
    for (const char* bits : {"128", "192", "256"}) {
        std::string f = std::string("ciphers/AES/GCM/gcmEncryptExtIV") + bits + ".rsp";
        LOAD_VECTORS(file, f);
        for (const auto& r : file.records) {
            // Keeps records with a tag and no plaintext; any other would need encryption, which
            // GMAC does not do.
            if (r.count("tag") == 0 || !r.at("pt").empty()) continue;
            Bytes key = bytes(r.at("key")), iv = bytes(r.at("iv")), aad = bytes(r.at("aad")),
                  tag = bytes(r.at("tag"));
            if (iv.size() != 12) continue;
            // The key setup takes the AES key followed by the first 4 IV bytes, so a 16-byte key
            // becomes 20 bytes. The other 8 IV bytes go to AES_GMAC_Reinit.
            Bytes ks = key;
            ks.insert(ks.end(), iv.begin(), iv.begin() + 4);
            // GCM's closing block: the AAD length in bits as a big-endian 64-bit number, then the
            // ciphertext length, which stays zero here. For 20 bytes of AAD the count is 160, so
            // lengths[7] is 0xa0.
            uint8_t lengths[16] = {};
            uint64_t abits = aad.size() * 8;
            for (int i = 0; i < 8; ++i) lengths[7 - i] = static_cast<uint8_t>(abits >> (8 * i));
            AES_GMAC_CTX c;
            AES_GMAC_Init(&c);
            AES_GMAC_Setkey(&c, ks.data(), static_cast<uint16_t>(ks.size()));
            AES_GMAC_Reinit(&c, iv.data() + 4, 8);
            // The AAD fed in two calls, split at a block boundary.
            size_t cut = aad.size() / 32 * 16;
            AES_GMAC_Update(&c, aad.data(), static_cast<uint16_t>(cut));
            AES_GMAC_Update(&c, aad.data() + cut, static_cast<uint16_t>(aad.size() - cut));
            // The lengths must start a new block, so when the AAD ends partway through one, as 20
            // bytes do, the update before this has to have padded it with zeros.
            AES_GMAC_Update(&c, lengths, 16);
            uint8_t out[16];
            AES_GMAC_Final(out, &c);
            // Compares only as many bytes as the record's tag holds, because a shorter GCM tag is
            // the leading part of the full one.
            ASSERT_EQ(hex(out, tag.size()), hex(tag.data(), tag.size())) << f << " " << r.at("count");
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);
}

}  // namespace

#include "crypto/cast128.h"

namespace {

// The RFC's examples and the CBC records (chained here over the block
// calls), both ways.
TEST(Cast128Vectors, EcbAndCbc) {
    size_t checked = 0;
    for (const char* f : {"ciphers/CAST5/cast5-ecb.txt", "ciphers/CAST5/cast5-cbc.txt"}) {
        LOAD_VECTORS(file, f);
        for (const auto& r : file.records) {
            if (r.count("plaintext") == 0) continue;
            Bytes key = bytes(r.at("key")), pt = bytes(r.at("plaintext")), ct = bytes(r.at("ciphertext"));
            Bytes iv = r.count("iv") ? bytes(r.at("iv")) : Bytes(8, 0);
            // Here the presence of an IV, not the file name, selects CBC.
            const bool cbc = r.count("iv") != 0;
            cast128_key k;
            cast128_setkey(&k, key.data(), static_cast<int>(key.size()));
            Bytes out(pt.size()), back(pt.size());
            // Both directions run in the same loop, so each needs its own chain value: chain
            // follows the ciphertext being produced, dchain the published one.
            Bytes chain = iv, dchain = iv;
            for (size_t i = 0; i < pt.size(); i += 8) {
                uint8_t blk[8];
                for (int j = 0; j < 8; ++j) blk[j] = static_cast<uint8_t>(pt[i + j] ^ (cbc ? chain[j] : 0));
                cast128_encrypt(&k, blk, &out[i]);
                chain.assign(out.begin() + i, out.begin() + i + 8);
                cast128_decrypt(&k, &ct[i], &back[i]);
                // The cbc test sits in the loop condition, so ECB skips the XOR altogether.
                for (int j = 0; j < 8 && cbc; ++j) back[i + j] ^= dchain[j];
                dchain.assign(ct.begin() + i, ct.begin() + i + 8);
            }
            ASSERT_EQ(out, ct) << f << " " << r.at("count");
            ASSERT_EQ(back, pt) << f << " " << r.at("count");
            ++checked;
        }
    }
    EXPECT_EQ(checked, 23u);
}

// RFC 2144 B.2: a million rounds of each half-key encrypting the other's
// halves, through every S-box entry the schedule and rounds can reach.
TEST(Cast128Vectors, MaintenanceTest) {
    Bytes a = bytes("0123456712345678234567893456789a"), b = a;
    cast128_key k;
    // Order matters: a is encrypted under b, half by half and in place, and then b under the a
    // just changed. Each pass feeds the next, so a single wrong block anywhere changes the final
    // values.
    for (int i = 0; i < 1000000; ++i) {
        cast128_setkey(&k, b.data(), 16);
        cast128_encrypt(&k, &a[0], &a[0]);
        cast128_encrypt(&k, &a[8], &a[8]);
        cast128_setkey(&k, a.data(), 16);
        cast128_encrypt(&k, &b[0], &b[0]);
        cast128_encrypt(&k, &b[8], &b[8]);
    }
    EXPECT_EQ(a, bytes("eea9d0a249fd3ba6b3436fb89d6dca92"));
    EXPECT_EQ(b, bytes("b2c95eb00c31ad7180ac05b8e83d696e"));
}

}  // namespace
