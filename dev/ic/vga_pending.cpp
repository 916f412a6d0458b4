// pending: wscore, wsev -- weak forms of the display layer's console and
// attachment calls and of the font registry, so that the VGA driver links
// before those land.  The real definitions replace them.

#include "dev/ic/vga_pending.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wsfont/wsfont.h"
#include "sys/errno.h"

// pending: wscore
__attribute__((weak)) void wsdisplay_cnattach(const struct wsscreen_type*, void*, int, int, long) {}
// pending: wscore
__attribute__((weak)) void wsdisplay_cndetach(void) {}
// pending: wscore
__attribute__((weak)) int wsemuldisplaydevprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wsdisplay at %s", pnp);
    return UNCONF;
}
// pending: wscore
__attribute__((weak)) int wsdisplayio_busid_pci(device_t, const struct pci_chipset*, uint32_t,
                                                struct wsdisplayio_bus_id*) {
    return EPASSTHROUGH;
}

// pending: wsev
__attribute__((weak)) void wsfont_init(void) {}
// pending: wsev
__attribute__((weak)) int wsfont_matches(const struct wsdisplay_font* font, const char* name, int width, int height,
                                         int stride, int flags) {
    if ((flags & WSFONT_FIND_BITMAP) != 0 && font->stride >= font->fontwidth) return 0;
    if (width != 0 && static_cast<unsigned>(width) != font->fontwidth) return 0;
    if (height != 0 && static_cast<unsigned>(height) != font->fontheight) return 0;
    if (stride != 0 && static_cast<unsigned>(stride) != font->stride) return 0;
    if (name != nullptr) {
        const char* a = name;
        const char* b = font->name;
        while (*a != '\0' && *a == *b) a++, b++;
        if (*a != *b) return 0;
    }
    return 1;
}
// pending: wsev
__attribute__((weak)) int wsfont_find(const char*, int, int, int, int, int, int) { return -1; }
// pending: wsev
__attribute__((weak)) int wsfont_lock(int, struct wsdisplay_font**) { return ENOENT; }
// pending: wsev
__attribute__((weak)) int wsfont_unlock(int) { return ENOENT; }
