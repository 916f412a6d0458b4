// The dumb emulation: printable bytes are drawn as glyph indices, a few
// controls move the cursor, and nothing else is interpreted.
#include "dev/wscons/wsemulvar.h"

#include "sys/kmem.h"

// Draws a byte stream through the driver's text operations, keeping little more than a cursor
// position, the screen size and one attribute. An attach call sets the state up, the output call
// feeds it, and detach hands the cursor back. The console uses one static state, filled early and
// taken over by the later console attach; other screens allocate theirs. No byte depends on an
// unfinished sequence, so output may be split between calls anywhere.
const struct wsemul_ops wsemul_dumb_ops = {
    "dumb",
    wsemul_dumb_cnattach,
    wsemul_dumb_attach,
    wsemul_dumb_output,
    wsemul_dumb_translate,
    wsemul_dumb_detach,
    wsemul_dumb_resetop,
    nullptr,
    nullptr,
};

struct wsemul_dumb_emuldata wsemul_dumb_console_emuldata;

namespace {

void dumb_fill(struct wsemul_dumb_emuldata* edp, const struct wsscreen_type* type, void* cookie, int ccol,
               int crow, void* cbcookie, long defattr) {
    edp->emulops = type->textops;
    edp->emulcookie = cookie;
    edp->nrows = type->nrows;
    edp->ncols = type->ncols;
    edp->crow = crow;
    edp->ccol = ccol;
    edp->defattr = defattr;
    edp->cbcookie = cbcookie;
}

// On the last row this scrolls instead of moving: with 25 rows, rows 1-24 are copied to 0-23 and
// row 24 is erased. The column is left alone, so a line feed without a carriage return goes on in
// the same column.
void dumb_newline(struct wsemul_dumb_emuldata* edp) {
    if (edp->crow < edp->nrows - 1) {
        edp->crow++;
        return;
    }
    edp->emulops->copyrows(edp->emulcookie, 1, 0, edp->nrows - 1);
    edp->emulops->eraserows(edp->emulcookie, edp->nrows - 1, 1, edp->defattr);
}

void dumb_clear(struct wsemul_dumb_emuldata* edp) {
    edp->emulops->eraserows(edp->emulcookie, 0, edp->nrows, edp->defattr);
    edp->crow = 0;
    edp->ccol = 0;
}

}  // namespace

void* wsemul_dumb_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    struct wsemul_dumb_emuldata* edp = &wsemul_dumb_console_emuldata;
    dumb_fill(edp, type, cookie, ccol, crow, nullptr, defattr);
    return edp;
}

void* wsemul_dumb_attach(int console, const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                         void* cbcookie, long defattr) {
    struct wsemul_dumb_emuldata* edp;
    // The console keeps the geometry, cursor and attribute that wsemul_dumb_cnattach stored, so
    // that call must come first; the arguments for them are ignored here.
    if (console) {
        edp = &wsemul_dumb_console_emuldata;
        edp->cbcookie = cbcookie;
        return edp;
    }
    edp = static_cast<struct wsemul_dumb_emuldata*>(kmem_alloc(sizeof(*edp), KM_SLEEPOK));
    dumb_fill(edp, type, cookie, ccol, crow, cbcookie, defattr);
    return edp;
}

void wsemul_dumb_output(void* cookie, const unsigned char* data, unsigned int count, int /*kernel*/) {
    auto* edp = static_cast<struct wsemul_dumb_emuldata*>(cookie);
    const struct wsdisplay_emulops* ops = edp->emulops;

    ops->cursor(edp->emulcookie, 0, edp->crow, edp->ccol);
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned char c = data[i];
        switch (c) {
        case 0x07:
            // The console before its screen attaches has no screen to ring.
            if (edp->cbcookie != nullptr) wsdisplay_emulbell(edp->cbcookie);
            break;
        case 0x08:
            if (edp->ccol > 0) edp->ccol--;
            break;
        case 0x09: {
            unsigned int n = 8 - (edp->ccol & 7);
            // A tab never wraps: at column 77 of 80, n is 3 but room is 2, so two columns are
            // erased and the cursor lands on 79. In the last column room is 0 and nothing happens.
            const unsigned int room = edp->ncols - edp->ccol - 1;
            if (room < n) n = room;
            if (n > 0) ops->erasecols(edp->emulcookie, edp->crow, edp->ccol, n, edp->defattr);
            edp->ccol += n;
            break;
        }
        case 0x0b:
            if (edp->crow > 0) edp->crow--;
            break;
        case 0x0c:
            dumb_clear(edp);
            break;
        case 0x0d:
            edp->ccol = 0;
            break;
        case 0x0a:
            dumb_newline(edp);
            break;
        default:
            ops->putchar(edp->emulcookie, edp->crow, edp->ccol, c, edp->defattr);
            // The wrap is immediate: a character in column 79 of 80 puts the cursor in column 0 of
            // the next row, so filling the bottom right cell scrolls at once.
            if (++edp->ccol >= edp->ncols) {
                edp->ccol = 0;
                dumb_newline(edp);
            }
            break;
        }
    }
    ops->cursor(edp->emulcookie, 1, edp->crow, edp->ccol);
}

int wsemul_dumb_translate(void* /*cookie*/, keysym_t ks, const char** out) {
    // The answer points into this one static byte, which the next successful call overwrites.
    static char c;
    if ((ks >= 0x0300 && ks <= 0x036f) || (ks & 0xf000) == 0xe000 || (ks >= 0xf000 && ks <= 0xf7ff)) return 0;
    const int byte = KS_LATIN1_BYTE(ks);
    if (byte < 0) return 0;
    c = static_cast<char>(byte);
    *out = &c;
    return 1;
}

void wsemul_dumb_detach(void* cookie, unsigned int* crowp, unsigned int* ccolp) {
    auto* edp = static_cast<struct wsemul_dumb_emuldata*>(cookie);
    *crowp = edp->crow;
    *ccolp = edp->ccol;
    // The console's state is static and must not reach kmem_free.
    if (edp != &wsemul_dumb_console_emuldata) kmem_free(edp, sizeof(*edp));
}

void wsemul_dumb_resetop(void* cookie, int op) {
    auto* edp = static_cast<struct wsemul_dumb_emuldata*>(cookie);
    if (op != WSEMUL_CLEARSCREEN) return;
    dumb_clear(edp);
    edp->emulops->cursor(edp->emulcookie, 1, 0, 0);
}
