// sorvik-emu-user: runs a static ARM Linux EABI program on the CPU core.
//
//   sorvik-emu-user [--budget N] [--stats] [--dispatch fast|plain|jit] [--jit-hot N] PROGRAM
//
// Exit status: the program's own, 128+4 (undefined instruction or
// unsupported SWI), 128+11 (abort), 124 (budget used up), 2 (bad usage or a
// program that cannot be loaded).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "user/user.h"

namespace {

// Command-line front end that loads one program file, runs it on emu::user::Machine and turns the
// outcome into an exit status. Options are parsed first; then the file is read whole and checked
// by parse_elf, and the same bytes go to Machine::load with the parsed Program. The dispatch mode
// is set between load and run. Guest output leaves through write_out, while diagnostics and
// statistics go to stderr, apart from what the program writes to stdout.
constexpr const char* kName = "sorvik-emu-user";

// Since this does not return, main can call it in any branch without a return of its own, and a
// rejected value cannot reach the code below the call.
[[noreturn]] void usage_error(const std::string& msg) {
    std::fprintf(stderr, "%s: %s (usage: %s [--budget N] [--stats] [--dispatch fast|plain|jit] [--jit-hot N] PROGRAM)\n", kName,
                 msg.c_str(), kName);
    std::exit(2);
}

// Takes decimal digits alone, so a sign, a space or a suffix as in "10k" fails. Zero fails too,
// though out is already 0 by then; main exits on false.
bool parse_count(const char* s, uint64_t& out) {
    if (!*s) return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        // The bound is tested before multiplying: v may be at most 1844674407370955160, which with
        // a last digit of 9 gives 18446744073709551609, still within 64 bits.
        if (*s < '0' || *s > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + uint64_t(*s - '0');
    }
    out = v;
    return v > 0;
}

bool read_file(const char* path, std::vector<uint8_t>& out, std::string& err) {
    struct stat st;
    if (stat(path, &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    // Checked before opening, because opening a FIFO can block and a directory may open without
    // error and fail only at the read.
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff n = in.tellg();
    // The sign test keeps a failed tellg (-1) from becoming a huge size in resize; the limit caps
    // the allocation at kRamBytes.
    if (n < 0 || uint64_t(n) > emu::user::kRamBytes) {
        err = n < 0 ? "cannot determine its size" : "too big";
        return false;
    }
    in.seekg(0);
    out.resize(size_t(n));
    if (!in.read(reinterpret_cast<char*>(out.data()), n)) {
        err = "read error";
        return false;
    }
    return true;
}

// Continues after short writes until len bytes are out. An error after some progress returns the
// count so far, as write(2) does: 60 of 100 bytes written, then a failure, gives 60. With no
// progress the result is -errno.
int32_t write_out(int fd, const uint8_t* data, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        ssize_t r = ::write(fd, data + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? int32_t(done) : -errno;
        }
        done += uint32_t(r);
    }
    return int32_t(done);
}

}  // namespace

int main(int argc, char** argv) {
    // 0 means that no --budget was given; parse_count refuses 0, so the option cannot produce it.
    uint64_t budget = 0;
    bool stats = false;
    bool plain = false;
    bool jit = false;
    unsigned jit_hot = 16;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: %s [--budget N] [--stats] [--dispatch fast|plain|jit] [--jit-hot N] PROGRAM\n"
                        "  --budget N       stop with status 124 after N instructions\n"
                        "  --stats          print the executed instruction count to stderr\n"
                        "  --dispatch MODE  fast (default): common pairs of instructions run as\n"
                        "                   one step; plain: one instruction at a time, the\n"
                        "                   reference the fast path must match exactly; jit:\n"
                        "                   straight-line runs that run often are translated\n"
                        "                   into host code\n"
                        "  --jit-hot N      with jit, translate a run at its Nth entry (default 16;\n"
                        "                   1 for tests: every run at once)\n",
                        kName);
            return 0;
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--dispatch" || a.rfind("--dispatch=", 0) == 0) {
            const std::string v = a == "--dispatch" ? (i + 1 < argc ? argv[++i] : "") : a.substr(11);
            if (v != "fast" && v != "plain" && v != "jit") usage_error("--dispatch is fast, plain or jit");
            // Both flags are set again at each --dispatch, so the last one given wins.
            plain = v == "plain";
            jit = v == "jit";
        } else if (a == "--jit-hot" || a.rfind("--jit-hot=", 0) == 0) {
            const char* v = a == "--jit-hot" ? (i + 1 < argc ? argv[++i] : "") : argv[i] + 10;
            uint64_t h = 0;
            if (!parse_count(v, h) || h > 65535) usage_error("--jit-hot needs a count from 1 to 65535");
            jit_hot = unsigned(h);
        } else if (a == "--budget" || a.rfind("--budget=", 0) == 0) {
            const char* v = a == "--budget" ? (i + 1 < argc ? argv[++i] : "") : argv[i] + 9;
            if (!parse_count(v, budget)) usage_error("--budget needs a positive instruction count");
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option " + a);
        } else if (path) {
            usage_error("only one program can be run");
        } else {
            path = argv[i];
        }
    }
    if (!path) usage_error("no program given");

    std::vector<uint8_t> file;
    std::string err;
    emu::user::Program prog;
    // parse_elf runs only if the file was read, so err holds the reason from whichever step
    // failed.
    if (!read_file(path, file, err) || !emu::user::parse_elf(file, prog, err)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, err.c_str());
        return 2;
    }

    emu::user::Machine m(write_out);
    m.load(file, prog);
    if (plain) m.cpu().set_plain_dispatch(true);
    if (jit && !m.cpu().set_jit(true, jit_hot)) {
        std::fprintf(stderr, "%s: no memory for the jit's code cache\n", kName);
        return 2;
    }
    // The clock covers the run alone, not reading or loading. For example, 50,000,000 instructions
    // in 0.5 s print as 100.0 MIPS.
    auto t0 = std::chrono::steady_clock::now();
    emu::user::RunResult r = m.run(budget);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    if (!r.diagnostic.empty()) std::fprintf(stderr, "%s: %s\n", kName, r.diagnostic.c_str());
    if (stats)
        std::fprintf(stderr, "%s: %" PRIu64 " instructions in %.3f s (%.1f MIPS)\n", kName,
                     r.instructions, secs, secs > 0 ? double(r.instructions) / secs / 1e6 : 0.0);
    return r.status;
}
