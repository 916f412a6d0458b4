// The digests against the published vectors: CAVP's SHA-1 and SHA-2 short
// and long messages (every byte length 0 to 64 or 128, then long ones),
// RFC 1321's MD5 suite and RIPEMD-160's list.  Short messages are also
// hashed split at every offset, from every alignment.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/tests/digest_desc.h"
#include "crypto/tests/vectors_host.h"

namespace {

// Checks the digests against files of published vectors, one parameterised test per file. Match
// looks the digest up by name, loads the records and hashes each message in two updates, from
// eight alignments and at a series of cut points. kFiles supplies the parameters, and the
// instantiation derives each test's name from its file path.
struct VectorFile {
    const char* digest;
    const char* file;
    bool split_every_offset;
};

const VectorFile kFiles[] = {
    {"md5", "hashes/MD5/rfc-1321.txt", true},
    {"rmd160", "hashes/ripemd160/ripevectors.txt", true},
    {"sha1", "hashes/SHA1/SHA1ShortMsg.rsp", true},
    {"sha1", "hashes/SHA1/SHA1LongMsg.rsp", false},
    {"sha224", "hashes/SHA2/SHA224ShortMsg.rsp", true},
    {"sha224", "hashes/SHA2/SHA224LongMsg.rsp", false},
    {"sha256", "hashes/SHA2/SHA256ShortMsg.rsp", true},
    {"sha256", "hashes/SHA2/SHA256LongMsg.rsp", false},
    {"sha384", "hashes/SHA2/SHA384ShortMsg.rsp", true},
    {"sha384", "hashes/SHA2/SHA384LongMsg.rsp", false},
    {"sha512", "hashes/SHA2/SHA512ShortMsg.rsp", true},
    {"sha512", "hashes/SHA2/SHA512LongMsg.rsp", false},
};

class DigestVectors : public ::testing::TestWithParam<VectorFile> {};

TEST_P(DigestVectors, Match) {
    const VectorFile& vf = GetParam();
    const DigestDesc* d = digest_by_name(vf.digest);
    ASSERT_NE(d, nullptr);
    LOAD_VECTORS(file, vf.file);
    size_t checked = 0;
    for (const auto& r : file.records) {
        if (r.count("md") == 0 || r.count("msg") == 0) continue;
        // The file gives lengths in bits, the digest calls take bytes.
        size_t len = std::stoul(r.at("len")) / 8;
        std::vector<uint8_t> msg = vectors::bytes(r.at("msg"));
        msg.resize(len);  // "Msg = 00" stands for the empty message
        const std::string want = vectors::lower(r.at("md"));
        AnyDigestCtx ctx;
        uint8_t out[64];
        // Alignments 1..7 put the whole-block loop on the copying path.
        std::vector<uint8_t> buf(len + 8);
        for (size_t shift = 0; shift < 8; ++shift) {
            // The eight spare bytes in buf leave room for the largest shift, 7, and keep it
            // non-empty for a zero-length message.
            std::memcpy(buf.data() + shift, msg.data(), len);
            const uint8_t* p = buf.data() + shift;
            // Long messages get only a few cuts, as trying each offset would cost quadratic time:
            // 1000 bytes give a step of 143 and the seven cuts 0 to 858.
            size_t step = vf.split_every_offset ? 1 : (len / 7 + 1);
            for (size_t cut = 0; cut <= len; cut += step) {
                d->init(&ctx);
                d->update(&ctx, p, static_cast<uint32_t>(cut));
                d->update(&ctx, p + cut, static_cast<uint32_t>(len - cut));
                d->final(out, &ctx);
                ASSERT_EQ(vectors::hex(out, d->digest_len), want)
                    << vf.file << " Len=" << len * 8 << " shift " << shift << " cut " << cut;
            }
        }
        ++checked;
    }
    // Without this, a file yielding no usable records would pass with nothing checked.
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, DigestVectors, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<VectorFile>& i) {
                             std::string s = i.param.file;
                             std::string out;
                             // Test names allow no dots or dashes, so "rfc-1321.txt" becomes
                             // "rfc_1321_txt". Base names in kFiles must stay distinct after this,
                             // since duplicate test names are rejected.
                             for (char c : s.substr(s.rfind('/') + 1))
                                 out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return out;
                         });

}  // namespace
