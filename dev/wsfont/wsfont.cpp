// The font registry and the font device.

#include "dev/wsfont/wsfont.h"

#include <limits.h>

#include "dev/wsfont/wsfont_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/poll.h"
#include "sys/systm.h"

namespace {

// Keeps a queue of fonts, each under a cookie that packs an identity with a bit and a byte order,
// and lends them out under a lock count. A search by name and shape returns a cookie with the
// orders the caller wants; locking it converts the glyphs, in place while the font is unlocked and
// on a temporary copy otherwise. Unlocking drops such a copy with its last lock. The device copies
// a user's request in, has the registry add its own copy and frees the buffer. wsfont_init has to
// run before a font is added, as it sets up the queue head.
struct font_entry {
    struct {
        font_entry* tqe_next;
        font_entry** tqe_prev;
    } chain;
    struct wsdisplay_font* font;
    int lockcount;
    int cookie;
    int flags;  // WSFONT_BUILTIN, WSFONT_STATIC, WSFONT_COPY
};
#if __SIZEOF_POINTER__ == 4
// Six fields of four bytes: two links, the font pointer, the lock count, the cookie and the flags.
static_assert(sizeof(font_entry) == 24, "registry entry is 24 bytes");
#endif

using font_list = itailq<&font_entry::chain>;

// Needs init() before the first insertion; zeroed, it reads as empty.
struct {
    font_entry* tqh_first;
    font_entry** tqh_last;
} list;

// Advances in steps of 0x100, which keeps the low eight bits free for the two orders.
int ident;  // the identity the next font gets
bool initialised;
// Static storage, so registering the built-in font allocates nothing; it must never reach
// kmem_free.
font_entry builtin_entry;
bool device_open;

struct wsdisplay_font* const builtin_fonts[] = {&bold8x16, nullptr};

// Bit reversal of every byte value.
constexpr auto reverse = [] {
    struct table {
        unsigned char b[256];
    } t{};
    // Runs at compile time. Bit n moves to bit 7 - n, so entry 0x06 is 0x60.
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int bit = 0; bit < 8; bit++)
            if (i & (1 << bit)) r |= 0x80 >> bit;
        t.b[i] = static_cast<unsigned char>(r);
    }
    return t;
}();

bool order_ok(int order) { return order >= WSDISPLAY_FONTORDER_KNOWN && order <= WSDISPLAY_FONTORDER_R2L; }

size_t data_size(const struct wsdisplay_font* f) {
    // The cast comes first so that the whole product is computed in size_t: 254 glyphs x 16 rows x
    // 1 byte is 4064.
    return static_cast<size_t>(f->numchars) * f->fontheight * f->stride;
}

font_entry* find_cookie(int cookie) {
    // Compares the orders as well as the identity, so it finds a font only under the cookie it is
    // stored with now.
    for (font_entry* e : font_list(list))
        if (e->cookie == cookie) return e;
    return nullptr;
}

font_entry* find_ident(int cookie) {
    // Ignores the orders: 0x121 finds an entry stored as 0x111. A converted copy shares its
    // original's identity but is appended behind it, so the original is met first while it is
    // registered.
    for (font_entry* e : font_list(list))
        if ((e->cookie & WSFONT_IDENT_MASK) == (cookie & WSFONT_IDENT_MASK)) return e;
    return nullptr;
}

// Appends an entry for font; with copy, of the registry's own copy of the
// record, the name and the glyph data.  May sleep.
font_entry* add0(struct wsdisplay_font* font, bool copy) {
    // Zeroed, so the entry starts unlocked, and without flags when it is a copy. The cookie stays
    // 0 until the caller sets it.
    auto* e = static_cast<font_entry*>(kmem_zalloc(sizeof(font_entry), KM_SLEEPOK));
    if (copy) {
        auto* f = static_cast<struct wsdisplay_font*>(kmem_alloc(sizeof(struct wsdisplay_font), KM_SLEEPOK));
        *f = *font;
        const size_t size = data_size(font);
        // Allocates at least one byte; remove0 works out the same size again when it frees.
        f->data = kmem_alloc(size == 0 ? 1 : size, KM_SLEEPOK);
        memcpy(f->data, font->data, size);
        const size_t namelen = strlen(font->name) + 1;
        char* name = static_cast<char*>(kmem_alloc(namelen, KM_SLEEPOK));
        memcpy(name, font->name, namelen);
        f->name = name;
        e->font = f;
    } else {
        e->font = font;
        e->flags = WSFONT_STATIC;
    }
    font_list(list).insert_tail(e);
    return e;
}

// Unlinks and frees an entry and, unless static, what it owns.
void remove0(font_entry* e) {
    // Unlinked first, so the list does not reach freed memory.
    font_list(list).remove(e);
    if (!(e->flags & WSFONT_STATIC)) {
        struct wsdisplay_font* f = e->font;
        // Worked out before anything is freed. The shape and the name must not change while the
        // entry lives, or the sizes given to kmem_free would differ from those allocated.
        const size_t size = data_size(f);
        kmem_free(f->data, size == 0 ? 1 : size);
        kmem_free(const_cast<char*>(f->name), strlen(f->name) + 1);
        kmem_free(f, sizeof *f);
    }
    kmem_free(e, sizeof *e);
}

void reverse_bits(struct wsdisplay_font* f) {
    auto* p = static_cast<unsigned char*>(f->data);
    // Applying this twice restores the data. The record's bitorder is left to the caller, which
    // has to update it along with the bytes.
    for (size_t i = 0, n = data_size(f); i < n; i++) p[i] = reverse.b[p[i]];
}

void reverse_bytes(struct wsdisplay_font* f) {
    auto* p = static_cast<unsigned char*>(f->data);
    const size_t rows = static_cast<size_t>(f->numchars) * f->fontheight;
    for (size_t r = 0; r < rows; r++, p += f->stride)
        for (unsigned i = 0, j = f->stride - 1; i < j; i++, j--) {
            const unsigned char t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
}

}  // namespace

void wsfont_init(void) {
    if (initialised) return;
    initialised = true;
    font_list(list).init();
    ident = 0x100;
    for (struct wsdisplay_font* const* fp = builtin_fonts; *fp != nullptr; fp++) {
        font_entry* e = &builtin_entry;
        *e = {};
        e->font = *fp;
        e->flags = WSFONT_BUILTIN | WSFONT_STATIC;
        // The first font, with both orders left to right, gets 0x111.
        e->cookie = wsfont_make_cookie(ident, e->font->bitorder, e->font->byteorder);
        ident += 0x100;
        font_list(list).insert_tail(e);
    }
}

int wsfont_matches(const struct wsdisplay_font* font, const char* name, int width, int height, int stride,
                   int flags) {
    // Fewer bytes in a row than pixels means one bit per pixel: width 8 with stride 1 is a bitmap,
    // width 8 with stride 8 is not. Asking for both kinds at once matches nothing.
    const bool bitmap = font->stride < font->fontwidth;
    if ((flags & WSFONT_FIND_BITMAP) && !bitmap) return 0;
    if ((flags & WSFONT_FIND_ALPHA) && bitmap) return 0;
    // Zero leaves a dimension open, as a null name does the name.
    if (width != 0 && static_cast<unsigned>(width) != font->fontwidth) return 0;
    if (height != 0 && static_cast<unsigned>(height) != font->fontheight) return 0;
    if (stride != 0 && static_cast<unsigned>(stride) != font->stride) return 0;
    if (name != nullptr && strcmp(font->name, name) != 0) return 0;
    return 1;
}

int wsfont_find(const char* name, int width, int height, int stride, int bitorder, int byteorder, int flags) {
    // The first match in list order wins, so the built-in font comes before later additions. The
    // cookie has the requested orders in place of the stored ones and may match no entry exactly
    // until wsfont_lock converts the font.
    for (font_entry* e : font_list(list))
        if (wsfont_matches(e->font, name, width, height, stride, flags))
            return wsfont_make_cookie(e->cookie, bitorder, byteorder);
    return WSFONT_NOFONT;
}

int wsfont_add(struct wsdisplay_font* font, int copy) {
    // The orders travel in the cookie's 4-bit fields.
    if (font->name == nullptr || font->data == nullptr || !order_ok(font->bitorder) || !order_ok(font->byteorder))
        return EINVAL;
    // Name, width, height and stride decide; a font that differs in its orders alone is still a
    // duplicate.
    for (font_entry* e : font_list(list))
        if (wsfont_matches(e->font, font->name, static_cast<int>(font->fontwidth),
                           static_cast<int>(font->fontheight), static_cast<int>(font->stride), 0))
            return EEXIST;
    font_entry* e = add0(font, copy != 0);
    // Made from the font's own orders, so locking it as it was added needs no conversion. The
    // identity advances only here, after the refusals.
    e->cookie = wsfont_make_cookie(ident, e->font->bitorder, e->font->byteorder);
    ident += 0x100;
    return 0;
}

int wsfont_remove(int cookie) {
    font_entry* e = find_cookie(cookie);
    if (e == nullptr) return ENOENT;
    if ((e->flags & WSFONT_BUILTIN) || e->lockcount != 0) return EBUSY;
    remove0(e);
    return 0;
}

int wsfont_lock(int cookie, struct wsdisplay_font** fontp) {
    if (font_list(list).empty()) return ENOENT;
    font_entry* e = find_cookie(cookie);
    if (e != nullptr) {
        // An exact cookie means the glyphs are already in these orders, so sharing them takes no
        // more than the count.
        e->lockcount++;
        *fontp = e->font;
        return 0;
    }
    e = find_ident(cookie);
    if (e == nullptr) return ENOENT;

    // From 0x121 this takes bit order 2 and byte order 1.
    const int bito = (cookie & WSFONT_BITO_MASK) >> WSFONT_BITO_SHIFT;
    const int byteo = (cookie & WSFONT_BYTEO_MASK) >> WSFONT_BYTEO_SHIFT;
    if (e->lockcount != 0) {
        // In use in its present order: convert a private copy instead.
        font_entry* c = add0(e->font, true);
        // Marks the entry for wsfont_unlock to free. The copy starts in its original's present
        // orders, which the tests below compare with the wanted ones.
        c->flags |= WSFONT_COPY;
        aprint_debug("wsfont: font '%s' bito %d byteo %d copied to bito %d byteo %d\n", e->font->name,
                     e->font->bitorder, e->font->byteorder, bito, byteo);
        e = c;
    }
    struct wsdisplay_font* f = e->font;
    // Order 0 accepts the data as it is.
    if (bito != 0 && bito != f->bitorder) {
        reverse_bits(f);
        f->bitorder = bito;
    }
    // With one byte to a row there is nothing to swap, and the record keeps its byte order even if
    // the cookie asks for another.
    if (byteo != 0 && byteo != f->byteorder && f->stride > 1) {
        reverse_bytes(f);
        f->byteorder = byteo;
    }
    // The next lock with this cookie hits exactly and converts nothing. The entry's former cookie
    // now reaches it through the identity alone.
    e->cookie = cookie;
    e->lockcount++;
    *fontp = f;
    return 0;
}

int wsfont_unlock(int cookie) {
    font_entry* e = find_cookie(cookie);
    if (e == nullptr) return ENOENT;
    if (e->lockcount == 0) panic("wsfont_unlock: font not locked");
    e->lockcount--;
    // Only converted copies go. A font converted in place stays registered in its new order.
    if (e->lockcount == 0 && (e->flags & WSFONT_COPY)) remove0(e);
    return 0;
}

void wsfont_enum(void (*cb)(const char* name, int width, int height, int stride)) {
    for (font_entry* e : font_list(list).safe())
        cb(e->font->name, static_cast<int>(e->font->fontwidth), static_cast<int>(e->font->fontheight),
           static_cast<int>(e->font->stride));
}

void wsfont_walk(void (*cb)(struct wsdisplay_font* font, void* arg, int cookie), void* arg) {
    // The safe iteration lets the callback remove the entry it is given.
    for (font_entry* e : font_list(list).safe()) cb(e->font, arg, e->cookie);
}

int wsfont_map_unichar(const struct wsdisplay_font* font, int c) {
    const int enc = font->encoding;
    // Checked before enc indexes the table of encodings.
    if (c < 0 || enc < 0 || enc > WSDISPLAY_FONTENC_ISO7) return -1;
    const struct wsfont_level1& map = wsfont_encodings[enc];
    const int hi = c >> 8, lo = c & 0xff;
    if (hi < map.base || hi >= map.base + map.count) return -1;
    // Latin-1 characters are their own glyph numbers, so no page is consulted: 0xE9 gives 0xE9.
    if (enc == WSDISPLAY_FONTENC_ISO && c < 256) return c;
    const struct wsfont_level2* page = map.pages[hi - map.base];
    if (page == nullptr || lo < page->base || lo >= page->base + page->count) return -1;
    const int i = lo - page->base;
    const int glyph = page->width == 1 ? static_cast<const unsigned char*>(page->data)[i]
                                       : static_cast<int>(static_cast<const uint32_t*>(page->data)[i]);
    // A zero marks a gap in the page, except in the first entry, where glyph 0 is a real result.
    // With a page starting at 0x93, U+0394 is entry 1 and its 0 means no glyph.
    if (glyph == 0 && i != 0) return -1;
    return glyph;
}

int wsfont_datasize(int32_t fontheight, int32_t stride, int32_t numchars, size_t* sizep) {
    if (fontheight <= 0 || stride <= 0 || numchars <= 0) return EINVAL;
    // Each factor is below 2^31, so the products fit in 64 bits once the
    // first is known to be at most the limit.
    const uint64_t rows = static_cast<uint64_t>(fontheight) * static_cast<uint64_t>(stride);
    // Stops 0x10000 x 0x10000 here, before the count is multiplied in.
    if (rows > WSFONT_MAXDATA) return EINVAL;
    const uint64_t size = rows * static_cast<uint64_t>(numchars);
    if (size > WSFONT_MAXDATA) return EINVAL;
    *sizep = static_cast<size_t>(size);
    return 0;
}

int wsfont_copyin(const struct wsdisplay_font_user* req, struct wsdisplay_font* font,
                  char namebuf[WSFONT_NAME_SIZE], size_t* sizep) {
    if (req->name != 0) {
        const int error = copyinstr(reinterpret_cast<const void*>(static_cast<uintptr_t>(req->name)), namebuf,
                                    WSFONT_NAME_SIZE, nullptr);
        if (error != 0) return error;
    } else {
        strlcpy(namebuf, "loaded", WSFONT_NAME_SIZE);
    }
    // Tested before the allocation, so these refusals have nothing to free.
    if (!order_ok(req->bitorder) || !order_ok(req->byteorder)) return EINVAL;
    size_t size;
    int error = wsfont_datasize(static_cast<int32_t>(req->fontheight), static_cast<int32_t>(req->stride),
                                req->numchars, &size);
    if (error != 0) return error;
    void* data = kmem_alloc(size, KM_SLEEPOK);
    error = copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(req->data)), data, size);
    if (error != 0) {
        kmem_free(data, size);
        return error;
    }
    *font = {};
    // Points into the caller's buffer, so the record is good only as long as that buffer.
    font->name = namebuf;
    font->firstchar = req->firstchar;
    font->numchars = req->numchars;
    font->encoding = req->encoding;
    font->fontwidth = req->fontwidth;
    font->fontheight = req->fontheight;
    font->stride = req->stride;
    font->bitorder = req->bitorder;
    font->byteorder = req->byteorder;
    font->data = data;
    *sizep = size;
    return 0;
}

#ifdef KERNEL_TEST_HOOKS
void wsfont_reset_for_test(void) {
    if (initialised) {
        // Locks are ignored here: a font still held is freed too, so no test may use it
        // afterwards.
        for (font_entry* e : font_list(list).safe())
            if (!(e->flags & WSFONT_BUILTIN)) remove0(e);
        struct wsdisplay_font* f = &bold8x16;
        // The glyph table outlives the registry, so a conversion left by one test would otherwise
        // reach the next.
        if (f->bitorder != WSDISPLAY_FONTORDER_L2R) {
            reverse_bits(f);
            f->bitorder = WSDISPLAY_FONTORDER_L2R;
        }
        f->byteorder = WSDISPLAY_FONTORDER_L2R;  // one byte per row: nothing to undo
    }
    builtin_entry = {};
    list = {};
    initialised = false;
    device_open = false;
}
#endif

// ---- The font device ----

void wsfontattach(int) { wsfont_init(); }

extern "C" {

int wsfontopen(dev_t, int, int, struct lwp*) {
    // One flag serves the whole device; the minor number is not looked at.
    if (device_open) return EBUSY;
    device_open = true;
    return 0;
}

int wsfontclose(dev_t, int, int, struct lwp*) {
    device_open = false;
    return 0;
}

int wsfontioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    if (cmd != WSDISPLAYIO_LDFONT) return EINVAL;
    char name[WSFONT_NAME_SIZE];
    struct wsdisplay_font font;
    size_t size;
    int error = wsfont_copyin(static_cast<const struct wsdisplay_font_user*>(data), &font, name, &size);
    if (error != 0) return error;
    // Has to copy, since the name lives on this stack frame and the glyph buffer is freed next.
    error = wsfont_add(&font, 1);
    // Freed whether or not the add succeeded: the registry has its own copy or, after EEXIST,
    // none.
    kmem_free(font.data, size);
    return error;
}

// The extern declaration in the header gives this const table external linkage, which C++ would
// otherwise deny it.
const struct cdevsw wsfont_cdevsw = {
    .d_open = wsfontopen,
    .d_close = wsfontclose,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = wsfontioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

}  // extern "C"
