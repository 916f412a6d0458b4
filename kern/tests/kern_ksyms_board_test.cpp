// The kernel symbol table on the board, over a real linked ARM program's
// table: lookups against the file's own values, the device image read in
// pieces, the device's refusals, and the two controls through user copies.

#include "arch/arm/tests/user_window.h"
#include "kern/tests/ksyms_test_table.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Splits the read into requests of at most piece bytes, each with a fresh uio, so the device has
// to find its place from the offset alone. Returns the bytes read, or the error negated so that it
// can't pass for a count.
int read_image(char* buf, size_t len, off_t off, size_t piece) {
    size_t done = 0;
    while (done < len) {
        // The last request is cut to what is left: len 16 with piece 7 asks for 7, 7 and 2.
        struct iovec iov = {buf + done, len - done < piece ? len - done : piece};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off + static_cast<off_t>(done);
        uio.uio_resid = iov.iov_len;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        // Kept before the call, since the transfer counts iov_len down along with uio_resid.
        const size_t asked = iov.iov_len;
        if (int error = ksymsread(0, &uio, 0)) return -error;
        const size_t moved = asked - uio.uio_resid;
        // A read that succeeds but moves nothing is the end of the image; without this stop the
        // loop would never finish.
        if (moved == 0) break;
        done += moved;
    }
    return static_cast<int>(done);
}

alignas(4096) char image_one[16384], image_pieces[16384];
// One page the user copies may reach: names and results of the controls.
alignas(4096) struct {
    char name[64];
    Elf32_Sym sym;
    uint32_t value;
    ksyms_gsymbol req;
} user_page;

}  // namespace

KTEST(ksyms, lookups_match_the_files_own_values) {
    const uint32_t reset = ksyms_test::file_value("board_reset");  // assembly: no type
    const uint32_t put_hex = ksyms_test::file_value("put_hex");    // a C function
    const uint32_t initarm = ksyms_test::file_value("initarm");
    const uint32_t stack = ksyms_test::file_value("abt_stack_top");
    // A zero here would leave the comparisons below with nothing real to match.
    KT_ASSERT_NE(reset, 0u);
    KT_ASSERT_NE(put_hex, 0u);
    ksyms_test::table_scope table;
    KT_ASSERT_TRUE(ksyms_loaded);
    unsigned long v = 0;
    // A null module name restricts the search to no one table, and KSYMS_EXTERN admits global
    // symbols alone.
    KT_ASSERT_EQ(ksyms_getval(nullptr, "board_reset", &v, KSYMS_EXTERN), 0);
    KT_EXPECT_EQ(v, reset);
    KT_EXPECT_EQ(ksyms_getval("sorvik", "abt_stack_top", &v, KSYMS_ANY), 0);
    KT_EXPECT_EQ(v, stack);
    const char *mod = nullptr, *sym = nullptr;
    // Four bytes into the function, the lookup falls back to the nearest typed symbol at or below
    // the address. KSYMS_EXACT refuses the same address and takes just the symbol's first byte.
    KT_ASSERT_EQ(ksyms_getname(&mod, &sym, put_hex + 4, 0), 0);
    KT_EXPECT_STREQ(mod, "sorvik");
    KT_EXPECT_STREQ(sym, "put_hex");
    KT_EXPECT_EQ(ksyms_getname(&mod, &sym, put_hex + 4, KSYMS_EXACT), ENOENT);
    KT_EXPECT_EQ(ksyms_getname(&mod, &sym, put_hex, KSYMS_EXACT), 0);
    // An untyped symbol never names an address: the typed one below does.
    KT_ASSERT_EQ(ksyms_getname(&mod, &sym, reset + 4, 0), 0);
    KT_EXPECT_STREQ(sym, "initarm");
    KT_EXPECT_EQ(ksyms_getval(nullptr, "initarm", &v, KSYMS_EXTERN), 0);
    KT_EXPECT_EQ(v, initarm);
}

KTEST(ksyms, device_image_reads_the_same_in_pieces) {
    ksyms_test::table_scope table;
    KT_EXPECT_EQ(ksymsopen(1, 0, 0, nullptr), ENXIO);
    KT_ASSERT_EQ(ksymsopen(0, 0, 0, nullptr), 0);
    int size = 0;
    KT_ASSERT_EQ(ksymsioctl(0, KIOCGSIZE, &size, 0, nullptr), 0);
    // Both buffers must hold the whole image, or the sizes and bytes compared below would be those
    // of a cut one.
    KT_ASSERT_LE(size, static_cast<int>(sizeof image_one));
    // Asks for the full buffer, not size, so the device itself has to stop at the image's end.
    KT_EXPECT_EQ(read_image(image_one, sizeof image_one, 0, sizeof image_one), size);
    // Seven divides neither the 16-byte symbols nor the 4-byte header fields, so pieces start and
    // end inside them.
    KT_EXPECT_EQ(read_image(image_pieces, static_cast<size_t>(size), 0, 7), size);
    KT_EXPECT_MEMEQ(image_one, image_pieces, static_cast<size_t>(size));
    KT_EXPECT_MEMEQ(image_one, "\x7f" "ELF", 4);
    Elf32_Shdr sh1;
    libkern::memcpy(&sh1, image_one + 124, sizeof sh1);
    // In ELF, a symbol table's sh_info is one past its last local symbol. The image sets it to the
    // full entry count, at 16 bytes an entry, globals included.
    KT_EXPECT_EQ(sh1.sh_size, 16 * sh1.sh_info);
    // The extra 16 bytes are ELF's null symbol, which ksyms_symsz leaves out.
    KT_EXPECT_EQ(sh1.sh_size, static_cast<uint32_t>(16 + ksyms_symsz));
    // Past the end: nothing.
    KT_EXPECT_EQ(read_image(image_pieces, 16, size, 16), 0);
    KT_EXPECT_EQ(ksymswrite(0, nullptr, 0), EROFS);
    int arg = 0;
    KT_EXPECT_EQ(ksymsioctl(0, 0x40046c09, &arg, 0, nullptr), ENOTTY);
    KT_EXPECT_EQ(ksymsclose(0, 0, 0, nullptr), 0);
}

// What a file opened on /dev/ksyms reaches: the character switch's slot.
KTEST(ksyms, device_switch_entry) {
    ksyms_test::table_scope table;
    const dev_t dev = devsw_makedev(0, 105);
    // Setting the low bit picks unit 1, refused just as ksymsopen refuses it.
    KT_EXPECT_EQ(cdev_open(dev | 1, 0, 0, nullptr), ENXIO);
    KT_ASSERT_EQ(cdev_open(dev, 0, 0, nullptr), 0);
    int size = 0;
    KT_EXPECT_EQ(cdev_ioctl(dev, KIOCGSIZE, &size, 0, nullptr), 0);
    KT_EXPECT_GT(size, 0);
    KT_EXPECT_EQ(cdev_write(dev, nullptr, 0), EROFS);
    // Asking for all sixteen bits shows the device's whole answer, not one narrowed by the caller.
    KT_EXPECT_EQ(cdev_poll(dev, 0xffff, nullptr), 0x45);
    struct knote kn = {};
    KT_EXPECT_EQ(cdev_kqfilter(dev, &kn), EOPNOTSUPP);
    KT_EXPECT_EQ(cdev_discard(dev, 0, 4096), ENODEV);
    KT_EXPECT_EQ(cdev_type(dev), DEVSW_OTHER);
    KT_EXPECT_EQ(cdev_close(dev, 0, 0, nullptr), 0);
}

// The image as the device gives it, in hex lines the host's checker
// (tests/ktest/ksyms_image_check.py) reassembles and hands to the
// binutils' own ELF readers.
KTEST(ksyms, device_image_for_the_host) {
    ksyms_test::table_scope table;
    KT_ASSERT_EQ(ksymsopen(0, 0, 0, nullptr), 0);
    int size = 0;
    KT_ASSERT_EQ(ksymsioctl(0, KIOCGSIZE, &size, 0, nullptr), 0);
    KT_ASSERT_LE(size, static_cast<int>(sizeof image_one));
    KT_ASSERT_EQ(read_image(image_one, static_cast<size_t>(size), 0, 512), size);
    // The device can be closed before printing, as the lines come from the copy in image_one.
    KT_EXPECT_EQ(ksymsclose(0, 0, 0, nullptr), 0);
    printf("# ksyms-image %d\n", size);
    static const char hex[] = "0123456789abcdef";
    // Two digits for each of 32 bytes, and the terminator. A size of 100 gives three full lines
    // and one of 4 bytes.
    char line[2 * 32 + 1];
    for (int off = 0; off < size; off += 32) {
        int n = 0;
        for (int i = off; i < size && i < off + 32; i++) {
            // The cast keeps bytes of 0x80 and up from becoming a negative index where char is
            // signed. 0x7f prints as 7f.
            line[n++] = hex[static_cast<uint8_t>(image_one[i]) >> 4];
            line[n++] = hex[static_cast<uint8_t>(image_one[i]) & 0xf];
        }
        line[n] = '\0';
        printf("# ksyms-hex %s\n", line);
    }
}

KTEST(ksyms, controls_copy_through_user_space) {
    ksyms_test::table_scope table;
    ktest_user::user_window w(&user_page);
    KT_ASSERT_TRUE(w.ok());
    libkern::strlcpy(user_page.name, "board_reset", sizeof user_page.name);
    user_page.req = {reinterpret_cast<uint32_t>(user_page.name), reinterpret_cast<uint32_t>(&user_page.value)};
    // The control is called directly, so its argument is a kernel copy; just the two addresses
    // inside it are followed through user space.
    ksyms_gsymbol req = user_page.req;
    KT_EXPECT_EQ(ksymsioctl(0, KIOCGVALUE, &req, 0, nullptr), 0);
    unsigned long v = 0;
    KT_ASSERT_EQ(ksyms_getval(nullptr, "board_reset", &v, KSYMS_EXTERN), 0);
    KT_EXPECT_EQ(user_page.value, v);
    // kg_name still points at user_page.name, so rewriting that buffer below changes what the same
    // request asks for.
    req.kg_out = reinterpret_cast<uint32_t>(&user_page.sym);
    KT_EXPECT_EQ(ksymsioctl(0, KIOCGSYMBOL, &req, 0, nullptr), 0);
    KT_EXPECT_EQ(user_page.sym.st_value, v);
    KT_EXPECT_EQ(user_page.sym.st_shndx, 4);
    // Unknown names, a name longer than any symbol, an unmapped address.
    libkern::strlcpy(user_page.name, "no_such_symbol", sizeof user_page.name);
    KT_EXPECT_EQ(ksymsioctl(0, KIOCGVALUE, &req, 0, nullptr), ENOENT);
    // Fills 63 characters and a terminator, which must be more than the table's longest name for
    // the length refusal to come.
    libkern::memset(user_page.name, 'x', sizeof user_page.name - 1);
    user_page.name[sizeof user_page.name - 1] = '\0';
    KT_EXPECT_EQ(ksymsioctl(0, KIOCGSYMBOL, &req, 0, nullptr), ENAMETOOLONG);
    req.kg_name = 0x10;
    KT_EXPECT_EQ(ksymsioctl(0, KIOCGVALUE, &req, 0, nullptr), EFAULT);
}

// Only the addresses of these two mean anything: they bound the table, and their difference is its
// size.
extern "C" char kernel_symtab_image[], kernel_symtab_image_end[];

// The image's own table as the boot takes it, from the summary the build
// leaves at the end of its section: the order and the figures a walk of
// the names would give, and one section for every symbol once the device
// is open.
KTEST(ksyms, image_table_taken_as_it_lies) {
    ksyms_addsyms_elf(static_cast<int>(kernel_symtab_image_end - kernel_symtab_image), kernel_symtab_image,
                      kernel_symtab_image_end);
    // The checks below read kernel_symtab directly, so it must be the very table that lookups by
    // module use.
    KT_ASSERT_TRUE(ksyms_get_mod("sorvik") == &kernel_symtab);
    const ksyms_symtab& st = kernel_symtab;
    const int n = st.sd_symsize / static_cast<int>(sizeof(Elf32_Sym));
    // Keeps the walk from passing on an empty or tiny table, where there would be little to find
    // out of order.
    KT_ASSERT_GT(n, 1000);
    KT_EXPECT_TRUE(st.sd_image_sections);
    int nglob = 0, maxlen = 0, misordered = 0;
    // Opposite extremes, so the first typed symbol sets both bounds.
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    const char* prev = nullptr;
    bool prev_glob = true;
    for (int i = 0; i < n; i++) {
        const Elf32_Sym& s = st.sd_symstart[i];
        // st_name counts from the start of all tables' strings together, so this table's own
        // offset comes off first: 130 with an offset of 100 is byte 30 here.
        const char* name = st.sd_strstart + (s.st_name - static_cast<uint32_t>(st.sd_usroffset));
        const bool glob = ELF32_ST_BIND(s.st_info) == STB_GLOBAL;
        if (glob) nglob++;
        // Globals must fill exactly the first sd_nglob entries: with 3, a local at index 2 or a
        // global at index 3 counts as misplaced.
        if (glob != (i < st.sd_nglob)) misordered++;
        // Names are compared within one group only, since the order starts again at the first
        // non-global symbol. Equal names may stand side by side.
        if (prev != nullptr && glob == prev_glob && libkern::strcmp(prev, name) > 0) misordered++;
        prev = name;
        prev_glob = glob;
        // Counts the terminator, so "initarm" is 8.
        const int len = static_cast<int>(libkern::strlen(name)) + 1;
        if (len > maxlen) maxlen = len;
        // Untyped symbols stay out of the address range: with one at 0x100 and a function at
        // 0x200, the lowest value is 0x200.
        if (ELF32_ST_TYPE(s.st_info) != STT_NOTYPE && libkern::strcmp(name, "*ABS*") != 0) {
            if (s.st_value < lo) lo = s.st_value;
            if (s.st_value > hi) hi = s.st_value;
        }
    }
    KT_EXPECT_EQ(misordered, 0);
    KT_EXPECT_EQ(nglob, st.sd_nglob);
    // Not an equality, as ksyms_maxlen is no field of this table and may be larger than its
    // longest name.
    KT_EXPECT_LE(maxlen, ksyms_maxlen);
    KT_EXPECT_EQ(lo, st.sd_minsym);
    KT_EXPECT_EQ(hi, st.sd_maxsym);
    unsigned long v = 0;
    KT_EXPECT_EQ(ksyms_getval(nullptr, "initarm", &v, KSYMS_EXTERN), 0);
    KT_EXPECT_NE(v, 0ul);
    KT_ASSERT_EQ(ksymsopen(0, 0, 0, nullptr), 0);
    int other = 0;
    // Checked only after the open, which is what gives every symbol the one section index.
    for (int i = 0; i < n; i++) other += st.sd_symstart[i].st_shndx != 4;
    KT_EXPECT_EQ(other, 0);
    KT_EXPECT_EQ(ksymsclose(0, 0, 0, nullptr), 0);
}
