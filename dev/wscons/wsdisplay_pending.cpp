// pending: wsswitch
// The virtual-terminal requests and the suspend hook, until their code is
// merged: no request is theirs, and no process holds a screen on suspend.

#include "dev/wscons/wsdisplayvar.h"
#include "sys/errno.h"

__attribute__((weak)) int wsdisplay_usl_ioctl1(device_t, u_long, void*, int, struct lwp*) { return EPASSTHROUGH; }

__attribute__((weak)) int wsdisplay_usl_ioctl2(struct wsdisplay_softc*, struct wsscreen*, u_long, void*, int,
                                               struct lwp*) {
    return EPASSTHROUGH;
}

__attribute__((weak)) bool wsdisplay_suspend(device_t, const struct pmf_qual*) { return true; }

// pending: wsev
// The font registry's size rule and copy-in of a load request.

#include "dev/wsfont/wsfont.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/systm.h"

__attribute__((weak)) int wsfont_datasize(int32_t fontheight, int32_t stride, int32_t numchars, size_t* sizep) {
    if (fontheight <= 0 || stride <= 0 || numchars <= 0) return EINVAL;
    const uint64_t size = uint64_t(fontheight) * uint64_t(stride) * uint64_t(numchars);
    if (size > WSFONT_MAXDATA) return EINVAL;
    *sizep = static_cast<size_t>(size);
    return 0;
}

__attribute__((weak)) int wsfont_copyin(const struct wsdisplay_font_user* req, struct wsdisplay_font* font,
                                        char namebuf[WSFONT_NAME_SIZE], size_t* sizep) {
    int error = wsfont_datasize(static_cast<int32_t>(req->fontheight), static_cast<int32_t>(req->stride),
                                req->numchars, sizep);
    if (error != 0) return error;
    if (req->name != 0) {
        size_t done;
        error = copyinstr(reinterpret_cast<const void*>(static_cast<uintptr_t>(req->name)), namebuf,
                          WSFONT_NAME_SIZE, &done);
        if (error != 0) return error;
    } else {
        strlcpy(namebuf, "loaded", WSFONT_NAME_SIZE);
    }
    void* data = kmem_alloc(*sizep, KM_SLEEPOK);
    error = copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(req->data)), data, *sizep);
    if (error != 0) {
        kmem_free(data, *sizep);
        return error;
    }
    memset(font, 0, sizeof *font);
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
    return 0;
}
