// The user-mode harness: ELF acceptance, system calls, faults and the
// instruction budget, on small hand-assembled programs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "user/user.h"

namespace emu::user {
namespace {

// Builds tiny ARM programs word by word, wraps them in a minimal ELF image and checks what
// parse_elf and Machine make of them. make_elf produces a valid image; the rejection cases damage
// one field or a few of it, while run_words loads it, runs it and collects the result with the
// captured output. The table-driven suites for rejections, system calls and faults take their test
// names from the name field of each row. Program words sit at kLoad plus four times their index,
// which is where the addresses in the expected diagnostics come from.
constexpr uint32_t kLoad = 0x10000;
constexpr size_t kCodeOffset = 52 + 32;  // after the ELF and program headers

void put16(std::vector<uint8_t>& f, size_t off, uint16_t v) {
    f[off] = uint8_t(v);
    f[off + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t>& f, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[off + i] = uint8_t(v >> (8 * i));
}

// A static ARM executable: one RWX segment at kLoad holding `code`, with
// `bss` zero bytes after it, entered at its first word.
std::vector<uint8_t> make_elf(const std::vector<uint32_t>& code, uint32_t bss = 0) {
    // The vector starts zeroed, so header fields not set below stay 0. Two code words give 84 + 8
    // = 92 bytes, a size the past-the-end cases depend on.
    std::vector<uint8_t> f(kCodeOffset + 4 * code.size());
    // The literal is split after \x7f because the E of ELF is a hex digit and would be taken into
    // the escape. The three bytes after the magic mean 32-bit, little-endian and version 1.
    std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
    put16(f, 16, 2);        // ET_EXEC
    put16(f, 18, 40);       // EM_ARM
    put32(f, 20, 1);        // EV_CURRENT
    put32(f, 24, kLoad);    // e_entry
    put32(f, 28, 52);       // e_phoff
    put32(f, 36, 0x05000200);  // EABI 5, soft float
    // Header size, program header entry size and entry count. The sizes must agree with the 52 +
    // 32 in kCodeOffset.
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, 1);
    put32(f, 52 + 0, 1);    // PT_LOAD
    put32(f, 52 + 4, kCodeOffset);
    put32(f, 52 + 8, kLoad);
    put32(f, 52 + 12, kLoad);
    put32(f, 52 + 16, uint32_t(4 * code.size()));
    // The memory size exceeds the file size by bss: one code word with bss 0x100 gives 4 in the
    // file and 0x104 in memory.
    put32(f, 52 + 20, uint32_t(4 * code.size()) + bss);
    put32(f, 52 + 24, 7);   // RWX
    put32(f, 52 + 28, 4);
    for (size_t i = 0; i < code.size(); ++i) put32(f, kCodeOffset + 4 * i, code[i]);
    return f;
}

// Encodings used below.
constexpr uint32_t kSwi0 = 0xef000000;
constexpr uint32_t kUdf = 0xe7f000f0;
// The branch offset is -2 words and is counted from the instruction's address plus 8, so it lands
// on itself.
constexpr uint32_t kBSelf = 0xeafffffe;  // b .
// imm_field is the raw 12-bit operand: the low 8 bits are rotated right by twice the upper 4.
// 0x801 is 1 rotated right by 16, that is 0x10000, and 0x20e is 0x0e rotated right by 4, that is
// 0xe0000000. Values below 0x100 stand for themselves.
constexpr uint32_t mov(unsigned rd, uint32_t imm_field) {  // mov rd, #rotated imm
    return 0xe3a00000 | rd << 12 | imm_field;
}
constexpr uint32_t kMovR7Exit = mov(7, 1);
constexpr uint32_t kMovR7Write = mov(7, 4);
constexpr uint32_t kLdrR0R1 = 0xe5910000;  // ldr r0, [r1]
constexpr uint32_t kStrR0R1 = 0xe5810000;  // str r0, [r1]

struct Output {
    std::string out, err;
};

struct Outcome {
    RunResult result;
    Output output;
};

// Output to fd 1 is kept in out and that of any other descriptor in err. The callback holds a
// reference to run, which is declared before m and so outlives it. It reports full success, so
// short writes do not occur here.
Outcome run_words(const std::vector<uint32_t>& code, uint64_t budget = 1'000'000) {
    Outcome run;
    Machine m([&run](int fd, const uint8_t* d, uint32_t n) {
        (fd == 1 ? run.output.out : run.output.err).append(reinterpret_cast<const char*>(d), n);
        return int32_t(n);
    });
    std::vector<uint8_t> elf = make_elf(code);
    Program prog;
    std::string err;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. A
    // rejected image is therefore recorded as a failure and the run still goes on.
    EXPECT_TRUE(parse_elf(elf, prog, err)) << err;
    m.load(elf, prog);
    run.result = m.run(budget);
    return run;
}

// ---- ELF checks -------------------------------------------------------------

TEST(UserElf, AcceptsStaticExecutable) {
    std::vector<uint8_t> elf = make_elf({kBSelf}, 0x100);
    Program p;
    std::string err;
    ASSERT_TRUE(parse_elf(elf, p, err)) << err;
    EXPECT_EQ(p.entry, kLoad);
    // ASSERT, because the next lines index segments[0].
    ASSERT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.segments[0].memsz, 0x104u);
    EXPECT_TRUE(p.segments[0].exec);
}

struct Reject {
    const char* name;
    // Edits a valid two-word image in place. A plain function pointer is enough because the
    // lambdas in the table capture nothing.
    void (*mutate)(std::vector<uint8_t>&);
    const char* reason;  // substring of the error
};

// Some rows change two fields so that the intended check is the one that answers: data-past-end
// raises the file and memory sizes together, or it would fail as exceeding memory, and null-page
// moves the entry along with the segment. Others aim at 32-bit wraparound: in offset-wraps,
// 0xfffffffc plus the 8 code bytes would wrap to 4 and seem to lie inside the file.
const Reject kRejects[] = {
    {"short", [](std::vector<uint8_t>& f) { f.resize(20); }, "not an ELF file"},
    {"magic", [](std::vector<uint8_t>& f) { f[1] = 'X'; }, "not an ELF file"},
    {"elf64", [](std::vector<uint8_t>& f) { f[4] = 2; }, "not a 32-bit"},
    {"big-endian", [](std::vector<uint8_t>& f) { f[5] = 2; }, "not a little-endian"},
    {"version", [](std::vector<uint8_t>& f) { put32(f, 20, 0); }, "ELF version"},
    {"x86", [](std::vector<uint8_t>& f) { put16(f, 18, 3); }, "not an ARM"},
    {"relocatable", [](std::vector<uint8_t>& f) { put16(f, 16, 1); }, "not an executable"},
    {"pie", [](std::vector<uint8_t>& f) { put16(f, 16, 3); }, "position-independent"},
    {"be8", [](std::vector<uint8_t>& f) { put32(f, 36, 0x05800000); }, "BE8"},
    {"no-phdrs", [](std::vector<uint8_t>& f) { put16(f, 44, 0); }, "program header"},
    {"phentsize", [](std::vector<uint8_t>& f) { put16(f, 42, 40); }, "program header"},
    {"phoff-past-end", [](std::vector<uint8_t>& f) { put32(f, 28, 0xfffffff0); },
     "program header"},
    {"phdrs-past-end", [](std::vector<uint8_t>& f) { put16(f, 44, 2); }, "program header"},
    {"interp", [](std::vector<uint8_t>& f) { put32(f, 52, 3); }, "dynamically linked"},
    {"filesz>memsz", [](std::vector<uint8_t>& f) { put32(f, 52 + 20, 2); }, "exceeds memory"},
    {"data-past-end", [](std::vector<uint8_t>& f) { put32(f, 52 + 16, 0x1000); put32(f, 52 + 20, 0x1000); },
     "past the end of the file"},
    {"offset-wraps", [](std::vector<uint8_t>& f) { put32(f, 52 + 4, 0xfffffffc); },
     "past the end of the file"},
    {"null-page", [](std::vector<uint8_t>& f) { put32(f, 52 + 8, 0x8000); put32(f, 24, 0x8000); },
     "outside the program area"},
    {"into-stack", [](std::vector<uint8_t>& f) { put32(f, 52 + 20, kStackLimit); },
     "outside the program area"},
    {"wraps-4g", [](std::vector<uint8_t>& f) { put32(f, 52 + 8, 0xfffff000); put32(f, 52 + 20, 0x2000); },
     "outside the program area"},
    {"entry-outside", [](std::vector<uint8_t>& f) { put32(f, 24, 0x20000); }, "entry point"},
    {"entry-thumb", [](std::vector<uint8_t>& f) { put32(f, 24, kLoad + 1); }, "entry point"},
    {"entry-not-exec", [](std::vector<uint8_t>& f) { put32(f, 52 + 24, 6); }, "entry point"},
    {"empty-segment", [](std::vector<uint8_t>& f) { put32(f, 52 + 16, 0); put32(f, 52 + 20, 0); },
     "no loadable segment"},
};

class UserElfReject : public ::testing::TestWithParam<Reject> {};

TEST_P(UserElfReject, GivesReason) {
    std::vector<uint8_t> elf = make_elf({kBSelf, kBSelf});
    GetParam().mutate(elf);
    Program p;
    std::string err;
    EXPECT_FALSE(parse_elf(elf, p, err));
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
    // The reason has to stay on one line, since the command-line tool prints it after its name and
    // the path as a single message.
    EXPECT_EQ(err.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserElfReject, ::testing::ValuesIn(kRejects),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "filesz>memsz" becomes "filesz_memsz". Row names must still
                             // differ after the replacement, because duplicate test names are
                             // refused.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// ---- running ----------------------------------------------------------------

TEST(UserRun, EntryState) {
    Machine m([](int, const uint8_t*, uint32_t n) { return int32_t(n); });
    std::vector<uint8_t> elf = make_elf({kBSelf});
    Program p;
    std::string err;
    ASSERT_TRUE(parse_elf(elf, p, err));
    m.load(elf, p);
    // Comparing the whole register also requires the condition flags, the Thumb bit and the
    // interrupt masks to be clear.
    EXPECT_EQ(m.cpu().cpsr(), uint32_t(Mode::Usr));
    EXPECT_EQ(m.cpu().pc(), kLoad);
    for (unsigned r = 0; r < 13; ++r) EXPECT_EQ(m.cpu().reg(r), 0u) << "r" << r;
    const uint32_t sp = m.cpu().reg(13);
    // The ARM EABI requires an 8-byte aligned stack pointer at public interfaces, the program
    // entry among them.
    EXPECT_EQ(sp % 8, 0u);
    EXPECT_GE(sp, kStackLimit);
    // argc 0, then the argv, envp and auxv terminators.
    const uint8_t* block = m.bus().span(sp, 20);
    ASSERT_NE(block, nullptr);
    // Twenty bytes are five words: argc, the argv and envp terminators, and the two words of the
    // closing auxv entry.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(block[i], 0) << i;
}

TEST(UserRun, WriteAndExit) {
    // The add is the third word, at 0x10008, where pc reads as 0x10010; adding 12 gives 0x1001c,
    // the eighth word, which holds the string. Inserting or removing a word between them means
    // changing the 12. The write leaves its count in r0, and the exit call takes it from there.
    Outcome r = run_words({
        kMovR7Write, mov(0, 1),
        0xe28f100c,  // add r1, pc, #12: the string below
        mov(2, 3), kSwi0,
        kMovR7Exit, kSwi0,  // exit status = bytes written
        0x000a6968,  // "hi\n"
    });
    EXPECT_EQ(r.output.out, "hi\n");
    EXPECT_EQ(r.output.err, "");
    EXPECT_EQ(r.result.status, 3);
    EXPECT_EQ(r.result.diagnostic, "");
    // The final swi is counted too; the string word after it is not executed.
    EXPECT_EQ(r.result.instructions, 7u);
}

// System calls whose result (a negative errno) becomes the exit status.
struct SysCase {
    const char* name;
    std::vector<uint32_t> setup;  // runs before "swi 0; mov r7, #1; swi 0"
    // Exit keeps the low byte, so a result of -e shows up as 256 - e for an errno e from 1 to 255.
    int status;
};

// The two exit_group rows end at the first swi, so the appended exit is not reached. write-stderr
// sends the first two bytes of the program itself, at 0x10000. write-across-ram-end starts at
// 0x0ffffffc and asks for 255 bytes; it expects the whole call to fail with kEfault, not a partial
// count.
const SysCase kSysCases[] = {
    {"exit_group", {mov(0, 7), mov(7, 0xf8)}, 7},
    {"exit-low-byte", {mov(0, 0x4ff) /* 0xff000000 | ... */, mov(7, 0xf8)}, 0},
    {"write-stderr", {kMovR7Write, mov(0, 2), mov(1, 0x801) /* 0x10000 */, mov(2, 2)}, 2},
    {"write-bad-fd", {kMovR7Write, mov(0, 5), mov(1, 0x801), mov(2, 1)}, 256 - sys::kEbadf},
    {"write-outside-ram", {kMovR7Write, mov(0, 1), mov(1, 0x20e) /* 0xe0000000 */, mov(2, 1)},
     256 - sys::kEfault},
    {"write-null-page", {kMovR7Write, mov(0, 1), mov(1, 0xc01) /* 0x100 */, mov(2, 1)},
     256 - sys::kEfault},
    {"write-across-ram-end",
     {kMovR7Write, mov(0, 1), mov(1, 0x201) /* 0x10000000 */, 0xe2411004 /* sub r1, r1, #4 */,
      mov(2, 0xff)},
     256 - sys::kEfault},
    {"unknown", {mov(7, 0xc27) /* 0x2700 */}, 256 - sys::kEnosys},
};

class UserSyscall : public ::testing::TestWithParam<SysCase> {};

TEST_P(UserSyscall, Result) {
    std::vector<uint32_t> code = GetParam().setup;
    // Nothing between the two calls touches r0, so the result of the first becomes the exit
    // status.
    code.insert(code.end(), {kSwi0, kMovR7Exit, kSwi0});
    Outcome r = run_words(code);
    EXPECT_EQ(r.result.status, GetParam().status) << r.result.diagnostic;
    // An empty diagnostic shows that the program ended through its own exit call and not through a
    // fault with the same status.
    EXPECT_EQ(r.result.diagnostic, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UserSyscall, ::testing::ValuesIn(kSysCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

struct FaultCase {
    const char* name;
    std::vector<uint32_t> code;
    int status;
    const char* diagnostic;
};

// The faulting instruction is the second word in three rows, hence 0x00010004. Data aborts report
// both the instruction and the address it accessed. The jump row reports the target 0x20000000,
// because the fetch there fails and not the mov that wrote pc.
const FaultCase kFaults[] = {
    {"undefined", {mov(0, 0), kUdf}, kStatusSigill,
     "undefined instruction at 0x00010004 (0xe7f000f0)"},
    {"old-abi-swi", {0xef000123}, kStatusSigill, "unsupported SWI 0x000123 at 0x00010000"},
    {"load-outside-ram", {mov(1, 0x20e), kLdrR0R1}, kStatusSigsegv,
     "data abort at 0x00010004 (address 0xe0000000)"},
    {"store-null-page", {mov(1, 0xc01), kStrR0R1}, kStatusSigsegv,
     "data abort at 0x00010004 (address 0x00000100)"},
    {"jump-outside-ram", {mov(15, 0x202) /* 0x20000000 */}, kStatusSigsegv,
     "prefetch abort at 0x20000000"},
};

class UserFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UserFault, StatusAndDiagnostic) {
    Outcome r = run_words(GetParam().code);
    EXPECT_EQ(r.result.status, GetParam().status);
    // The full text is compared, so any change to the wording or the hex width of a diagnostic
    // must be made in the table as well.
    EXPECT_EQ(r.result.diagnostic, GetParam().diagnostic);
    // The fault message belongs in RunResult and must not appear as guest output.
    EXPECT_EQ(r.output.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UserFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(UserRun, BudgetStopsEndlessLoop) {
    Outcome r = run_words({kBSelf}, 5000);
    EXPECT_EQ(r.result.status, kStatusBudget);
    EXPECT_GE(r.result.instructions, 5000u);
    // The run may overshoot its budget, but by less than 100000 instructions; the test does not
    // demand a stop at exactly 5000.
    EXPECT_LT(r.result.instructions, 5000u + 100000u);
    EXPECT_NE(r.result.diagnostic.find("budget"), std::string::npos);
}

TEST(UserRun, ExitWithinBudgetIsNotCut) {
    // The program is exactly three instructions long, counting the swi that exits. With a budget
    // of 3 the exit and the limit fall together, and the program's status 9 must win over
    // kStatusBudget.
    Outcome r = run_words({mov(0, 9), mov(7, 0xf8), kSwi0}, 3);
    EXPECT_EQ(r.result.status, 9);
}

}  // namespace
}  // namespace emu::user
