// The compression transform against independent peers (python3's zlib
// module and Debian's gzip, run as programs) and over a recording
// allocator: kern_malloc and kern_free are wrapped (tests.cmake), so each
// test sees every size asked for, can make any one allocation fail, and
// checks that nothing outlives a call but the buffer handed back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "opencrypto/deflate.h"
#include "sys/malloc.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct alloc_log {
    std::vector<size_t> sizes;    // every request, in order
    std::map<void*, size_t> live;  // blocks not yet freed
    int fail_at = -1;             // index of the request that fails
    bool waited = false;          // an allocation that may sleep
};
alloc_log g_log;

}  // namespace

extern "C" void* __wrap_kern_malloc(size_t size, int flags) {
    const int idx = static_cast<int>(g_log.sizes.size());
    g_log.sizes.push_back(size);
    if (!(flags & M_NONBLOCK)) g_log.waited = true;
    if (idx == g_log.fail_at) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    if (flags & M_ZEROFILL) std::memset(p, 0, size);
    g_log.live[p] = size;
    return p;
}

extern "C" void __wrap_kern_free(void* p) {
    if (p == nullptr) return;
    auto it = g_log.live.find(p);
    ASSERT_NE(it, g_log.live.end()) << "kern_free of a block not allocated, or freed twice";
    g_log.live.erase(it);
    std::free(p);
}

namespace {

class Deflate : public ::testing::Test {
protected:
    void SetUp() override { g_log = alloc_log{}; }
    void TearDown() override {
        // Only blocks handed back may remain, and the test frees those.
        EXPECT_TRUE(g_log.live.empty()) << g_log.live.size() << " blocks leaked";
        for (auto& [p, n] : g_log.live) std::free(p);
        g_log.live.clear();
        EXPECT_FALSE(g_log.waited) << "an allocation that may sleep";
    }

    // Runs a routine; a result is copied out and its buffer freed.
    template <typename F>
    static uint32_t call(F f, const Bytes& in, int decomp, Bytes* result, uint32_t hint = 0,
                         uint8_t** out_seen = nullptr) {
        Bytes copy = in;
        uint8_t* sentinel = reinterpret_cast<uint8_t*>(&g_log);
        uint8_t* out = sentinel;
        const uint32_t n = f(copy.empty() ? nullptr : copy.data(), static_cast<uint32_t>(copy.size()), decomp, &out,
                             hint);
        if (out_seen != nullptr) *out_seen = out;
        if (n != 0) {
            EXPECT_NE(out, sentinel);
            EXPECT_EQ(g_log.live.count(out), 1u) << "result not a kern_malloc block";
            EXPECT_GE(g_log.live[out], n);
            if (result != nullptr) result->assign(out, out + n);
            kern_free(out);
        }
        return n;
    }
};

uint8_t* const kUntouched = reinterpret_cast<uint8_t*>(&g_log);

// A shell command with stdin from data and stdout captured; the exit
// status through *status.
Bytes run(const std::string& cmd, const Bytes& data, int* status = nullptr) {
    char in_path[] = "/tmp/deflate_test_in_XXXXXX";
    char out_path[] = "/tmp/deflate_test_out_XXXXXX";
    const int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    if (!data.empty()) {
        EXPECT_EQ(write(in_fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    close(in_fd);
    close(out_fd);
    const std::string full = "(" + cmd + ") < " + in_path + " > " + out_path;
    const int rc = std::system(full.c_str());
    std::ifstream f(out_path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_path);
    unlink(out_path);
    if (status != nullptr)
        *status = rc;
    else
        EXPECT_EQ(rc, 0) << cmd;
    return out;
}

const std::string kPython = "/usr/bin/python3 -c ";

Bytes py_raw_inflate(const Bytes& d) {
    return run(kPython + "'import sys,zlib; o=zlib.decompressobj(-15); "
                         "sys.stdout.buffer.write(o.decompress(sys.stdin.buffer.read())+o.flush()); "
                         "sys.exit(0 if o.eof else 3)'",
               d);
}

// Python's zlib with this system's stream settings: level -1, method 8,
// window -12, memory level 8, default strategy.
Bytes py_raw_deflate(const Bytes& d) {
    return run(kPython + "'import sys,zlib; o=zlib.compressobj(-1,8,-12,8,0); "
                         "sys.stdout.buffer.write(o.compress(sys.stdin.buffer.read())+o.flush())'",
               d);
}

uint32_t py_crc32(const Bytes& d) {
    const Bytes out = run(kPython + "'import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))'", d);
    return static_cast<uint32_t>(std::stoul(std::string(out.begin(), out.end())));
}

Bytes from_hex(const char* s) {
    Bytes b;
    for (; s[0] && s[1]; s += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return b;
}

Bytes text(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog while zlib counts its bits; ";
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return b;
}

Bytes noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Inputs of the shapes that matter: tiny, text, incompressible (output
// larger than input, so growth), long runs (a large expansion on the way
// back).
std::vector<Bytes> corpus() {
    return {Bytes{'x'}, text(1000), text(70000), noise(5000, 1), noise(1, 2), Bytes(300000, 0)};
}

TEST_F(Deflate, raw_compression_inflates_with_python_and_equals_its_output) {
    for (const Bytes& in : corpus()) {
        Bytes ours;
        const uint32_t n = call(deflate_global, in, 0, &ours);
        ASSERT_NE(n, 0u) << in.size();
        EXPECT_EQ(py_raw_inflate(ours), in) << in.size();
        // The same zlib release and settings: the same bytes.
        EXPECT_EQ(ours, py_raw_deflate(in)) << in.size();
    }
}

TEST_F(Deflate, python_raw_output_inflates_with_ours) {
    for (const Bytes& in : corpus()) {
        Bytes back;
        const uint32_t n = call(deflate_global, py_raw_deflate(in), 1, &back);
        ASSERT_EQ(n, in.size());
        EXPECT_EQ(back, in);
    }
}

TEST_F(Deflate, gzip_peers_both_ways) {
    for (const Bytes& in : corpus()) {
        // gzip -n: no name, no time, OS Unix: exactly the one header.
        const Bytes theirs = run("gzip -n -c", in);
        Bytes back;
        ASSERT_EQ(call(gzip_global, theirs, 1, &back), in.size());
        EXPECT_EQ(back, in);

        Bytes ours;
        ASSERT_NE(call(gzip_global, in, 0, &ours), 0u);
        EXPECT_TRUE(std::equal(gzip_header, gzip_header + 10, ours.begin()));
        int status = -1;
        run("gzip -t", ours, &status);
        EXPECT_EQ(status, 0) << "gzip -t refused our member of " << in.size() << " bytes";
        EXPECT_EQ(run("gzip -d -c", ours), in);
    }
}

TEST_F(Deflate, gzip_members_with_another_header_are_refused) {
    const Bytes in = text(2000);
    char path[] = "/tmp/deflate_named_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(fd);
    // gzip -c FILE records the name (flag 0x08) and the time.
    const Bytes named = run(std::string("gzip -c ") + path, {});
    unlink(path);
    ASSERT_EQ(named[3] & 0x08, 0x08);

    Bytes good = run("gzip -n -c", in);
    std::vector<Bytes> refused = {named};
    for (int at : {3, 4, 8, 9}) {  // flags, time, extra flags, OS
        Bytes b = good;
        b[at] ^= 0x01;
        refused.push_back(b);
    }
    for (const Bytes& b : refused) {
        uint8_t* out = nullptr;
        EXPECT_EQ(call(gzip_global, b, 1, nullptr, 0, &out), 0u);
        EXPECT_TRUE(out == nullptr || out == kUntouched);
    }
    // The header is read from a member of 19 bytes at least.
    const Bytes empty_member = run("gzip -n -c", {});
    ASSERT_EQ(empty_member.size(), 20u);
    for (size_t len : {size_t{0}, size_t{10}, size_t{18}}) {
        Bytes b(empty_member.begin(), empty_member.begin() + static_cast<long>(len));
        EXPECT_EQ(call(gzip_global, b, 1, nullptr), 0u);
        EXPECT_TRUE(g_log.sizes.empty()) << "allocated for a member of " << len << " bytes";
    }
}

TEST_F(Deflate, gzip_trailer_disagreeing_with_the_data_is_refused) {
    const Bytes in = text(3000);
    const Bytes good = run("gzip -n -c", in);
    struct {
        size_t at;
        int delta;
    } const cases[] = {{good.size() - 4, +1}, {good.size() - 4, -1}, {good.size() - 8, +1}};
    for (const auto& c : cases) {
        Bytes b = good;
        b[c.at] = static_cast<uint8_t>(b[c.at] + c.delta);
        uint8_t* out = kUntouched;
        EXPECT_EQ(call(gzip_global, b, 1, nullptr, 0, &out), 0u) << c.at << " " << c.delta;
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(Deflate, gzip_of_1000_bytes_ends_in_its_crc_and_length) {
    const Bytes in = text(1000);
    Bytes ours;
    const uint32_t n = call(gzip_global, in, 0, &ours);
    const Bytes raw = py_raw_deflate(in);
    ASSERT_EQ(n, raw.size() + 18);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ours.begin() + 10));
    const uint32_t crc = py_crc32(in);
    const Bytes tail(ours.end() - 8, ours.end());
    EXPECT_EQ(tail, (Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 24), 0xe8, 0x03, 0x00, 0x00}));
}

TEST_F(Deflate, output_buffers_double_from_four_times_the_input) {
    // 800 bytes of 'a' as 10 bytes of raw Deflate.
    const Bytes in = from_hex("4b4c1c05a36014e00200");
    ASSERT_EQ(in.size(), 10u);
    Bytes back;
    ASSERT_EQ(call(deflate_global, in, 1, &back), 800u);
    EXPECT_EQ(back, Bytes(800, 'a'));
    // The output buffers among the allocations (zlib's own state and
    // window are none of these sizes), then the gathered result.
    std::vector<size_t> outs;
    for (size_t s : g_log.sizes)
        for (int k = 0; k < 10; ++k)
            if (s == size_t{40} << k) outs.push_back(s);
    EXPECT_EQ(outs, (std::vector<size_t>{40, 80, 160, 320, 640}));
    EXPECT_EQ(g_log.sizes.back(), 800u);

    // A hint above four times the input is the first buffer, and output
    // that fits it is handed back without a copy.
    g_log.sizes.clear();
    ASSERT_EQ(call(deflate_global, in, 1, &back, 1000), 800u);
    EXPECT_EQ(g_log.sizes.front(), 1000u);
    EXPECT_EQ(std::count(g_log.sizes.begin(), g_log.sizes.end(), 800u), 0);
}

TEST_F(Deflate, growth_stops_at_ten_buffers) {
    // A gzip member whose trailer claims 1 byte starts from a 1-byte
    // buffer: ten buffers hold 1023 bytes and no eleventh is made.
    const Bytes in = text(2000);
    Bytes b = run("gzip -n -c", in);
    b[b.size() - 4] = 1;
    b[b.size() - 3] = b[b.size() - 2] = b[b.size() - 1] = 0;
    uint8_t* out = kUntouched;
    EXPECT_EQ(call(gzip_global, b, 1, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
    std::vector<size_t> outs;
    for (size_t s : g_log.sizes)
        if (s <= 4096 && (s & (s - 1)) == 0) outs.push_back(s);
    EXPECT_EQ(outs, (std::vector<size_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
}

TEST_F(Deflate, no_buffer_grows_past_1000000_bytes) {
    const Bytes in(600000, 0);
    const Bytes packed = py_raw_deflate(in);
    ASSERT_LT(packed.size() * 4, 500000u);
    // From 500000 the next buffer is 1000000; from 500001 there is none.
    Bytes back;
    EXPECT_EQ(call(deflate_global, packed, 1, &back, 500000), 600000u);
    EXPECT_EQ(back, in);
    g_log.sizes.clear();
    uint8_t* out = kUntouched;
    EXPECT_EQ(call(deflate_global, packed, 1, nullptr, 500001, &out), 0u);
    EXPECT_EQ(out, kUntouched);
    for (size_t s : g_log.sizes) EXPECT_LE(s, 1000000u);

    // A gzip member of 600000 bytes fits its first buffer exactly.
    g_log.sizes.clear();
    ASSERT_EQ(call(gzip_global, run("gzip -n -c", in), 1, &back), 600000u);
    EXPECT_EQ(back, in);
}

TEST_F(Deflate, gzip_trailer_length_above_the_cap_fails_before_allocating) {
    Bytes b = run("gzip -n -c", text(100));
    const uint32_t lens[] = {1000001, 0xffffffffu};
    for (uint32_t len : lens) {
        for (int i = 0; i < 4; i++) b[b.size() - 4 + i] = static_cast<uint8_t>(len >> (8 * i));
        EXPECT_EQ(call(gzip_global, b, 1, nullptr), 0u);
        EXPECT_TRUE(g_log.sizes.empty()) << len;
    }
}

TEST_F(Deflate, raw_data_without_a_final_block_gives_what_it_holds) {
    // Python's output after a sync flush: a non-final block and an empty
    // stored block, no end.
    const std::string msg = "hello hello hello, no final block";
    const Bytes partial = run(kPython + "'import sys,zlib; o=zlib.compressobj(-1,8,-15); "
                                        "sys.stdout.buffer.write(o.compress(sys.stdin.buffer.read())+"
                                        "o.flush(zlib.Z_SYNC_FLUSH))'",
                              Bytes(msg.begin(), msg.end()));
    Bytes back;
    ASSERT_EQ(call(deflate_global, partial, 1, &back), msg.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);

    // Cut inside the stored block, with a first buffer (the hint) that the
    // output fills exactly: the call after the growth can only report a
    // buffer error, with all input used and room left.
    std::string longer;
    for (int i = 0; i < 30; ++i) longer += msg + " " + std::to_string(i % 3);
    Bytes cut = run(kPython + "'import sys,zlib; o=zlib.compressobj(-1,8,-15); "
                              "sys.stdout.buffer.write(o.compress(sys.stdin.buffer.read())+"
                              "o.flush(zlib.Z_SYNC_FLUSH))'",
                    Bytes(longer.begin(), longer.end()));
    ASSERT_GE(cut.size(), 4u);
    cut.erase(cut.end() - 4, cut.end());
    ASSERT_LT(cut.size() * 4, longer.size());
    ASSERT_EQ(call(deflate_global, cut, 1, &back, static_cast<uint32_t>(longer.size())), longer.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), longer);
}

TEST_F(Deflate, nothing_in_or_nothing_out_fails) {
    uint8_t* out = kUntouched;
    // Compressing no bytes: the first buffer has no room.
    EXPECT_EQ(call(deflate_global, {}, 0, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(call(gzip_global, {}, 0, nullptr, 0, &out), 0u);
    // A stream that holds only an empty final block, raw and as gzip.
    out = kUntouched;
    EXPECT_EQ(call(deflate_global, from_hex("0300"), 1, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, kUntouched);
    out = kUntouched;
    EXPECT_EQ(call(gzip_global, run("gzip -n -c", {}), 1, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Deflate, corrupt_and_truncated_streams_fail) {
    const Bytes good = py_raw_deflate(text(5000));
    Bytes bad_type = good;
    bad_type[0] |= 0x06;  // block type 3 is reserved
    // A fixed block: 'a', then a match at distance 2, before the start.
    const Bytes bad_distance = from_hex("4b044200");
    const Bytes gz = run("gzip -n -c", text(5000));
    Bytes gz_cut(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2));
    gz_cut.insert(gz_cut.end(), gz.end() - 8, gz.end());
    const std::vector<Bytes> raw = {bad_type, bad_distance};
    for (const Bytes& b : raw) {
        uint8_t* out = kUntouched;
        EXPECT_EQ(call(deflate_global, b, 1, nullptr, 0, &out), 0u);
        EXPECT_EQ(out, kUntouched);
    }
    uint8_t* out = kUntouched;
    EXPECT_EQ(call(gzip_global, gz_cut, 1, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

// Each allocation of a call made to fail in turn: the call fails cleanly
// (nothing leaked: TearDown), says so only where it must, and succeeds
// once every allocation is granted.
TEST_F(Deflate, every_allocation_failure_releases_everything) {
    const Bytes plain = noise(3000, 3);
    const Bytes packed = py_raw_deflate(text(20000));
    const Bytes gz = run("gzip -n -c", text(20000));
    struct Case {
        const char* name;
        uint32_t (*f)(uint8_t*, uint32_t, int, uint8_t**, uint32_t);
        const Bytes* in;
        int decomp;
        bool says_init;
    } const cases[] = {
        {"deflate", deflate_global, &plain, 0, false},
        {"inflate", deflate_global, &packed, 1, false},
        {"gzip", gzip_global, &plain, 0, true},
        {"gunzip", gzip_global, &gz, 1, true},
    };
    for (const Case& c : cases) {
        g_log = alloc_log{};
        ASSERT_NE(call(c.f, *c.in, c.decomp, nullptr), 0u) << c.name;
        const int total = static_cast<int>(g_log.sizes.size());
        ASSERT_GE(total, 3) << c.name;
        for (int k = 0; k < total; ++k) {
            g_log = alloc_log{};
            g_log.fail_at = k;
            testing::internal::CaptureStdout();
            uint8_t* out = kUntouched;
            EXPECT_EQ(call(c.f, *c.in, c.decomp, nullptr, 0, &out), 0u) << c.name << " allocation " << k;
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(g_log.live.empty()) << c.name << " allocation " << k << " leaked";
            if (k == 0 || !c.says_init) {
                EXPECT_EQ(out, kUntouched) << c.name << " " << k;
            } else {
                EXPECT_EQ(out, nullptr) << c.name << " " << k;
            }
            // The stream's own state is the second allocation, so its
            // failure is the initialisation's; the first and the last (the
            // output buffer and the gathered result) are not.
            if (!c.says_init || k == 0 || k == total - 1) {
                EXPECT_EQ(said, "") << c.name << " " << k;
            } else if (k == 1) {
                EXPECT_EQ(said, "deflateInit2() failed\n") << c.name;
            } else {
                EXPECT_TRUE(said.empty() || said == "deflateInit2() failed\n") << c.name << " " << k << ": " << said;
            }
        }
    }
}

}  // namespace
