// The font registry and the font device: finding, adding and removing
// fonts, locking in other bit and byte orders (in place or on a copy),
// the load request's checks, the Unicode mapping and the single open.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "dev/wsfont/wsfont.h"
#include "dev/wsfont/wsfont_internal.h"
#include "host_kernel.h"
#include "sys/errno.h"

namespace {

// Exercises the font registry and its device on a host build. One fixture starts every test from a
// freshly initialised registry that holds the built-in font; a second, derived from it, adds an
// open device and a load request whose user pointers fit in 32 bits. Test fonts keep their glyph
// bytes in the fixture, so a test can compare them before and after a lock converts them. A lock
// may also convert the built-in glyph table in place, so set-up and tear-down both reset the
// registry.
constexpr int builtin_ident = 0x100;
constexpr int l2r = WSDISPLAY_FONTORDER_L2R, r2l = WSDISPLAY_FONTORDER_R2L;

// Memory at an address that fits the 32-bit user fields of a request.
template <typename T>
T* low_alloc(size_t n = 1) {
    // MAP_32BIT asks for pages in the low 2 GB, so uaddr can narrow the pointer to 32 bits without
    // losing anything. A failed mapping becomes null for the caller to assert on.
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Works bit by bit, independently of the registry's lookup table, so the two check each other. Bit
// i moves to bit 7 - i: 0x06 gives 0x40 | 0x20 = 0x60.
int reversed(int b) {
    int r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i)) r |= 0x80 >> i;
    return r;
}

class wsfont : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        wsfont_reset_for_test();
        // Has to follow the reset: the reset clears the initialised flag, and while that is set
        // this call returns at once.
        wsfont_init();
        // Taken after the reset, which turns the glyphs back to left-to-right order, so these are
        // the unconverted bytes: 254 glyphs of 16 bytes, 4064 in all.
        pristine.assign(bold8x16_data, bold8x16_data + sizeof bold8x16_data);
    }
    // Fonts added without a copy may point at records local to the finished test body. The reset
    // can still drop their entries, because removal does not look at the font of a WSFONT_STATIC
    // entry.
    void TearDown() override { wsfont_reset_for_test(); }

    // Converted copies are entries of their own and are counted too. The lambda captures nothing,
    // so it converts to the plain function pointer that wsfont_walk takes; the counter travels
    // through arg.
    static int entries() {
        int n = 0;
        wsfont_walk([](struct wsdisplay_font*, void* arg, int) { ++*static_cast<int*>(arg); }, &n);
        return n;
    }

    // A small font of the caller's shape, data filled with a pattern.
    struct wsdisplay_font make(const char* name, unsigned w, unsigned h, unsigned stride, int n = 4) {
        // Growing the outer vector moves the inner ones, whose heap buffers stay where they are,
        // so data pointers handed out by earlier calls remain valid.
        store.emplace_back(static_cast<size_t>(n) * h * stride);
        // The bytes run 1, 8, 15, 22 and so on, so neighbours differ and a swap within a row
        // shows.
        for (size_t i = 0; i < store.back().size(); i++) store.back()[i] = static_cast<unsigned char>(i * 7 + 1);
        struct wsdisplay_font f = {name, 32, n, WSDISPLAY_FONTENC_ISO, w, h, stride, l2r, l2r, store.back().data()};
        return f;
    }

    std::vector<unsigned char> pristine;
    std::vector<std::vector<unsigned char>> store;
};

TEST_F(wsfont, BuiltinFontIsFoundWithTheRequestedOrders) {
    EXPECT_STREQ(bold8x16.name, "Boldface");
    EXPECT_EQ(bold8x16.firstchar, 1);
    EXPECT_EQ(bold8x16.numchars, 254);
    // Identity 0x100 with both orders 1 gives 0x111. The next search asks for orders 2 and 0 and
    // gets 0x120: the cookie carries the orders asked for, not the ones the font has.
    EXPECT_EQ(wsfont_find("Boldface", 8, 16, 0, l2r, l2r, WSFONT_FIND_BITMAP), 0x111);
    EXPECT_EQ(wsfont_find(nullptr, 8, 16, 1, r2l, 0, 0), 0x120);
    EXPECT_EQ(wsfont_find("Boldface", 8, 14, 0, l2r, l2r, 0), WSFONT_NOFONT);
    // Zeros and a null name leave everything open but the kind. One byte holds a row of eight
    // pixels here, so the font is a bitmap and the alpha search finds nothing.
    EXPECT_EQ(wsfont_find(nullptr, 0, 0, 0, 0, 0, WSFONT_FIND_ALPHA), WSFONT_NOFONT);
    wsfont_init();  // a second call changes nothing
    EXPECT_EQ(entries(), 1);
}

TEST_F(wsfont, MatchesByShapeAndName) {
    // A stride of 1 below a width of 8 makes a bitmap font; the next one has a stride equal to its
    // width and so counts as alpha.
    struct wsdisplay_font bitmap = make("b", 8, 16, 1);
    struct wsdisplay_font alpha = make("a", 8, 16, 8);
    // Each row that expects 0 has a single property wrong, so no other test can hide a missing
    // one. The "bb" row checks that the whole name is compared, not a prefix.
    struct row {
        const struct wsdisplay_font* f;
        const char* name;
        int w, h, stride, flags, want;
    } rows[] = {
        {&bitmap, nullptr, 0, 0, 0, 0, 1},
        {&bitmap, "b", 8, 16, 1, WSFONT_FIND_BITMAP, 1},
        {&bitmap, nullptr, 0, 0, 0, WSFONT_FIND_ALPHA, 0},
        {&alpha, nullptr, 0, 0, 0, WSFONT_FIND_ALPHA, 1},
        {&alpha, nullptr, 0, 0, 0, WSFONT_FIND_BITMAP, 0},
        {&bitmap, "bb", 0, 0, 0, 0, 0},
        {&bitmap, nullptr, 9, 0, 0, 0, 0},
        {&bitmap, nullptr, 0, 15, 0, 0, 0},
        {&bitmap, nullptr, 0, 0, 2, 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(wsfont_matches(r.f, r.name, r.w, r.h, r.stride, r.flags), r.want)
            << r.f->name << " " << (r.name ? r.name : "-") << " " << r.w << "x" << r.h << " flags " << r.flags;
}

TEST_F(wsfont, AddRefusesTheSameNameAndSize) {
    struct wsdisplay_font a = make("mine", 8, 16, 1);
    ASSERT_EQ(wsfont_add(&a, 1), 0);
    struct wsdisplay_font same = make("mine", 8, 16, 1);
    EXPECT_EQ(wsfont_add(&same, 1), EEXIST);
    // The same name at height 14 is another font. It is added without a copy, so the entry points
    // at this local record.
    struct wsdisplay_font taller = make("mine", 8, 14, 1);
    EXPECT_EQ(wsfont_add(&taller, 0), 0);
    struct wsdisplay_font builtin_like = make("Boldface", 8, 16, 1);
    EXPECT_EQ(wsfont_add(&builtin_like, 1), EEXIST);
    EXPECT_EQ(entries(), 3);
    // Identities follow in steps of 256, cookies carry the font's orders.
    EXPECT_EQ(wsfont_find("mine", 8, 16, 1, 0, 0, 0), 0x200);
    // The refused add in between used up no identity, so the second accepted font directly follows
    // 0x200.
    EXPECT_EQ(wsfont_find("mine", 8, 14, 1, 0, 0, 0), 0x300);
}

TEST_F(wsfont, CopiedFontIsTheRegistrysOwn) {
    struct wsdisplay_font a = make("copy", 8, 16, 1);
    ASSERT_EQ(wsfont_add(&a, 1), 0);
    const std::vector<unsigned char> before = store.back();
    // The buffer keeps its size and place, so a registry that still pointed at it would now read
    // zeros and fail the comparison below.
    store.back().assign(store.back().size(), 0);
    // The result is 0x211, the very cookie the entry was stored under, so the lock converts
    // nothing.
    const int cookie = wsfont_find("copy", 0, 0, 0, l2r, l2r, 0);
    struct wsdisplay_font* f = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_NE(f, &a);
    EXPECT_STREQ(f->name, "copy");
    EXPECT_EQ(0, memcmp(f->data, before.data(), before.size()));
    EXPECT_EQ(wsfont_unlock(cookie), 0);
}

TEST_F(wsfont, BitOrderTwoReversesOnce) {
    // This is 0x121 while the entry is stored as 0x111. The lock misses on the exact cookie, falls
    // back on the identity and, as no lock is held, converts the font in place.
    const int cookie = wsfont_make_cookie(builtin_ident, r2l, l2r);
    struct wsdisplay_font* f = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_EQ(f, &bold8x16);
    EXPECT_EQ(f->bitorder, r2l);
    for (size_t i = 0; i < pristine.size(); i++) ASSERT_EQ(bold8x16_data[i], reversed(pristine[i])) << i;
    struct wsdisplay_font* again = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &again), 0);  // same cookie: no second reversal
    EXPECT_EQ(again, f);
    for (size_t i = 0; i < pristine.size(); i++) ASSERT_EQ(bold8x16_data[i], reversed(pristine[i])) << i;
    EXPECT_EQ(wsfont_unlock(cookie), 0);
    EXPECT_EQ(wsfont_unlock(cookie), 0);
    // Two locks and two unlocks leave the count at 0. The built-in entry is still registered under
    // this cookie, so one unlock more is a panic rather than ENOENT.
    HOST_EXPECT_PANIC((void)wsfont_unlock(cookie), "wsfont_unlock: font not locked");
    // Unlocked, a lock in the font's first order turns it back in place.
    const int back = wsfont_make_cookie(builtin_ident, l2r, l2r);
    ASSERT_EQ(wsfont_lock(back, &f), 0);
    EXPECT_EQ(0, memcmp(bold8x16_data, pristine.data(), pristine.size()));
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(wsfont_unlock(back), 0);
}

TEST_F(wsfont, LockedFontInAnotherOrderIsCopiedAndTheCopyGoesAtUnlock) {
    const int mine = wsfont_make_cookie(builtin_ident, l2r, l2r);
    const int theirs = wsfont_make_cookie(builtin_ident, r2l, l2r);
    struct wsdisplay_font *a = nullptr, *b = nullptr;
    ASSERT_EQ(wsfont_lock(mine, &a), 0);
    // The font is held as 0x111, so a request for 0x121 must not turn the bytes under its holder
    // and gets an entry of its own.
    ASSERT_EQ(wsfont_lock(theirs, &b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(0, memcmp(bold8x16_data, pristine.data(), pristine.size()));  // the original untouched
    const auto* bd = static_cast<const unsigned char*>(b->data);
    for (size_t i = 0; i < pristine.size(); i++) ASSERT_EQ(bd[i], reversed(pristine[i])) << i;
    EXPECT_EQ(wsfont_remove(theirs), EBUSY);
    EXPECT_EQ(wsfont_unlock(theirs), 0);
    EXPECT_EQ(entries(), 1);
    // The copy's entry went with its last lock, so the cookie now matches nothing and the answer
    // is ENOENT, not the panic of an entry that stays registered.
    EXPECT_EQ(wsfont_unlock(theirs), ENOENT);
    EXPECT_EQ(wsfont_unlock(mine), 0);
}

TEST_F(wsfont, ByteOrderReversesEachRowOfAWideFont) {
    // Two glyphs of two rows of two bytes: four rows, eight bytes. The first row, 1 and 8, has to
    // come out as 8 and 1.
    struct wsdisplay_font wide = make("wide", 12, 2, 2, 2);
    const std::vector<unsigned char> rows = store.back();
    ASSERT_EQ(wsfont_add(&wide, 0), 0);  // static: converted in the caller's storage
    // Bit order 0 and byte order 2 give the cookie 0x202.
    const int cookie = wsfont_find("wide", 12, 2, 2, 0, r2l, 0);
    struct wsdisplay_font* f = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_EQ(f, &wide);
    EXPECT_EQ(f->byteorder, r2l);
    EXPECT_EQ(f->bitorder, l2r);  // bit order 0: left as it is
    for (size_t r = 0; r < 4; r++) {
        EXPECT_EQ(store.back()[2 * r], rows[2 * r + 1]);
        EXPECT_EQ(store.back()[2 * r + 1], rows[2 * r]);
    }
    EXPECT_EQ(wsfont_unlock(cookie), 0);
}

TEST_F(wsfont, RemoveAndLockErrors) {
    struct wsdisplay_font a = make("gone", 8, 8, 1);
    ASSERT_EQ(wsfont_add(&a, 1), 0);
    const int cookie = wsfont_find("gone", 0, 0, 0, l2r, l2r, 0);
    struct wsdisplay_font* f = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_EQ(wsfont_remove(cookie), EBUSY);
    EXPECT_EQ(wsfont_unlock(cookie), 0);
    EXPECT_EQ(wsfont_remove(cookie), 0);
    EXPECT_EQ(wsfont_remove(cookie), ENOENT);
    // Even without a lock the built-in font stays. The cookie has to be the stored one, 0x111, as
    // removal does not fall back on the identity.
    EXPECT_EQ(wsfont_remove(wsfont_make_cookie(builtin_ident, l2r, l2r)), EBUSY);
    EXPECT_EQ(wsfont_lock(wsfont_make_cookie(0x7700, l2r, l2r), &f), ENOENT);
    wsfont_reset_for_test();  // an empty registry
    // The reset leaves the list head zeroed and not yet initialised, and the lock must take that
    // for an empty list.
    EXPECT_EQ(wsfont_lock(wsfont_make_cookie(builtin_ident, l2r, l2r), &f), ENOENT);
}

TEST_F(wsfont, DataSizeWithoutOverflow) {
    // 16 x 2 x 0x4000 is 0x80000, the largest size accepted. The row with -1 and -256 has a
    // positive product, so it is refused only because the sign of each factor is tested by itself.
    struct row {
        int32_t h, stride, n;
        int error;
        size_t size;
    } rows[] = {
        {16, 1, 256, 0, 4096},
        {16, 2, 0x4000, 0, 0x80000},     // exactly the limit
        {1, 1, 0x80001, EINVAL, 0},      // one byte over
        {0x10000, 0x10000, 1, EINVAL, 0},
        {0x10000, 0x100, 0x10000, EINVAL, 0},  // 2^40 would wrap a 32-bit size
        {0x7fffffff, 0x7fffffff, 0x7fffffff, EINVAL, 0},
        {-16, 1, 256, EINVAL, 0},
        {16, -1, -256, EINVAL, 0},
        {16, 1, INT32_MIN, EINVAL, 0},
        {0, 1, 256, EINVAL, 0},
        {16, 1, 0, EINVAL, 0},
    };
    for (const row& r : rows) {
        size_t size = 0;
        EXPECT_EQ(wsfont_datasize(r.h, r.stride, r.n, &size), r.error) << r.h << " " << r.stride << " " << r.n;
        // wsfont_datasize leaves the size unwritten when it fails, so it is compared on success
        // alone.
        if (r.error == 0) EXPECT_EQ(size, r.size);
    }
}

TEST_F(wsfont, MapsCodePointsByEncoding) {
    // The mapping reads a record's encoding and none of its glyph data, so these records can share
    // one buffer.
    struct wsdisplay_font iso = make("i", 8, 16, 1), pcvt = iso, greek = iso, latin2 = iso, bad = iso;
    pcvt.encoding = WSDISPLAY_FONTENC_PCVT;
    greek.encoding = WSDISPLAY_FONTENC_ISO7;
    latin2.encoding = WSDISPLAY_FONTENC_ISO2;
    bad.encoding = -1;
    // Box-drawing results carry one low bit per line segment: 1 up, 2 right, 4 down, 8 left. Left
    // and right make 0xA, down and right 0x6, and a cross 0xF. A diagonal has no segment bits, yet
    // its result is not 0 and so is not taken for a missing glyph.
    struct row {
        const struct wsdisplay_font* f;
        int c;
        int glyph;
    } rows[] = {
        {&bold8x16, 'A', 'A'},
        {&bold8x16, 0x00E9, 0x82},    // é
        {&bold8x16, 0x0192, 0x9F},    // ƒ
        {&bold8x16, 0x0393, 0xE2},    // Γ, the first entry of its page
        {&bold8x16, 0x0394, -1},      // Δ: inside the page, not in the code page
        {&bold8x16, 0x03C0, 0xE3},    // π
        {&bold8x16, 0x20A7, 0x9E},    // ₧
        {&bold8x16, 0x2261, 0xF0},    // ≡
        {&bold8x16, 0x2310, 0xA9},    // ⌐
        {&bold8x16, 0x2500, 0xC4},    // ─
        {&bold8x16, 0x2591, 0xB0},    // ░
        {&bold8x16, 0x25A0, 0xFE},    // ■
        {&bold8x16, 0x20AC, -1},      // € is not in code page 437
        {&bold8x16, 0x0250, -1},      // a page without a table
        {&bold8x16, 0x4E00, -1},      // beyond the first-level range
        {&bold8x16, -1, -1},
        {&bold8x16, INT32_MIN, -1},
        {&iso, 0xE9, 0xE9},           // below 256: itself
        {&iso, 0x0100, -1},
        {&iso, 0x20AC, -1},
        {&iso, 0x2500, 0x0100000A},   // light horizontal: left and right
        {&iso, 0x2503, 0x01000005},   // heavy vertical maps like the light one
        {&iso, 0x2554, 0x01000006},   // double down and right
        {&iso, 0x253C, 0x0100000F},
        {&iso, 0x2572, 0x01000000},   // a diagonal
        {&iso, 0x2574, 0x01000008},   // light left: one segment
        {&iso, 0x257F, 0x01000005},
        {&iso, 0x2580, -1},           // past the box-drawing page
        {&greek, 0x20AC, 0xA4},       // €
        {&greek, 0x03B1, 0xE1},       // α
        {&greek, 0x2015, 0xAF},
        {&greek, 0x2550, 0x0100000A},
        {&greek, 'A', 'A'},
        {&greek, 0x00E9, -1},         // é is not in ISO 8859-7
        {&pcvt, 'A', -1},
        {&latin2, 'A', -1},
        {&bad, 'A', -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(wsfont_map_unichar(r.f, r.c), r.glyph) << "encoding " << r.f->encoding << " U+" << std::hex << r.c;
}

TEST_F(wsfont, BuiltinGlyphsLookLikeTheirCharacters) {
    // The font starts at character 1, so glyph pos begins at byte (pos - 1) * 16: the space, 32,
    // at 496, and the last glyph, 0xFE, at 4048.
    auto glyph = [](int pos) { return &bold8x16_data[(pos - 1) * 16]; };
    // A blank space, a full block, the bottom half block, and an
    // upper-case letter with ink both above and below its middle row.
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(glyph(' ')[r], 0) << r;
        EXPECT_EQ(glyph(0xDB)[r], 0xFF) << r;
        EXPECT_EQ(glyph(0xDC)[r], r < 8 ? 0 : 0xFF) << r;
    }
    int top = 0, bottom = 0;
    // OR-ing the eight rows of a half gives a nonzero value as soon as one of them has ink.
    for (int r = 0; r < 8; r++) top |= glyph('H')[r];
    for (int r = 8; r < 16; r++) bottom |= glyph('H')[r];
    EXPECT_NE(top, 0);
    EXPECT_NE(bottom, 0);
    // Box lines reach the cell's edges, so neighbouring cells join.
    EXPECT_EQ(glyph(0xC4)[7], 0xFF);  // ─
    for (int r = 0; r < 16; r++) EXPECT_NE(glyph(0xB3)[r], 0) << r;  // │
}

class wsfont_device : public wsfont {
protected:
    void SetUp() override {
        wsfont::SetUp();
        name = low_alloc<char>(64);
        glyphs = low_alloc<unsigned char>(4096);
        ASSERT_NE(name, nullptr);
        ASSERT_NE(glyphs, nullptr);
        for (int i = 0; i < 4096; i++) glyphs[i] = static_cast<unsigned char>(i);
        strcpy(name, "user");
        // Asks for 96 glyphs of 16 one-byte rows, 1536 of the 4096 bytes mapped. Tests change one
        // field at a time from this valid request.
        req = {uaddr(name), 32, 96, WSDISPLAY_FONTENC_ISO, 8, 16, 1, l2r, l2r, uaddr(glyphs)};
        ASSERT_EQ(wsfont_cdevsw.d_open(0, 0, 0, nullptr), 0);
    }
    void TearDown() override {
        (void)wsfont_cdevsw.d_close(0, 0, 0, nullptr);
        munmap(name, 64);
        munmap(glyphs, 4096);
        wsfont::TearDown();
    }
    // The handler gets a kernel pointer to the request itself, while the name and data inside it
    // stay user addresses that it has to copy in. Passing by value keeps a test's own request
    // unchanged.
    int load(struct wsdisplay_font_user r) { return wsfont_cdevsw.d_ioctl(0, WSDISPLAYIO_LDFONT, &r, 0, nullptr); }

    char* name = nullptr;
    unsigned char* glyphs = nullptr;
    struct wsdisplay_font_user req;
};

TEST_F(wsfont_device, OneOpenAtATime) {
    // The fixture already holds the device open. The test ends with it open again, as tear-down
    // expects to close it.
    EXPECT_EQ(wsfont_cdevsw.d_open(0, 0, 0, nullptr), EBUSY);
    EXPECT_EQ(wsfont_cdevsw.d_close(0, 0, 0, nullptr), 0);
    EXPECT_EQ(wsfont_cdevsw.d_open(0, 0, 0, nullptr), 0);
}

TEST_F(wsfont_device, LoadKeepsACopy) {
    ASSERT_EQ(load(req), 0);
    // Clearing the user's buffer after the load proves that the glyphs compared below come from
    // kernel memory.
    memset(glyphs, 0, 4096);
    const int cookie = wsfont_find("user", 8, 16, 1, l2r, l2r, 0);
    ASSERT_NE(cookie, WSFONT_NOFONT);
    struct wsdisplay_font* f = nullptr;
    ASSERT_EQ(wsfont_lock(cookie, &f), 0);
    EXPECT_EQ(f->firstchar, 32);
    EXPECT_EQ(f->numchars, 96);
    const auto* d = static_cast<const unsigned char*>(f->data);
    for (int i = 0; i < 96 * 16; i++) ASSERT_EQ(d[i], static_cast<unsigned char>(i)) << i;
    EXPECT_EQ(wsfont_unlock(cookie), 0);
    EXPECT_EQ(load(req), EEXIST);
    struct wsdisplay_font_user unnamed = req;
    // Address 0 stands for no name and gives "loaded", which does not clash with "user" although
    // the shape is the same.
    unnamed.name = 0;
    EXPECT_EQ(load(unnamed), 0);
    EXPECT_NE(wsfont_find("loaded", 8, 16, 1, 0, 0, 0), WSFONT_NOFONT);
}

TEST_F(wsfont_device, LoadRefusesBadRequests) {
    struct row {
        const char* what;
        struct wsdisplay_font_user r;
        int error;
    };
    std::vector<row> rows;
    auto with = [&](const char* what, auto change, int error) {
        // Starts from the valid request each time, so a case fails for its own change alone.
        struct wsdisplay_font_user r = req;
        change(r);
        rows.push_back({what, r, error});
    };
    with("0x80001 bytes", [](auto& r) { r.fontheight = 1; r.numchars = 0x80001; }, EINVAL);
    // The product is 2^48, whose low 32 bits are all 0, so a 32-bit size would look tiny.
    with("wrapping size", [](auto& r) { r.fontheight = 0x10000; r.stride = 0x10000; r.numchars = 0x10000; }, EINVAL);
    with("negative count", [](auto& r) { r.numchars = -1; }, EINVAL);
    // The size is good, so this one gets as far as the glyph copy and the path that gives the
    // kernel buffer back.
    with("faulting data", [](auto& r) { r.data = 16; }, EFAULT);
    with("faulting name", [](auto& r) { r.name = 16; }, EFAULT);
    for (const row& r : rows) EXPECT_EQ(load(r.r), r.error) << r.what;
    strcpy(name, "sixteen-chars-ab");  // 16 characters: no room for the NUL
    EXPECT_EQ(load(req), ENAMETOOLONG);
    strcpy(name, "fifteen-chars-a");
    EXPECT_EQ(load(req), 0);
    // The built-in font and the one with the 15-character name: the refused requests left no entry
    // behind.
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(wsfont_cdevsw.d_ioctl(0, WSDISPLAYIO_LDFONT + 1, &req, 0, nullptr), EINVAL);
}

}  // namespace
