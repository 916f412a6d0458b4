// The vt100 emulation's control sequences: what runs at the end of a CSI
// sequence, of a tab-stop restore string and of ESC #, and the screen
// routines they share with the parser.
#include "dev/wscons/wsemul_vt100var.h"

#include "sys/systm.h"
#include "lib/libkern/libkern.h"

namespace {

using edata = struct wsemul_vt100_emuldata;

// A parameter of 0 counts as 1, so CSI 0 A moves up one row just as CSI 1 A does.
inline unsigned int arg_or1(const edata* edp, int i) {
    return edp->args[i] != 0 ? edp->args[i] : 1;
}

inline unsigned int umin(unsigned int a, unsigned int b) {
    return a < b ? a : b;
}

// The length is passed explicitly because the report builders hand over buffers that carry no
// terminating NUL.
void answer(edata* edp, const char* s, unsigned int len) {
    // The console before its screen attaches has nowhere to answer.
    if (edp->cbcookie != nullptr)
        wsdisplay_emulinput(edp->cbcookie, reinterpret_cast<const unsigned char*>(s), len);
}

// Appends the decimal form of v at p; returns the end.
char* put_dec(char* p, int v) {
    char tmp[12];
    // The negation is done in unsigned arithmetic because the lowest int has no positive
    // counterpart; -2147483648 becomes 2147483648 without overflow.
    unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    int n = 0;
    // Digits come out lowest first and are reversed on the way to p. Testing at the end of the
    // loop lets 0 still yield one digit.
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *p++ = '-';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// Copies s without its NUL and returns the new end, so that calls can be chained while p - buf
// stays the number of bytes to send.
char* put_str(char* p, const char* s) {
    while (*s != '\0') *p++ = *s++;
    return p;
}

// Marks n rows as single width again; dblwid may be null, and then there is nothing to track.
// Callers follow up with wsemul_vt100_setdw, since the cursor's own row may be among those
// cleared.
void clear_dblwid(edata* edp, unsigned int row, unsigned int n) {
    if (edp->dblwid != nullptr && n > 0) libkern::memset(edp->dblwid + row, 0, n);
}

void vt100_ansimode(edata* edp, unsigned int nr, bool set) {
    if (nr == 4) {
        if (set)
            edp->flags |= VTFL_INSERTMODE;
        else
            edp->flags &= ~VTFL_INSERTMODE;
    }
}

void vt100_decmode(edata* edp, unsigned int nr, bool set) {
    int bit;
    switch (nr) {
    case 1:
        bit = VTFL_APPLCURSOR;
        break;
    case 6:
        bit = VTFL_DECOM;
        break;
    case 7:
        bit = VTFL_DECAWM;
        break;
    case 25:
        // wsemul_vt100_output draws the cursor at the end of the write when
        // it is visible then; drawing it here as well would leave a second,
        // stale cursor where the output continues.
        bit = VTFL_CURSORON;
        break;
    case 42:
        bit = VTFL_NATCHARSET;
        break;
    // Unknown modes must leave before the flag update, because bit has no value here.
    default:
        return;
    }
    if (set)
        edp->flags |= bit;
    else
        edp->flags &= ~bit;
}

// Works out the new rendition in local copies and stores it once both attributes have been
// allocated, so a failed allocation leaves the old rendition whole. Parameters apply from left to
// right: 1;0 ends at the defaults, while 0;1 ends at the defaults plus highlight.
void vt100_sgr(edata* edp) {
    int flags = edp->attrflags, fgcol = edp->fgcol, bgcol = edp->bgcol;
    for (int i = 0; i < edp->nargs; ++i) {
        switch (edp->args[i]) {
        case 0:
            // A final 0 cancels whatever came before it, so the ready-made default attribute is
            // used and nothing is allocated. A 0 further left resets just the locals, and the
            // parameters after it build on that.
            if (i == edp->nargs - 1) {
                edp->curattr = edp->bkgdattr = edp->defattr;
                edp->attrflags = edp->msgattrs_default_attrs;
                edp->fgcol = edp->msgattrs_default_fg;
                edp->bgcol = edp->msgattrs_default_bg;
                return;
            }
            flags = edp->msgattrs_default_attrs;
            fgcol = edp->msgattrs_default_fg;
            bgcol = edp->msgattrs_default_bg;
            break;
        case 1:
            flags |= WSATTR_HILIT;
            break;
        case 4:
            flags |= WSATTR_UNDERLINE;
            break;
        case 5:
            flags |= WSATTR_BLINK;
            break;
        case 7:
            flags |= WSATTR_REVERSE;
            break;
        case 22:
            flags &= ~WSATTR_HILIT;
            break;
        case 24:
            flags &= ~WSATTR_UNDERLINE;
            break;
        case 25:
            flags &= ~WSATTR_BLINK;
            break;
        case 27:
            flags &= ~WSATTR_REVERSE;
            break;
        case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
            fgcol = edp->args[i] - 30;
            flags |= WSATTR_WSCOLORS;
            break;
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
            bgcol = edp->args[i] - 40;
            flags |= WSATTR_WSCOLORS;
            break;
        default:
            break;
        }
    }

    const int caps = edp->scrcapabilities;
    const bool colour = (caps & WSSCREEN_WSCOLORS) != 0;
    const struct wsdisplay_emulops* ops = edp->emulops;
    long bkgdattr, curattr;
    // The background attribute, used for erased cells, takes the colours but no highlight,
    // underline, blink or reverse, so blanks written by an erase or a scroll stay plain.
    if (ops->allocattr(edp->emulcookie, fgcol, bgcol, colour ? WSATTR_WSCOLORS : 0, &bkgdattr) != 0) return;

    // Fit the rendition to what the screen can show.
    int fflags = flags, ffg = fgcol, fbg = bgcol;
    if (colour)
        fflags |= WSATTR_WSCOLORS;
    else
        fflags &= ~WSATTR_WSCOLORS;
    // A screen with colour but no highlight shows highlighted text in red instead; without colour
    // the highlight is dropped.
    if ((fflags & WSATTR_HILIT) && !(caps & WSSCREEN_HILIT)) {
        fflags &= ~WSATTR_HILIT;
        if (colour) ffg = WSCOL_RED;
    }
    if ((fflags & WSATTR_UNDERLINE) && !(caps & WSSCREEN_UNDERLINE)) {
        fflags &= ~WSATTR_UNDERLINE;
        if (colour) fbg = WSCOL_BROWN;
    }
    if ((fflags & WSATTR_BLINK) && !(caps & WSSCREEN_BLINK)) fflags &= ~WSATTR_BLINK;
    if ((fflags & WSATTR_REVERSE) && !(caps & WSSCREEN_REVERSE)) {
        fflags &= ~WSATTR_REVERSE;
        if (colour) {
            const int t = ffg;
            ffg = fbg;
            fbg = t;
        }
    }
    if (ops->allocattr(edp->emulcookie, ffg, fbg, fflags, &curattr) != 0) return;
    edp->curattr = curattr;
    edp->bkgdattr = bkgdattr;
    // What gets stored is the rendition asked for, not the fitted one. If highlight was shown as
    // red, fgcol still holds the earlier foreground, and a later CSI 22 m brings it back.
    edp->attrflags = flags;
    edp->fgcol = fgcol;
    edp->bgcol = bgcol;
}

// Serves both CSI n and CSI ? n, so the two forms get the same replies.
void vt100_dsr(edata* edp) {
    switch (edp->args[0]) {
    case 5:
        answer(edp, "\033[0n", 4);
        break;
    case 6: {
        char buf[20];
        // Rows are kept from 0 over the whole screen but reported from 1, and in origin mode
        // relative to the scroll region. With crow 11 and a region starting at row 5, the reported
        // row is 11 - 5 + 1 = 7.
        int row = static_cast<int>(edp->crow);
        if (edp->flags & VTFL_DECOM) row -= static_cast<int>(edp->scrreg_startrow);
        char* p = put_str(buf, "\033[");
        p = put_dec(p, row + 1);
        *p++ = ';';
        p = put_dec(p, static_cast<int>(edp->ccol) + 1);
        *p++ = 'R';
        answer(edp, buf, p - buf);
        break;
    }
    case 15:
        answer(edp, "\033[?13n", 6);
        break;
    case 25:
        answer(edp, "\033[?21n", 6);
        break;
    case 26:
        answer(edp, "\033[?27;1n", 8);
        break;
    default:
        break;
    }
}

// The report grows with the screen's width, so it goes out in pieces
// through a small buffer rather than being built whole.
void vt100_tabreport(edata* edp) {
    char buf[64];
    char* p = put_str(buf, "\033P2$u");
    if (edp->tabs != nullptr) {
        // The separator is empty for the first stop and a slash from then on, giving a list such
        // as 9/17/25. It carries over when the buffer is flushed, so the pieces join up correctly.
        const char* sep = "";
        for (unsigned int i = 0; i < edp->ncols; ++i) {
            if (!edp->tabs[i]) continue;
            // A separator and at most ten digits.
            if (p - buf > static_cast<long>(sizeof(buf)) - 12) {
                answer(edp, buf, p - buf);
                p = buf;
            }
            p = put_str(p, sep);
            p = put_dec(p, static_cast<int>(i + 1));
            sep = "/";
        }
    }
    if (p - buf > static_cast<long>(sizeof(buf)) - 2) {
        answer(edp, buf, p - buf);
        p = buf;
    }
    p = put_str(p, "\033\\");
    answer(edp, buf, p - buf);
}

void vt100_csi_plain(edata* edp, unsigned char c) {
    const struct wsdisplay_emulops* ops = edp->emulops;
    void* cookie = edp->emulcookie;
    // ccol counts characters, while the screen operations take cells. dw is 1 on a double-width
    // row, so the shift turns character 10 into cell 20; on a normal row it changes nothing.
    const int dw = edp->dw;
    unsigned int n;

    switch (c) {
    case '@': {
        // room counts the characters from the cursor to the end of the row, cursor included. With
        // 80 columns, ccol 70 and n 3, the 7 characters at 70 to 76 move to 73 to 79, and 70 to 72
        // are blanked. When n fills the room there is nothing to move.
        const unsigned int room = vt100_ncols(edp) - edp->ccol;
        n = umin(arg_or1(edp, 0), room);
        if (room > n) ops->copycols(cookie, edp->crow, edp->ccol << dw, (edp->ccol + n) << dw, (room - n) << dw);
        ops->erasecols(cookie, edp->crow, edp->ccol << dw, n << dw, edp->bkgdattr);
        break;
    }
    case 'A': {
        // A cursor inside the scroll region stops at the region's top row; one outside it may go
        // on to the top of the screen.
        const bool inside = edp->crow >= edp->scrreg_startrow &&
                            edp->crow < edp->scrreg_startrow + edp->scrreg_nrows;
        const unsigned int limit = inside ? vt100_rows_above(edp) : edp->crow;
        edp->crow -= umin(arg_or1(edp, 0), limit);
        // dw belongs to the row the cursor is on, so it has to be refreshed after a row change,
        // before it is used for column arithmetic.
        wsemul_vt100_setdw(edp);
        edp->flags &= ~VTFL_LASTCHAR;  // every cursor move ends a pending wrap
        break;
    }
    case 'B': {
        const bool inside = edp->crow >= edp->scrreg_startrow &&
                            edp->crow < edp->scrreg_startrow + edp->scrreg_nrows;
        const unsigned int limit = inside ? vt100_rows_below(edp) : edp->nrows - edp->crow - 1;
        edp->crow += umin(arg_or1(edp, 0), limit);
        wsemul_vt100_setdw(edp);
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    }
    case 'C':
        edp->ccol += umin(arg_or1(edp, 0), vt100_cols_left(edp));
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case 'D':
        edp->ccol -= umin(arg_or1(edp, 0), edp->ccol);
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case 'H':
    case 'f':
        // In origin mode the row counts from the region's top and is held inside the region: with
        // a region of 10 rows starting at 5, CSI 20 H lands on 5 + 10 - 1 = 14.
        if (edp->flags & VTFL_DECOM)
            edp->crow = edp->scrreg_startrow + umin(arg_or1(edp, 0), edp->scrreg_nrows) - 1;
        else
            edp->crow = umin(arg_or1(edp, 0), edp->nrows) - 1;
        // The row's width must be settled before the column is limited, as the limit depends on
        // the row the cursor lands on.
        wsemul_vt100_setdw(edp);
        edp->flags &= ~VTFL_LASTCHAR;
        edp->ccol = umin(arg_or1(edp, 1), vt100_ncols(edp)) - 1;
        break;
    case 'J':
        wsemul_vt100_ed(edp, edp->args[0]);
        break;
    case 'K':
        wsemul_vt100_el(edp, edp->args[0]);
        break;
    case 'L':
    case 'M': {
        // Inserting or deleting lines has no effect when the cursor is outside the scroll region.
        if (edp->crow < edp->scrreg_startrow || edp->crow >= edp->scrreg_startrow + edp->scrreg_nrows) break;
        const unsigned int savedstart = edp->scrreg_startrow, savednrows = edp->scrreg_nrows;
        // The region is narrowed for a moment to run from the cursor's row to its old bottom, so
        // the scroll routines can do the work. For rows 5 to 14 with the cursor on 8, that is 7
        // rows from 8. The count must be reduced first, as it needs the old start.
        edp->scrreg_nrows -= edp->crow - edp->scrreg_startrow;
        edp->scrreg_startrow = edp->crow;
        n = umin(arg_or1(edp, 0), edp->scrreg_nrows);
        if (c == 'L')
            wsemul_vt100_scrolldown(edp, n);
        else
            wsemul_vt100_scrollup(edp, n);
        edp->scrreg_startrow = savedstart;
        edp->scrreg_nrows = savednrows;
        break;
    }
    case 'P': {
        const unsigned int room = vt100_ncols(edp) - edp->ccol;
        n = umin(arg_or1(edp, 0), room);
        // The mirror of insertion: with 80 columns, ccol 70 and n 3, characters 73 to 79 move to
        // 70 to 76, and the freed 77 to 79 are blanked.
        if (room > n) ops->copycols(cookie, edp->crow, (edp->ccol + n) << dw, edp->ccol << dw, (room - n) << dw);
        ops->erasecols(cookie, edp->crow, (vt100_ncols(edp) - n) << dw, n << dw, edp->bkgdattr);
        break;
    }
    case 'X':
        n = umin(arg_or1(edp, 0), vt100_ncols(edp) - edp->ccol);
        ops->erasecols(cookie, edp->crow, edp->ccol << dw, n << dw, edp->bkgdattr);
        break;
    case 'c':
        if (edp->args[0] == 0) answer(edp, "\033[?62;6c", 8);
        break;
    case 'g':
        if (edp->tabs == nullptr) break;
        if (edp->args[0] == 0)
            edp->tabs[edp->ccol] = 0;
        else if (edp->args[0] == 3)
            libkern::memset(edp->tabs, 0, edp->ncols);
        break;
    case 'h':
    case 'l':
        for (int i = 0; i < edp->nargs; ++i) vt100_ansimode(edp, edp->args[i], c == 'h');
        break;
    case 'm':
        vt100_sgr(edp);
        break;
    case 'n':
        vt100_dsr(edp);
        break;
    case 'r': {
        const unsigned int t = edp->args[0] != 0 ? edp->args[0] : 1;
        // top counts from 0 and bottom is one past the last row, so CSI 5;10 r gives 4 and 10, a
        // region of 6 rows. Both are signed so that reversed margins give a negative height, which
        // fails the test below along with one-row regions.
        const int top = static_cast<int>(umin(t, edp->nrows)) - 1;
        const int bottom = static_cast<int>(edp->args[1] != 0 ? umin(edp->args[1], edp->nrows) : edp->nrows);
        if (bottom - top < 2) break;
        edp->scrreg_startrow = top;
        edp->scrreg_nrows = bottom - top;
        edp->crow = (edp->flags & VTFL_DECOM) ? top : 0;
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        wsemul_vt100_setdw(edp);
        break;
    }
    default:
        break;
    }
}

}  // namespace

void wsemul_vt100_handle_csi(struct wsemul_vt100_emuldata* edp, unsigned char c) {
    // Intermediates are tested first, so a sequence that has one can't run as the plain command
    // with the same final byte: CSI $ J erases nothing.
    if (edp->modif2 != 0) {
        if (edp->modif2 == '$' && c == 'w') {
            if (edp->args[0] == 2) vt100_tabreport(edp);
        } else if (edp->modif2 == '&' && c == 'u') {
            answer(edp, "\033P0!u%5\033\\", 9);
        }
        // Mode requests (CSI $ p, CSI ? $ p) are accepted without answer.
        return;
    }
    if (edp->modif1 == '>') {
        if (c == 'c') answer(edp, "\033[>24;20;0c", 11);
        return;
    }
    if (edp->modif1 == '?') {
        switch (c) {
        case 'h':
        case 'l':
            for (int i = 0; i < edp->nargs; ++i) vt100_decmode(edp, edp->args[i], c == 'h');
            break;
        case 'J':
            wsemul_vt100_ed(edp, edp->args[0]);
            break;
        case 'K':
            wsemul_vt100_el(edp, edp->args[0]);
            break;
        case 'n':
            vt100_dsr(edp);
            break;
        default:
            break;
        }
        return;
    }
    vt100_csi_plain(edp, c);
}

// Moves the region's contents up n rows and blanks the rows freed at the bottom; the cursor stays
// put. For a region of rows 5 to 14 and n 3, rows 8 to 14 go to 5 to 11 and 12 to 14 are erased.
// An n beyond the region's height just erases it.
void wsemul_vt100_scrollup(struct wsemul_vt100_emuldata* edp, int n) {
    unsigned int un = umin(static_cast<unsigned int>(n), edp->scrreg_nrows);
    if (un == 0) return;
    const unsigned int start = edp->scrreg_startrow;
    const unsigned int h = edp->scrreg_nrows - un;
    if (h > 0) {
        edp->emulops->copyrows(edp->emulcookie, start + un, start, h);
        // The width flags travel with their rows. The two ranges can overlap, hence memmove.
        if (edp->dblwid != nullptr) libkern::memmove(edp->dblwid + start, edp->dblwid + start + un, h);
    }
    edp->emulops->eraserows(edp->emulcookie, start + h, un, edp->bkgdattr);
    clear_dblwid(edp, start + h, un);
    // The cursor hasn't moved, but the row now under it may have a different width.
    wsemul_vt100_setdw(edp);
}

void wsemul_vt100_scrolldown(struct wsemul_vt100_emuldata* edp, int n) {
    unsigned int un = umin(static_cast<unsigned int>(n), edp->scrreg_nrows);
    if (un == 0) return;
    const unsigned int start = edp->scrreg_startrow;
    const unsigned int h = edp->scrreg_nrows - un;
    if (h > 0) {
        edp->emulops->copyrows(edp->emulcookie, start, start + un, h);
        if (edp->dblwid != nullptr) libkern::memmove(edp->dblwid + start + un, edp->dblwid + start, h);
    }
    edp->emulops->eraserows(edp->emulcookie, start, un, edp->bkgdattr);
    clear_dblwid(edp, start, un);
    wsemul_vt100_setdw(edp);
}

void wsemul_vt100_ed(struct wsemul_vt100_emuldata* edp, int arg) {
    const struct wsdisplay_emulops* ops = edp->emulops;
    void* cookie = edp->emulcookie;
    const int dw = edp->dw;
    switch (arg) {
    case 0:
        ops->erasecols(cookie, edp->crow, edp->ccol << dw, (vt100_ncols(edp) - edp->ccol) << dw, edp->bkgdattr);
        // On the bottom row there is nothing below to erase, so a zero count isn't passed on.
        if (edp->crow < edp->nrows - 1) {
            const unsigned int n = edp->nrows - edp->crow - 1;
            ops->eraserows(cookie, edp->crow + 1, n, edp->bkgdattr);
            clear_dblwid(edp, edp->crow + 1, n);
        }
        break;
    case 1:
        if (edp->crow > 0) {
            ops->eraserows(cookie, 0, edp->crow, edp->bkgdattr);
            clear_dblwid(edp, 0, edp->crow);
        }
        // The cursor's own character is erased too, hence the + 1.
        ops->erasecols(cookie, edp->crow, 0, (edp->ccol + 1) << dw, edp->bkgdattr);
        break;
    case 2:
        ops->eraserows(cookie, 0, edp->nrows, edp->bkgdattr);
        clear_dblwid(edp, 0, edp->nrows);
        break;
    default:
        return;
    }
    wsemul_vt100_setdw(edp);
}

void wsemul_vt100_el(struct wsemul_vt100_emuldata* edp, int arg) {
    const struct wsdisplay_emulops* ops = edp->emulops;
    const int dw = edp->dw;
    switch (arg) {
    case 0:
        ops->erasecols(edp->emulcookie, edp->crow, edp->ccol << dw, (vt100_ncols(edp) - edp->ccol) << dw,
                       edp->bkgdattr);
        break;
    case 1:
        ops->erasecols(edp->emulcookie, edp->crow, 0, (edp->ccol + 1) << dw, edp->bkgdattr);
        break;
    case 2:
        // ncols is already in cells, so it is not shifted and covers the row at either width.
        ops->erasecols(edp->emulcookie, edp->crow, 0, edp->ncols, edp->bkgdattr);
        break;
    default:
        break;
    }
}

// Applies a collected tab-stop string such as 9/17, which sets tabs[8] and tabs[16]. The string
// replaces the old stops rather than adding to them, so an empty one clears them. Clearing dcstype
// at the end makes a second call do nothing.
void wsemul_vt100_handle_dcs(struct wsemul_vt100_emuldata* edp) {
    switch (edp->dcstype) {
    case 0:
        return;
    case DCSTYPE_TABRESTORE:
        break;
    default:
        panic("wsemul_vt100_handle_dcs: bad type %d", edp->dcstype);
    }
    if (edp->tabs != nullptr) {
        libkern::memset(edp->tabs, 0, edp->ncols);
        unsigned int k = 0;
        bool digits = false;
        // The loop runs one step past the string and supplies a closing slash, so the last number
        // is stored by the same branch as the others.
        for (int i = 0; i <= edp->dcspos; ++i) {
            const unsigned char c = i < edp->dcspos ? edp->dcsarg[i] : '/';
            if (c >= '0' && c <= '9') {
                // k stops growing once it exceeds ncols, so a long run of digits can't overflow.
                // With 80 columns, 99999 stops at 99 and is then rejected as out of range.
                if (k <= edp->ncols) k = k * 10 + (c - '0');
                digits = true;
            } else if (c == '/') {
                if (digits && k >= 1 && k <= edp->ncols) edp->tabs[k - 1] = 1;
                k = 0;
                digits = false;
            }
        }
    }
    edp->dcstype = 0;
}

unsigned int wsemul_vt100_output_esc_hash(struct wsemul_vt100_emuldata* edp, unsigned char c) {
    const struct wsdisplay_emulops* ops = edp->emulops;
    void* cookie = edp->emulcookie;
    const unsigned int half = edp->ncols / 2;
    switch (c) {
    case '3':
    case '4':
    case '6':
        // A row that is already double width is left alone; spreading it again would pull its
        // characters further apart.
        if (edp->dblwid == nullptr || edp->dblwid[edp->crow]) break;
        // Spreads the left half over the row from right to left, so no cell is overwritten before
        // it has been read. With 80 columns, cell 39 goes to 78 first and cell 1 to 2 last; cell 0
        // stays, and the old right half is lost.
        for (unsigned int i = half; i-- > 1;) ops->copycols(cookie, edp->crow, i, 2 * i, 1);
        for (unsigned int i = 0; i < half; ++i) ops->erasecols(cookie, edp->crow, 2 * i + 1, 1, edp->bkgdattr);
        edp->dblwid[edp->crow] = 1;
        edp->dw = 1;
        // The row now holds half as many characters, so a cursor in the right half is pulled back
        // to the last one, 39 of 0 to 39 on an 80-column screen.
        if (edp->ccol > half - 1) edp->ccol = half - 1;
        break;
    case '5':
        if (edp->dblwid == nullptr || !edp->dblwid[edp->crow]) break;
        // Packing runs from left to right for the same reason: cell 2 goes to 1, then 4 to 2, with
        // reads staying ahead of writes.
        for (unsigned int i = 1; i < half; ++i) ops->copycols(cookie, edp->crow, 2 * i, i, 1);
        ops->erasecols(cookie, edp->crow, half, edp->ncols - half, edp->bkgdattr);
        edp->dblwid[edp->crow] = 0;
        edp->dw = 0;
        break;
    case '8':
        for (unsigned int r = 0; r < edp->nrows; ++r)
            for (unsigned int col = 0; col < edp->ncols; ++col) ops->putchar(cookie, r, col, 'E', edp->curattr);
        edp->crow = 0;
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        wsemul_vt100_setdw(edp);
        break;
    default:
        break;
    }
    // ESC # takes a single byte, so the parser returns to normal text whether or not that byte was
    // recognised.
    return VT100_EMUL_STATE_NORMAL;
}
