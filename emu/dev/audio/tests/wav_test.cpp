// The WAV writer and reader against each other and against sox, which
// reads what the card models write as a peer would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dev/audio/wav.h"

namespace emu {
namespace {

// Checks the WAV code in three ways: files from the writer are described by soxi, read back by the
// reader, and files assembled byte by byte here test what the reader accepts. chunk and riff build
// those images and put_file stores them, so a size field can be made to lie. Writers live in inner
// scopes, so they are destroyed before anything opens their file. The process id in each name
// keeps simultaneous test runs apart.
std::string tmp(const char* name) {
    return std::string(::testing::TempDir()) + "/wav_" + std::to_string(::getpid()) + "_" + name;
}

// Returns the command's standard output without trailing newlines and spaces, so it compares
// directly with a number or name. The exit status is ignored: a failed command shows up only as
// empty or unexpected text.
std::string run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(Wav, PartPaths) {
    // Part 0 keeps the path as it is; later numbers go in before the extension. A dot in a
    // directory name, or one that starts the file name, does not begin an extension, so /a.d/out
    // becomes /a.d/out.1.
    const struct {
        const char* path;
        unsigned part;
        const char* want;
    } cases[] = {
        {"out.wav", 0, "out.wav"},        {"out.wav", 1, "out.1.wav"},   {"/a/b/out.wav", 12, "/a/b/out.12.wav"},
        {"out", 2, "out.2"},              {"/a.d/out", 1, "/a.d/out.1"}, {"/a/.hidden", 1, "/a/.hidden.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(wav_part_path(c.path, c.part), c.want) << c.path << " " << c.part;
}

TEST(Wav, RefusesFormatsSoxCannotRead) {
    std::string err;
    // Each row breaks one thing: no channels, a zero rate, 12-bit samples, and mu-law at 16 bits.
    const WavFormat bad[] = {
        {WavTag::kPcm, 8000, 0, 8}, {WavTag::kPcm, 0, 1, 8}, {WavTag::kPcm, 8000, 1, 12}, {WavTag::kMulaw, 8000, 1, 16}};
    for (const WavFormat& f : bad) EXPECT_EQ(WavWriter::open(tmp("bad.wav"), f, err), nullptr);
}

// What sox makes of each kind of stream the models write: rate, channels,
// width, encoding and the sample count.
TEST(Wav, SoxReadsWhatIsWritten) {
    // `command -v` prints nothing when the tool is missing. That fails the test rather than
    // skipping it.
    if (run("command -v soxi").empty()) FAIL() << "soxi (Debian sox) is needed";
    const struct {
        WavFormat f;
        size_t bytes;
        const char* encoding;
    } cases[] = {
        {{WavTag::kPcm, 8000, 1, 8}, 801, "Unsigned Integer PCM"},  // odd: the pad byte
        {{WavTag::kPcm, 44100, 2, 16}, 4096, "Signed Integer PCM"},
        {{WavTag::kMulaw, 8000, 1, 8}, 100, "u-law"},
        {{WavTag::kAlaw, 11025, 2, 8}, 200, "A-law"},
    };
    for (const auto& c : cases) {
        const std::string path = tmp("sox.wav");
        std::string err;
        {
            auto w = WavWriter::open(path, c.f, err);
            ASSERT_NE(w, nullptr) << err;
            std::vector<uint8_t> data(c.bytes);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
            // Two appends with a flush between: the header is patched in place.
            ASSERT_TRUE(w->write(data.data(), data.size() / 2));
            w->flush();
            // The second half takes the remainder, so 801 bytes go out as 400 and then 401.
            ASSERT_TRUE(w->write(data.data() + data.size() / 2, data.size() - data.size() / 2));
        }
        EXPECT_EQ(run("soxi -r " + path), std::to_string(c.f.rate));
        EXPECT_EQ(run("soxi -c " + path), std::to_string(c.f.channels));
        EXPECT_EQ(run("soxi -b " + path), std::to_string(c.f.bits));
        EXPECT_EQ(run("soxi -e " + path), c.encoding);
        // The count is in frames: 4096 bytes of 16-bit stereo are 1024. For the 801-byte stream
        // soxi must say 801, leaving the pad byte out.
        EXPECT_EQ(run("soxi -s " + path), std::to_string(c.bytes / c.f.frame_bytes()));
        std::remove(path.c_str());
    }
}

TEST(Wav, ReadsBackWhatWasWritten) {
    const std::string path = tmp("rt.wav");
    std::string err;
    const WavFormat f{WavTag::kPcm, 22050, 2, 16};
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    {
        auto w = WavWriter::open(path, f, err);
        ASSERT_NE(w, nullptr) << err;
        w->write(data, sizeof data);
    }
    auto r = WavReader::open(path, err);
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(r->format(), f);
    uint8_t got[64];
    EXPECT_EQ(r->read(got, 5), 5u);
    // The first read stops inside the second 4-byte frame, so this one must resume at an arbitrary
    // byte. It asks for 59 bytes and gets the 7 that are left.
    EXPECT_EQ(r->read(got + 5, sizeof got - 5), sizeof data - 5);
    EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
    EXPECT_EQ(r->read(got, 1), 0u);
    std::remove(path.c_str());
}

// The stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns.
void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds id, little-endian size, body and a pad byte if the body is odd. `claimed` replaces only
// the size field, with ~0u standing for the true size; padding follows the real body.
std::vector<uint8_t> chunk(const char* id, std::vector<uint8_t> body, uint32_t claimed = ~0u) {
    const uint32_t n = claimed == ~0u ? static_cast<uint32_t>(body.size()) : claimed;
    std::vector<uint8_t> c(id, id + 4);
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(n >> (8 * i)));
    c.insert(c.end(), body.begin(), body.end());
    if (body.size() & 1) c.push_back(0);
    return c;
}

// The RIFF size field stays 0 whatever is appended, so the cases that must open also require the
// reader to put up with a wrong total.
std::vector<uint8_t> riff(std::initializer_list<std::vector<uint8_t>> chunks) {
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& c : chunks) f.insert(f.end(), c.begin(), c.end());
    return f;
}

// PCM tag 1, one channel, 0x1f40 = 8000 for both sample rate and bytes per second, 1 byte per
// frame, 8 bits.
const std::vector<uint8_t> kFmtMono8 = {1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x40, 0x1f, 0, 0, 1, 0, 8, 0};

// Files other tools write, and broken ones: the reader skips what it does
// not know and never reads past the file.
TEST(Wav, ReaderCopesWithForeignAndBrokenFiles) {
    const std::string path = tmp("in.wav");
    // `data` is how many bytes the reader must offer. The 3-byte LIST body carries a pad byte, so
    // a reader that ignores it would look for "fmt " one byte early. A claim of 1000 bytes is cut
    // to the 4 present. The size 0xfffffff0 added to the offset 20 where the body starts would
    // wrap to 4 in 32 bits.
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        bool ok;
        uint64_t data;
    } cases[] = {
        {"list chunk, odd, before fmt", riff({chunk("LIST", {1, 2, 3}), chunk("fmt ", kFmtMono8), chunk("data", {9, 9})}),
         true, 2},
        {"data claims more than the file", riff({chunk("fmt ", kFmtMono8), chunk("data", {1, 2, 3, 4}, 1000)}), true, 4},
        {"no data", riff({chunk("fmt ", kFmtMono8)}), false, 0},
        {"data before fmt", riff({chunk("data", {1}), chunk("fmt ", kFmtMono8)}), false, 0},
        {"short fmt", riff({chunk("fmt ", {1, 0, 1, 0}), chunk("data", {1})}), false, 0},
        {"chunk size runs off the end", riff({chunk("JUNK", {}, 0xfffffff0u)}), false, 0},
        {"ADPCM tag", riff({chunk("fmt ", {0x11, 0, 1, 0, 0x40, 0x1f, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0}), chunk("data", {1})}),
         false, 0},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        put_file(path, c.file);
        std::string err;
        auto r = WavReader::open(path, err);
        EXPECT_EQ(r != nullptr, c.ok) << c.what << ": " << err;
        if (!r) continue;
        EXPECT_EQ(r->remaining(), c.data) << c.what;
        std::vector<uint8_t> buf(2048);
        // The buffer is larger than any case's data, so the read has to come back short, at the
        // end of what is there.
        EXPECT_EQ(r->read(buf.data(), buf.size()), c.data) << c.what;
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace emu
