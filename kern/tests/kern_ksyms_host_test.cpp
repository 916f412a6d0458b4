// The kernel symbol table on the host: the keep rules, the sort and both
// lookups on small made-up tables; the device image read through uio; and
// the whole path on the built kernel's own symbol table, whose image
// binutils must decode and whose symbols must be the kernel file's as the
// keep rules filter them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_kernel.h"
#include "kern/tests/ksyms_host_table.h"
#include "sys/errno.h"
#include "sys/ksyms.h"
#include "sys/uio.h"
#include "tests/host/host_run.h"

namespace {

using ksyms_host::table;

// A module table: copies of its arrays, kept past the unload, since a
// table unloaded while the device is open is still read until the close.
struct loaded {
    std::string name;
    std::vector<Elf32_Sym> syms;
    std::vector<char> strs;
    bool live = true;
    loaded(const char* n, const table& t) : name(n), syms(t.syms), strs(t.strs.begin(), t.strs.end()) {
        ksyms_modload(name.c_str(), syms.data(), syms.size() * sizeof(Elf32_Sym), strs.data(), strs.size());
    }
    void unload() {
        if (live) ksyms_modunload(name.c_str());
        live = false;
    }
    ~loaded() { unload(); }
};

// The built kernel's file, as the loader leaves it in memory (aligned,
// from its ELF header on); empty when it has not been built.
const std::vector<uint32_t>& kernel_file() {
    static std::vector<uint32_t> mem;
    static bool read;
    if (!read) {
        read = true;
        std::ifstream f(SORVIK_KERNEL_IMAGE, std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        mem.resize((file.size() + 3) / 4);
        std::memcpy(mem.data(), file.data(), file.size());
    }
    return mem;
}

// The kernel's own table goes first, once per process, as at boot: the
// image header is made from its ELF header.  Without a built kernel, a
// small table stands for it.
void add_kernel_table() {
    static bool added;
    if (added) return;
    added = true;
    ksyms_init();
    const std::vector<uint32_t>& mem = kernel_file();
    if (!mem.empty()) {
        ksyms_addsyms_elf(static_cast<int>(mem.size() * 4), const_cast<uint32_t*>(mem.data()),
                          const_cast<uint32_t*>(mem.data() + mem.size()));
        return;
    }
    Elf32_Ehdr& e = *ksyms_host::elf_header();
    static table t;
    t.add("kernel_main", STB_GLOBAL, STT_FUNC, 0xf0000000);
    ksyms_addsyms_explicit(&e, t.syms.data(), t.syms.size() * sizeof(Elf32_Sym), t.strs.data(), t.strs.size());
}

class Ksyms : public ::testing::Test {
protected:
    void SetUp() override {
        add_kernel_table();
        host::console_take();
    }
    // What a read of the device returns, in pieces of `piece` bytes.
    static std::string read_image(size_t piece, size_t total) {
        std::string out(total, '\0');
        size_t done = 0;
        while (done < total) {
            struct iovec iov = {&out[done], std::min(piece, total - done)};
            struct uio uio{};
            uio.uio_iov = &iov;
            uio.uio_iovcnt = 1;
            uio.uio_offset = static_cast<off_t>(done);
            uio.uio_resid = iov.iov_len;
            uio.uio_rw = UIO_READ;
            uio_setup_sysspace(&uio);
            EXPECT_EQ(ksymsread(0, &uio, 0), 0);
            const size_t moved = std::min(piece, total - done) - uio.uio_resid;
            if (moved == 0) break;
            done += moved;
        }
        out.resize(done);
        return out;
    }
    static int image_size() {
        int n = 0;
        EXPECT_EQ(ksymsioctl(0, KIOCGSIZE, &n, 0, nullptr), 0);
        return n;
    }
};

TEST_F(Ksyms, KeepRulesDropUnnamedUndefinedFileAndMarkerSymbols) {
    table t;
    t.add("", STB_LOCAL, STT_NOTYPE, 0, 0)
        .add("undef_fn", STB_GLOBAL, STT_FUNC, 0, SHN_UNDEF)
        .add("file.c", STB_LOCAL, STT_FILE, 0, 0xfff1)
        .add("*ABS*", STB_LOCAL, STT_NOTYPE, 0, 0xfff1)
        .add("gcc2_compiled.", STB_LOCAL, STT_NOTYPE, 0x100)
        .add("gcc2_compiled.", STB_LOCAL, STT_FUNC, 0x200)
        .add("zeta", STB_GLOBAL, STT_FUNC, 0x300)
        .add("alpha", STB_GLOBAL, STT_OBJECT, 0x400)
        .add("local_b", STB_LOCAL, STT_FUNC, 0x500)
        .add("weak_a", STB_WEAK, STT_FUNC, 0x600);
    loaded m("keep", t);
    const ksyms_symtab* st = ksyms_get_mod("keep");
    ASSERT_NE(st, nullptr);
    // Globals first, each group by name; weak counts as not global.
    std::vector<std::string> names;
    for (int i = 0; i < st->sd_symsize / 16; i++) {
        names.push_back(st->sd_strstart + (st->sd_symstart[i].st_name - st->sd_usroffset));
        EXPECT_EQ(st->sd_symstart[i].st_shndx, 4);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta", "gcc2_compiled.", "local_b", "weak_a"}));
    EXPECT_EQ(st->sd_nglob, 2);
    EXPECT_EQ(st->sd_minsym, 0x200u);
    EXPECT_EQ(st->sd_maxsym, 0x600u);
}

TEST_F(Ksyms, LookupsByNameAndByAddress) {
    table t;
    for (int i = 0; i < 40; i++) t.add(("g" + std::to_string(i * 7 % 40)).c_str(), STB_GLOBAL, STT_FUNC, 0x1000 + 0x10 * i, 1, 0x10);
    t.add("hidden", STB_LOCAL, STT_OBJECT, 0x2000);
    t.add("untyped", STB_GLOBAL, STT_NOTYPE, 0x1ff0);
    loaded m("look", t);
    unsigned long v = 0;
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(ksyms_getval("look", ("g" + std::to_string(i * 7 % 40)).c_str(), &v, KSYMS_EXTERN), 0);
        EXPECT_EQ(v, 0x1000u + 0x10 * i);
    }
    EXPECT_EQ(ksyms_getval(nullptr, "hidden", &v, KSYMS_EXTERN), ENOENT);
    EXPECT_EQ(ksyms_getval(nullptr, "hidden", &v, KSYMS_ANY), 0);
    EXPECT_EQ(v, 0x2000u);
    EXPECT_EQ(ksyms_getval(nullptr, "nothere", &v, KSYMS_ANY), ENOENT);
    EXPECT_EQ(ksyms_getval("other", "g3", &v, KSYMS_ANY), ENOENT);

    const char *mod = nullptr, *sym = nullptr;
    struct {
        uintptr_t addr;
        int flags;
        int error;
        const char* name;
    } const cases[] = {
        {0x1010, KSYMS_EXACT, 0, "g7"},       // the first byte
        {0x1014, KSYMS_EXACT, ENOENT, ""},    // inside the function
        {0x1014, 0, 0, "g7"},
        {0x2000, 0, 0, "hidden"},               // objects too
        {0x2000, KSYMS_PROC, 0, "g33"},         // functions only: the last one below
        {0x1ff8, KSYMS_ANY_TYPE, 0, "g33"},     // untyped never names an address
        {0x0fff, 0, ENOENT, ""},                // below the table's lowest value
        {0x2004, 0, ENOENT, ""},                // above its highest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(ksyms_getname(&mod, &sym, c.addr, c.flags), c.error);
        if (c.error == 0) {
            EXPECT_STREQ(mod, "look");
            EXPECT_STREQ(sym, c.name);
        }
    }
}

TEST_F(Ksyms, MoreThan65535SymbolsKeepsTheFirst65535) {
    table t;
    for (int i = 0; i < 65536; i++) t.add("s", STB_LOCAL, STT_OBJECT, 0x10000 + i);
    loaded m("big", t);
    EXPECT_NE(host::console_take().find("kern_ksyms: ERROR 65536 > 65536, increase KSYMS_MAX_ID\n"), std::string::npos);
    EXPECT_EQ(ksyms_get_mod("big")->sd_symsize, 65535 * 16);
}

TEST_F(Ksyms, ImageReadsTheSameInPiecesAndKeepsAnUnloadedTableUntilClose) {
    table a, b;
    a.add("first", STB_GLOBAL, STT_FUNC, 0x100).add("second", STB_LOCAL, STT_OBJECT, 0x200);
    b.add("third", STB_GLOBAL, STT_FUNC, 0x300);
    auto ma = std::make_unique<loaded>("mod_a", a);
    auto mb = std::make_unique<loaded>("mod_b", b);

    EXPECT_EQ(ksymsopen(1, 0, 0, nullptr), ENXIO);
    ASSERT_EQ(ksymsopen(0, 0, 0, nullptr), 0);
    const int size = image_size();
    const std::string whole = read_image(size + 100, size);
    ASSERT_EQ(whole.size(), static_cast<size_t>(size));
    EXPECT_EQ(whole.compare(0, 4, "\x7f" "ELF"), 0);
    EXPECT_EQ(read_image(7, size), whole);
    Elf32_Shdr sh1;
    std::memcpy(&sh1, whole.data() + 124, sizeof sh1);
    // Every table's symbols after ELF's null symbol, which readers skip.
    EXPECT_EQ(sh1.sh_size, static_cast<uint32_t>(16 + ksyms_symsz));
    EXPECT_EQ(sh1.sh_size, 16 * sh1.sh_info);
    EXPECT_EQ(whole.substr(368, 16), std::string(16, '\0'));
    EXPECT_EQ(sh1.sh_offset, 368u);

    // Unloaded while open: the reader's image stays as it was.
    ma->unload();
    EXPECT_EQ(read_image(7, size), whole);
    unsigned long v;
    EXPECT_EQ(ksyms_getval("mod_a", "first", &v, KSYMS_ANY), ENOENT);
    const int symsz_open = ksyms_symsz;
    ASSERT_EQ(ksymsclose(0, 0, 0, nullptr), 0);
    EXPECT_EQ(ksyms_symsz, symsz_open - 2 * 16);
    EXPECT_LT(image_size(), size);
    // The remaining table's names were rebased onto the shorter strings.
    EXPECT_EQ(ksyms_getval("mod_b", "third", &v, KSYMS_ANY), 0);
    EXPECT_EQ(v, 0x300u);

    EXPECT_EQ(ksymswrite(0, nullptr, 0), EROFS);
    int arg = 0;
    EXPECT_EQ(ksymsioctl(0, 0x12345678, &arg, 0, nullptr), ENOTTY);
}

// ---- The built kernel's own table.

std::string run(const std::string& cmd) { return host_run(cmd); }

// name -> (value, class: 'g' global, 'w' weak, 'l' local), from nm's
// POSIX form.
std::map<std::string, std::pair<std::string, char>> nm_symbols(const std::string& file) {
    std::map<std::string, std::pair<std::string, char>> out;
    std::istringstream in(run("arm-none-eabi-nm -P " + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, type, value;
        f >> name >> type >> value;
        if (type == "U") continue;
        const char t = type[0];
        const char cls = (t == 'w' || t == 'W' || t == 'v' || t == 'V') ? 'w' : (std::isupper(t) ? 'g' : 'l');
        out[name + "@" + value] = {value, cls};
    }
    return out;
}

TEST_F(Ksyms, TheKernelImagesOwnTableThroughTheDevice) {
    const std::string kernel = SORVIK_KERNEL_IMAGE;
    if (kernel_file().empty()) GTEST_SKIP() << "no kernel image at " << kernel;
    ASSERT_NE(ksyms_get_mod("sorvik"), nullptr);
    const std::map<std::string, std::pair<std::string, char>> want = nm_symbols(kernel);
    ASSERT_FALSE(want.empty()) << "arm-none-eabi-nm gave nothing";

    unsigned long v = 0;
    ASSERT_EQ(ksyms_getval("sorvik", "main", &v, KSYMS_EXTERN), 0);
    const std::string main_value = run("arm-none-eabi-nm -P " + kernel + " | awk '$1 == \"main\" { print $3 }'");
    EXPECT_EQ(std::stoul(main_value, nullptr, 16), v);

    ASSERT_EQ(ksymsopen(0, 0, 0, nullptr), 0);
    const int size = image_size();
    const std::string image = read_image(4096, size);
    ASSERT_EQ(ksymsclose(0, 0, 0, nullptr), 0);
    char path[] = "/tmp/ksyms-image-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);

    const std::string sections = run(std::string("arm-none-eabi-readelf -S -W ") + path + " 2>&1");
    for (const char* s : {".symtab", ".strtab", ".shstrtab", ".bss", ".SUNW_ctf"})
        EXPECT_NE(sections.find(s), std::string::npos) << s << " in\n" << sections;
    EXPECT_NE(sections.find("There are 6 section headers"), std::string::npos) << sections;
    const std::string header = run(std::string("arm-none-eabi-readelf -h -s -W ") + path + " 2>&1");
    // readelf's own complaints, not symbol names that contain the words.
    EXPECT_EQ(header.find("readelf: Error"), std::string::npos) << header.substr(0, 2000);
    EXPECT_EQ(header.find("readelf: Warning"), std::string::npos) << header.substr(0, 2000);

    const auto got = nm_symbols(path);
    unlink(path);
    EXPECT_EQ(got.size(), want.size());
    int mismatches = 0;
    for (const auto& [key, w] : want) {
        auto it = got.find(key);
        if (it == got.end() || it->second != w) {
            if (++mismatches <= 10) ADD_FAILURE() << "symbol " << key << " (" << w.second << ") not in the image as such";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
