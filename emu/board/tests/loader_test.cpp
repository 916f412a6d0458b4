/*
 * Small ARM ELF images are built in memory and taken through the boot steps one at a time:
 * parse_kernel() checks a file and fills a KernelImage, load_kernel() copies it to RAM, prepare()
 * writes the boot block, command line and first-level table at the top of RAM, and enter() sets
 * the CPU to start. Most tests use a plain byte vector as RAM and read back what was written;
 * EntryState runs the steps in order on a real board and reads through its MMU. The last tests
 * append a symbol table to the same image and read or damage it.
 */
#include "board/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "board/cats.h"
#include "board/tests/elf_fixture.h"
#include "cpu/cpu.h"

namespace emu {
namespace {

using test::build_elf;
using test::FixtureElf;
using test::small_kernel;

constexpr uint32_t kMiB = 1u << 20;

// Copied rather than cast, so the address need not be aligned. The value is in host byte order,
// which the expected words take to be little-endian.
uint32_t word(const uint8_t* ram, uint32_t pa) {
    uint32_t v;
    std::memcpy(&v, ram + pa, 4);
    return v;
}

// Walks a table of section descriptors the way the MMU would.
bool translate(const uint8_t* ram, uint32_t l1_pa, uint32_t va, uint32_t& pa) {
    // One 4-byte entry per MiB: 0xf0000004 uses entry 0xf00, at offset 0x3c00 of the table.
    uint32_t d = word(ram, l1_pa + (va >> 20) * 4);
    // Type 2 is a section. Anything else counts as unmapped, since the loader is expected to use
    // sections alone.
    if ((d & 3) != 2) return false;
    pa = (d & 0xfff00000) | (va & 0xfffff);
    return true;
}

// A complete file image and a part of the message it has to be refused with.
struct Refusal {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
};

std::vector<Refusal> refusals() {
    const char* kNotArm = "not a 32-bit little-endian ARM executable";
    std::vector<Refusal> r;
    // Each case starts from a fresh good kernel and changes it in one respect, so the refusal can
    // be put down to that change.
    auto with = [](auto edit) {
        FixtureElf e = small_kernel();
        edit(e);
        return build_elf(e);
    };
    r.push_back({"not-elf", std::vector<uint8_t>(100, 'x'), kNotArm});
    r.push_back({"empty", {}, kNotArm});
    r.push_back({"elf64", with([](FixtureElf& e) { e.cls = 2; }), kNotArm});
    r.push_back({"big-endian", with([](FixtureElf& e) { e.data = 2; }), kNotArm});
    r.push_back({"x86", with([](FixtureElf& e) { e.machine = 3; }), kNotArm});
    r.push_back({"shared-object", with([](FixtureElf& e) { e.type = 3; }), kNotArm});
    r.push_back({"relocatable", with([](FixtureElf& e) { e.type = 1; }), kNotArm});
    std::vector<uint8_t> good = build_elf(small_kernel());
    // An ELF32 header is 52 bytes, so 40 cut it short. The 70 of the next case hold the header but
    // only 18 bytes of a 32-byte program header.
    r.push_back({"truncated-header", std::vector<uint8_t>(good.begin(), good.begin() + 40), "truncated"});
    r.push_back({"truncated-phdrs", std::vector<uint8_t>(good.begin(), good.begin() + 70), "truncated"});
    r.push_back({"truncated-data", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"});
    // The entry point moves along with the segment, here and in the cases below, so the entry
    // check cannot be what refuses the file.
    r.push_back({"below-base", with([](FixtureElf& e) { e.segments[0].vaddr = 0xeffff000; e.entry = 0xeffff000; }),
                 "outside RAM"});
    // Starts 4 KiB below the end of RAM and is 8 KiB long. The 64 MiB here has to match the size
    // RefusesBadImages passes to the parser.
    r.push_back({"past-ram", with([](FixtureElf& e) {
                     e.segments[0].vaddr = 0xf0000000 + 64 * kMiB - 0x1000;
                     e.segments[0].memsz = 0x2000;
                     e.entry = e.segments[0].vaddr;
                 }),
                 "outside RAM"});
    // Still inside RAM, but it begins 8 bytes below the area kept for the loader's own structures
    // and runs into it.
    r.push_back({"into-loader-area", with([](FixtureElf& e) {
                     e.segments[0].vaddr = 0xf0000000 + 64 * kMiB - boot::kLoaderArea - 8;
                     e.entry = e.segments[0].vaddr;
                 }),
                 "outside RAM"});
    // The end wraps in 32 bits: 0xfffff000 + 0x2000 is 0x1000, so a plain check of the end against
    // the top of RAM would let it through.
    r.push_back({"wrapping", with([](FixtureElf& e) {
                     e.segments[0].vaddr = 0xfffff000;
                     e.entry = 0xfffff000;
                 }),
                 "outside RAM"});
    r.push_back({"no-load-segment", with([](FixtureElf& e) { e.segments[0].type = 4; }), "no loadable"});
    r.push_back({"no-program-headers", with([](FixtureElf& e) { e.segments.clear(); }), "no program headers"});
    // The segment has 16 bytes in the file and claims 8 in memory.
    r.push_back({"filesz-over-memsz", with([](FixtureElf& e) { e.segments[0].memsz = 8; }), "more file than memory"});
    r.push_back({"entry-outside", with([](FixtureElf& e) { e.entry = 0xf0100000; }), "entry point"});
    // The second segment lies in the zero-filled tail of the first, which has 16 file bytes but
    // reaches 0x2000. Overlap therefore has to be judged by size in memory.
    r.push_back({"overlap", with([](FixtureElf& e) {
                     test::FixtureSegment s;
                     s.vaddr = 0xf0001000;
                     s.data = {1, 2, 3, 4};
                     e.segments.push_back(s);
                 }),
                 "overlapping"});
    return r;
}

TEST(Loader, RefusesBadImages) {
    for (const Refusal& c : refusals()) {
        boot::KernelImage img;
        std::string err;
        EXPECT_FALSE(boot::parse_kernel(c.file, 64 * kMiB, img, err)) << c.name;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
    }
}

TEST(Loader, LoadsSegmentsAndZeroesBss) {
    FixtureElf e = small_kernel();
    test::FixtureSegment data;
    data.vaddr = 0xf0004000;
    data.data = {0xde, 0xad, 0xbe, 0xef};
    data.memsz = 0x100;
    e.segments.push_back(data);
    std::vector<uint8_t> f = build_elf(e);
    boot::KernelImage img;
    std::string err;
    ASSERT_TRUE(boot::parse_kernel(f, 16 * kMiB, img, err)) << err;
    EXPECT_EQ(img.entry, 0xf0000004u);
    // The end counts memory size, not file size: 0x4000 + 0x100, although only 4 bytes come from
    // the file.
    EXPECT_EQ(img.end_pa, 0x4100u);
    // Filled with 0xaa so that zeroes written by the loader can be told from bytes it left alone.
    std::vector<uint8_t> ram(16 * kMiB, 0xaa);
    boot::load_kernel(f, img, ram.data());
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(ram[i], i + 1);
    for (uint32_t pa = 16; pa < 0x2000; ++pa) ASSERT_EQ(ram[pa], 0) << pa;
    EXPECT_EQ(ram[0x2000], 0xaa);  // between the segments: untouched
    EXPECT_EQ(word(ram.data(), 0x4000), 0xefbeaddeu);
    for (uint32_t pa = 0x4004; pa < 0x4100; ++pa) ASSERT_EQ(ram[pa], 0) << pa;
    EXPECT_EQ(ram[0x4100], 0xaa);
}

TEST(Loader, CommandLine) {
    struct Case {
        std::string bootfile;
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {"sorvik", {}, "sorvik console=fcom"},
        {"sorvik", {"-s"}, "sorvik -s console=fcom"},
        {"sorvik.old", {"root=wd0a", "-v"}, "sorvik.old root=wd0a -v console=fcom"},
        {"k", {"console=vga", "-s"}, "k console=vga -s"},
        {"k", {"-s", "console=com"}, "k -s console=com"},
        {"k", {"xconsole=com"}, "k xconsole=com console=fcom"},
    };
    // The default console is added last, and only when no argument starts with "console=".
    // "xconsole=com" does not count as one.
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_TRUE(boot::make_command_line(c.bootfile, c.args, out, err));
        EXPECT_EQ(out, c.want);
    }
    // 1 + 1 + n + 13 characters: 255 fits, 256 does not.
    std::string out, err;
    // The 13 are the space and "console=fcom", so the default is part of the limit: 1 + 1 + 240 +
    // 13 is 255.
    EXPECT_TRUE(boot::make_command_line("k", {std::string(240, 'a')}, out, err));
    EXPECT_EQ(out.size(), 255u);
    EXPECT_FALSE(boot::make_command_line("k", {std::string(241, 'a')}, out, err));
    EXPECT_NE(err.find("255"), std::string::npos) << err;
}

struct Layout {
    uint32_t ram;
    uint32_t image_end;
    uint32_t kernel_map;  // bytes mapped at 0xf0000000
    uint32_t loader_va;   // VA of the last MiB
};

TEST(Loader, HandOffBlockAndTable) {
    // The kernel window is at least 16 MiB and grows with the image: one ending 5 bytes past 20
    // MiB gets 25. The last MiB normally sits at 0xf0000000 plus its offset, for 208 MiB at
    // 0xfcf00000, just below the devices at 0xfd000000. With 256 MiB that address would be
    // 0xfff00000, so it goes below the kernel instead.
    const Layout layouts[] = {
        {16 * kMiB, 0x2000, 16 * kMiB, 0xf0f00000},
        {64 * kMiB, 0x2000, 16 * kMiB, 0xf3f00000},
        {64 * kMiB, 20 * kMiB + 5, 25 * kMiB, 0xf3f00000},
        {208 * kMiB, 0x2000, 16 * kMiB, 0xfcf00000},
        {256 * kMiB, 0x2000, 16 * kMiB, 0xeff00000},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.ram >> 20);
        // Filled with 0x55, so the zero words and empty table entries checked below have to be
        // written by prepare() and not just found there.
        std::vector<uint8_t> ram(l.ram, 0x55);
        boot::KernelImage img;
        img.entry = 0xf0000040;
        img.end_pa = l.image_end;
        boot::BootParams p;
        p.cmdline = "sorvik -s console=fcom";
        p.fclk = 66000000;
        boot::HandOff h = boot::prepare(ram.data(), l.ram, img, p);

        // Everything lives in the last 64 KiB, the table 16 KiB aligned.
        EXPECT_GE(h.l1_pa, l.ram - boot::kLoaderArea);
        // The ARM table base register ignores the low 14 bits, so a table off this boundary would
        // be looked up in the wrong place.
        EXPECT_EQ(h.l1_pa % 0x4000, 0u);
        EXPECT_GE(h.bootinfo_pa, h.l1_pa + 0x4000);
        EXPECT_LT(h.cmdline_pa + 256, l.ram);
        EXPECT_EQ(h.entry, 0xf0000040u);

        const uint32_t bi = h.bootinfo_pa;
        // Byte offsets are four times the index: the magic at 0, the command line's and table's
        // virtual addresses at 12 and 16, RAM size at 24 and the clock at 32. The other words must
        // be zero.
        const uint32_t want[12] = {0x43415453, 0, 0, h.cmdline_va, h.l1_va, 0, l.ram, 0, 66000000, 0, 0, 0};
        for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(word(ram.data(), bi + 4 * i), want[i]) << "word " << 4 * i;
        EXPECT_STREQ(reinterpret_cast<const char*>(ram.data() + h.cmdline_pa), p.cmdline.c_str());

        // The VAs handed over reach the structures through the table.
        uint32_t pa;
        ASSERT_TRUE(translate(ram.data(), h.l1_pa, h.bootinfo_va, pa));
        EXPECT_EQ(pa, h.bootinfo_pa);
        ASSERT_TRUE(translate(ram.data(), h.l1_pa, h.cmdline_va, pa));
        EXPECT_EQ(pa, h.cmdline_pa);
        ASSERT_TRUE(translate(ram.data(), h.l1_pa, h.l1_va, pa));
        EXPECT_EQ(pa, h.l1_pa);
        EXPECT_EQ(h.bootinfo_va & 0xfff00000, l.loader_va);

        // Exactly the kernel window and the loader's MiB, privileged
        // read/write, domain 0, cacheable; nothing in the device windows.
        std::map<uint32_t, uint32_t> want_map;
        for (uint32_t off = 0; off < l.kernel_map; off += kMiB) want_map[0xf0000000 + off] = off;
        // With 16 MiB of RAM this entry is already in the kernel window and gets the same value;
        // in the other layouts it is one more section.
        want_map[l.loader_va] = l.ram - kMiB;
        // 4096 sections of 1 MiB cover the whole address space, so a stray mapping anywhere is
        // caught.
        for (uint32_t i = 0; i < 4096; ++i) {
            uint32_t d = word(ram.data(), h.l1_pa + 4 * i);
            uint32_t va = i << 20;
            auto it = want_map.find(va);
            if (it == want_map.end()) {
                ASSERT_EQ(d, 0u) << std::hex << "va " << va;
                continue;
            }
            EXPECT_EQ(d & 0xfff00000, it->second) << std::hex << "va " << va;
            EXPECT_EQ(d & 0xc03, 0x402u) << std::hex << "va " << va;  // section, AP 01
            EXPECT_EQ(d & 0x1e0, 0u) << std::hex << "va " << va;      // domain 0
            EXPECT_EQ(d & 0xc, 0xcu) << std::hex << "va " << va;      // C and B
        }
    }
}

TEST(Loader, OtherMagic) {
    std::vector<uint8_t> ram(16 * kMiB);
    boot::KernelImage img;
    img.entry = 0xf0000000;
    img.end_pa = 0x1000;
    boot::BootParams p;
    // The magic is a parameter: the block has to carry this value in place of the default.
    p.magic = 0x12345678;
    boot::HandOff h = boot::prepare(ram.data(), 16 * kMiB, img, p);
    EXPECT_EQ(word(ram.data(), h.bootinfo_pa), 0x12345678u);
}

TEST(Loader, EntryState) {
    Clock clock;
    BoardConfig cfg;
    cfg.ram_bytes = 32 * kMiB;
    CatsBoard board(clock, cfg);
    Cpu cpu(board, clock);
    board.connect_cpu(cpu);
    std::vector<uint8_t> f = build_elf(small_kernel());
    boot::KernelImage img;
    std::string err;
    ASSERT_TRUE(boot::parse_kernel(f, cfg.ram_bytes, img, err)) << err;
    boot::load_kernel(f, img, board.ram());
    boot::BootParams p;
    p.cmdline = "k console=fcom";
    boot::HandOff h = boot::prepare(board.ram(), cfg.ram_bytes, img, p);
    // Dirty the CPU first: entry must not depend on what came before.
    cpu.set_reg(5, 0x5555);
    // Banked registers are dirtied too, as clearing just the current mode's set would leave this
    // one behind.
    cpu.set_banked_reg(Mode::Irq, 13, 0x1234);
    boot::enter(cpu, h);

    // 0x13 is SVC mode; 0x80 masks IRQ and 0x40 masks FIQ.
    EXPECT_EQ(cpu.cpsr(), 0xd3u);  // SVC, IRQ and FIQ masked
    EXPECT_EQ(cpu.pc(), 0xf0000004u);
    EXPECT_EQ(cpu.reg(0), h.bootinfo_va);
    for (unsigned r = 1; r < 15; ++r) EXPECT_EQ(cpu.reg(r), 0u) << "r" << r;
    EXPECT_EQ(cpu.banked_reg(Mode::Irq, 13), 0u);
    EXPECT_EQ(cpu.cp15().control & 0x3fff, boot::kEntryControl);
    EXPECT_EQ(cpu.cp15().ttb, h.l1_pa);
    // Domain 0 is set to client, so the access bits in the sections are enforced; the table puts
    // its sections in that domain.
    EXPECT_EQ(cpu.cp15().dacr, 1u);

    // Through the real MMU: the block, the image and the command line.
    uint32_t magic = 0;
    // From here on addresses are virtual, so a wrong table or base register fails the read even if
    // RAM is right.
    ASSERT_TRUE(cpu.debug_read(cpu.reg(0), &magic, 4));
    EXPECT_EQ(magic, boot::kMagic);
    uint8_t first = 0;
    ASSERT_TRUE(cpu.debug_read(0xf0000000, &first, 1));
    EXPECT_EQ(first, 1);
    char line[16] = {};
    // 14 characters and the terminator make 15 bytes; the last byte of the array stays zero in
    // case the terminator is missing.
    ASSERT_TRUE(cpu.debug_read(h.cmdline_va, line, 15));
    EXPECT_STREQ(line, "k console=fcom");
    uint32_t pa;
    EXPECT_FALSE(cpu.debug_translate(0, pa));           // no vector page yet
    EXPECT_FALSE(cpu.debug_translate(0xfd000000, pa));  // the kernel maps the devices
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// small_kernel() with a symbol table appended: section headers null,
// .symtab, .strtab.
struct SymImage {
    std::vector<uint8_t> f = build_elf(small_kernel());
    uint32_t shoff = 0;
    struct Sym {
        const char* name;
        uint32_t value, size;
        uint8_t info;
        uint16_t shndx;
    };
    explicit SymImage(const std::vector<Sym>& syms) {
        // Starts with a zero byte, so name offset 0 is the empty name, which the null symbol uses.
        std::vector<uint8_t> str(1, 0);
        std::vector<uint8_t> tab(16, 0);  // the null symbol
        for (const Sym& s : syms) {
            const uint32_t at = static_cast<uint32_t>(str.size());
            str.insert(str.end(), s.name, s.name + std::strlen(s.name) + 1);
            // A symbol entry is 16 bytes: name offset, value, size, info at 12, and section index
            // at 14.
            std::vector<uint8_t> e(16, 0);
            test::put32(e, 0, at);
            test::put32(e, 4, s.value);
            test::put32(e, 8, s.size);
            e[12] = s.info;
            test::put16(e, 14, s.shndx);
            tab.insert(tab.end(), e.begin(), e.end());
        }
        const uint32_t tab_off = static_cast<uint32_t>(f.size());
        f.insert(f.end(), tab.begin(), tab.end());
        const uint32_t str_off = static_cast<uint32_t>(f.size());
        f.insert(f.end(), str.begin(), str.end());
        while (f.size() % 4) f.push_back(0);
        shoff = static_cast<uint32_t>(f.size());
        // Three 40-byte headers: the null one at shoff, the symbol table's at shoff + 40 and the
        // string table's at shoff + 80. MalformedSymbolTablesAreRejected uses these offsets.
        f.resize(f.size() + 3 * 40, 0);
        test::put32(f, shoff + 40 + 4, 2);  // SHT_SYMTAB
        test::put32(f, shoff + 40 + 16, tab_off);
        test::put32(f, shoff + 40 + 20, static_cast<uint32_t>(tab.size()));
        test::put32(f, shoff + 40 + 24, 2);  // names in section 2
        test::put32(f, shoff + 80 + 4, 3);  // SHT_STRTAB
        test::put32(f, shoff + 80 + 16, str_off);
        test::put32(f, shoff + 80 + 20, static_cast<uint32_t>(str.size()));
        // The ELF header is patched last, once the place of the section headers is known: their
        // offset at 32, entry size at 46 and count at 48.
        test::put32(f, 32, shoff);
        test::put16(f, 46, 40);
        test::put16(f, 48, 3);
    }
};

TEST(Loader, SymbolsKeepNamedCodeAndData) {
    // The info byte is binding times 16 plus type, so 0x12 is a global function and 0x03 a local
    // section symbol.
    SymImage img({
        {"start", 0xf0000004, 8, 0x12, 1},    // global function
        {"counter", 0xf0001000, 4, 0x11, 1},  // global object
        {"label", 0xf0000008, 0, 0x00, 1},    // local, untyped
        {"$a", 0xf0000004, 0, 0x00, 1},       // mapping symbol
        {"text", 0xf0000000, 0, 0x03, 1},     // section
        {"kern.c", 0, 0, 0x04, 0xfff1},       // file
        {"printf", 0, 0, 0x12, 0},            // undefined
    });
    std::vector<boot::Symbol> syms;
    std::string err;
    ASSERT_TRUE(boot::read_symbols(img.f, syms, err)) << err;
    // Start, counter and label remain, in table order. An untyped label is kept, while mapping,
    // section, file and undefined symbols are dropped.
    ASSERT_EQ(syms.size(), 3u);
    EXPECT_EQ(syms[0].name, "start");
    EXPECT_EQ(syms[0].value, 0xf0000004u);
    EXPECT_TRUE(syms[0].function);
    EXPECT_EQ(syms[1].name, "counter");
    EXPECT_FALSE(syms[1].function);
    EXPECT_EQ(syms[2].name, "label");
}

TEST(Loader, SymbolsOfAStrippedImageAreNone) {
    // The leftover entry shows that the list is emptied even when the image has no symbols, which
    // counts as success.
    std::vector<boot::Symbol> syms{{"stale", 1, 0, true}};
    std::string err;
    EXPECT_TRUE(boot::read_symbols(build_elf(small_kernel()), syms, err)) << err;
    EXPECT_TRUE(syms.empty());
}

TEST(Loader, MalformedSymbolTablesAreRejected) {
    struct Case {
        const char* what;
        size_t at;  // offset from the section headers (or absolute when shdr is false)
        bool shdr;
        uint32_t value;
    } cases[] = {
        {"section headers outside", 32, false, 0x7fffff00},
        {"symbol table outside", 40 + 16, true, 0x7fffff00},
        {"symbol table outside", 40 + 24, true, 9},  // link past the headers
        {"symbol names outside", 80 + 20, true, 0x7fffffff},
    };
    for (const Case& c : cases) {
        SymImage img({{"start", 0xf0000004, 8, 0x12, 1}});
        // Damages one field of an otherwise good image: the header's section offset, the symbol
        // table's offset or link, or the string table's size. Each value points far outside the
        // file or past the three headers.
        test::put32(img.f, (c.shdr ? img.shoff : 0) + c.at, c.value);
        std::vector<boot::Symbol> syms;
        std::string err;
        EXPECT_FALSE(boot::read_symbols(img.f, syms, err)) << c.what;
        EXPECT_NE(err.find(c.what), std::string::npos) << c.what << ": " << err;
    }
}

}  // namespace
}  // namespace emu
