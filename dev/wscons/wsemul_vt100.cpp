// The vt100 emulation: set-up, reset, the byte-level parser, control
// characters, printable characters and character-set selection.  Control
// sequences are in wsemul_vt100_subr.cpp, the tables and keys beside it.
#include "dev/wscons/wsemul_vt100var.h"

#include "sys/kmem.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "lib/libkern/libkern.h"

// Turns a byte stream into calls on the driver's text operations, keeping modes, attributes,
// character sets and parser state in one emuldata. Control bytes are acted on in whatever state
// the parser is; other bytes are drawn in the normal state or go to the current state's handler,
// which returns the next state. As the state lives in emuldata, a sequence may be split between
// calls. The tab, width, string and character tables are optional, and a null pointer selects
// simpler behaviour. Columns are logical and dw scales them, so wsemul_vt100_setdw must follow a
// change of row.
const struct wsemul_ops wsemul_vt100_ops = {
    "vt100",
    wsemul_vt100_cnattach,
    wsemul_vt100_attach,
    wsemul_vt100_output,
    wsemul_vt100_translate,
    wsemul_vt100_detach,
    wsemul_vt100_resetop,
    nullptr,
    nullptr,
};

struct wsemul_vt100_emuldata wsemul_vt100_console_emuldata;

namespace {

using edata = struct wsemul_vt100_emuldata;

// Sets geometry, cursor and the two base attributes only. The optional tables and the parser state
// are left to the attach functions and wsemul_vt100_reset, which reads the defaults chosen here.
void vt100_init(edata* edp, const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    edp->emulops = type->textops;
    edp->emulcookie = cookie;
    edp->scrcapabilities = type->capabilities;
    edp->nrows = type->nrows;
    edp->ncols = type->ncols;
    edp->crow = crow;
    edp->ccol = ccol;

    if (type->capabilities & WSSCREEN_WSCOLORS) {
        edp->msgattrs_default_attrs = WSATTR_WSCOLORS;
        edp->msgattrs_default_bg = WSCOL_BLACK;
        edp->msgattrs_default_fg = WSCOL_WHITE;
        edp->msgattrs_kernel_attrs = WSATTR_WSCOLORS;
        edp->msgattrs_kernel_bg = WSCOL_BLACK;
        edp->msgattrs_kernel_fg = WSCOL_GREEN;
    } else {
        edp->msgattrs_default_attrs = 0;
        edp->msgattrs_default_bg = 0;
        edp->msgattrs_default_fg = 0;
        edp->msgattrs_kernel_attrs = 0;
        edp->msgattrs_kernel_bg = 0;
        edp->msgattrs_kernel_fg = 0;
    }

    long attr;
    if (edp->emulops->allocattr(cookie, edp->msgattrs_default_fg, edp->msgattrs_default_bg,
                                edp->msgattrs_default_attrs, &attr) != 0) {
        // The driver refused the wanted colours, so its own attribute is used and recorded as
        // plain white on black, which is what a later reset starts from.
        edp->defattr = defattr;
        edp->msgattrs_default_attrs = 0;
        edp->msgattrs_default_bg = WSCOL_BLACK;
        edp->msgattrs_default_fg = WSCOL_WHITE;
    } else {
        edp->defattr = attr;
        // Text already on the screen was drawn with the driver's attribute; where the driver can,
        // it is changed over to the new default so that old and new text match.
        if (edp->emulops->replaceattr != nullptr) edp->emulops->replaceattr(cookie, defattr, attr);
    }
    if (edp->emulops->allocattr(cookie, edp->msgattrs_kernel_fg, edp->msgattrs_kernel_bg,
                                edp->msgattrs_kernel_attrs, &attr) != 0)
        attr = edp->defattr;
    edp->kernattr = attr;
}

// Does not sleep, so it may return null when memory is short; users of these arrays have to test
// the pointer. The memory is not cleared.
template <class T>
T* alloc_nonblock(size_t n) {
    if (n == 0) return nullptr;
    return static_cast<T*>(kmem_alloc(n * sizeof(T), KM_NONBLOCK));
}

// The size must be the one used for the allocation, so n has to match the alloc_nonblock call. The
// pointer is cleared because the static console state outlives a detach.
template <class T>
void free_array(T*& p, size_t n) {
    if (p != nullptr) kmem_free(p, n * sizeof(T));
    p = nullptr;
}

void vt100_bell(edata* edp) {
    // Before the console screen attaches there is no screen to ring.
    if (edp->cbcookie != nullptr) wsdisplay_emulbell(edp->cbcookie);
}

// Scrolls the scrolling region when no row is left below the cursor, and otherwise moves down
// unless the cursor is on the screen's last row. The column is the caller's business, except that
// a double-width row may pull it in.
void vt100_nextline(edata* edp) {
    if (vt100_rows_below(edp) == 0)
        wsemul_vt100_scrollup(edp, 1);
    else if (edp->crow + 1 < edp->nrows)
        edp->crow++;
    wsemul_vt100_setdw(edp);
}

// Console output holds kprintf_mtx: the complaint goes to the message
// buffer alone, never back through the console.
void vt100_kernel_esc(void) {
    static const char msg[] = "wsemul_vt100_output_c0c1: ESC in kernel output ignored\n";
    for (const char* p = msg; *p != '\0'; ++p) logputchar(*p);
}

// Runs in any parser state and, ESC apart, leaves that state alone, so a line feed inside a
// control sequence takes effect and the sequence then goes on. Bytes 0x80-0x9f arrive here too and
// fall to the default case, which ignores them.
void vt100_output_c0c1(edata* edp, unsigned char c, int kernel) {
    switch (c) {
    case 0x07:
        vt100_bell(edp);
        break;
    case 0x08:
        if (edp->ccol > 0) {
            edp->ccol--;
            edp->flags &= ~VTFL_LASTCHAR;
        }
        break;
    case 0x09:
        edp->flags &= ~VTFL_LASTCHAR;  // a cursor move: it ends a pending wrap
        if (edp->tabs != nullptr) {
            const unsigned int last = vt100_ncols(edp) - 1;
            // Stops at the next set tab or at the last column, never beyond: with stops every 8 of
            // 80 columns, column 3 goes to 8 and column 75 to 79.
            if (edp->ccol >= last) break;
            for (++edp->ccol; edp->ccol < last; ++edp->ccol)
                if (edp->tabs[edp->ccol]) break;
        } else {
            // Without a tab table the stops are fixed at multiples of 8: column 10 gives n = 8 - 2
            // = 6 and lands on 16, cut short by the columns left.
            unsigned int n = 8 - (edp->ccol & 7);
            const unsigned int left = vt100_cols_left(edp);
            edp->ccol += n < left ? n : left;
        }
        break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        vt100_nextline(edp);
        break;
    case 0x0d:
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case 0x0e:
        edp->chartab0 = 1;
        break;
    case 0x0f:
        edp->chartab0 = 0;
        break;
    case 0x1b:
        if (kernel) {
            vt100_kernel_esc();
            break;
        }
        // Inside a string ESC may begin the terminator, so the string is remembered. In the other
        // states it abandons any unfinished sequence and starts a new one.
        edp->state = edp->state == VT100_EMUL_STATE_STRING ? VT100_EMUL_STATE_STRING_ESC : VT100_EMUL_STATE_ESC;
        break;
    default:
        break;
    }
}

inline void vt100_output_normal(edata* edp, unsigned char c, int kernel) {
    // The wrap is deferred. A character in the last column leaves the cursor there and sets
    // VTFL_LASTCHAR; the next printable one moves to the new row first. A full last line therefore
    // does not scroll until more text comes. With VTFL_DECAWM off, further characters overwrite
    // the last column.
    if ((edp->flags & (VTFL_LASTCHAR | VTFL_DECAWM)) == (VTFL_LASTCHAR | VTFL_DECAWM)) {
        vt100_nextline(edp);
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
    }

    const uint32_t* ct;
    // Bytes with the high bit set use chartab1, the others chartab0. A single shift replaces
    // chartab0 for one 7-bit character and is then cleared; a high-bit byte in between leaves it
    // waiting.
    if (c & 0x80) {
        ct = edp->chartab_G[edp->chartab1];
    } else if (edp->sschartab != 0) {
        ct = edp->chartab_G[edp->sschartab];
        edp->sschartab = 0;
    } else {
        ct = edp->chartab_G[edp->chartab0];
    }
    // A null table means that the byte itself is the glyph index, which also covers a table that
    // could not be allocated.
    const unsigned int glyph = ct != nullptr ? ct[c & 0x7f] : c;

    const struct wsdisplay_emulops* ops = edp->emulops;
    const unsigned int left = vt100_cols_left(edp);
    const int dw = edp->dw;
    // Makes room by shifting the rest of the row before drawing. On a double-width row a character
    // takes two physical columns, so at column 5 the copy goes from 10 to 12. In the last column
    // there is nothing to shift.
    if ((edp->flags & VTFL_INSERTMODE) && left > 0)
        ops->copycols(edp->emulcookie, edp->crow, edp->ccol << dw, (edp->ccol + 1) << dw, left << dw);
    ops->putchar(edp->emulcookie, edp->crow, edp->ccol << dw, glyph, kernel ? edp->kernattr : edp->curattr);
    if (left > 0)
        edp->ccol++;
    else
        edp->flags |= VTFL_LASTCHAR;
}

// Zeroes all arguments, because digits accumulate onto the old value and an omitted parameter must
// read as 0. While parsing, nargs is the index of the current argument; the final byte turns it
// into a count.
void vt100_clear_args(edata* edp) {
    edp->nargs = 0;
    libkern::memset(edp->args, 0, sizeof(edp->args));
}

unsigned int vt100_output_esc(edata* edp, unsigned char c) {
    switch (c) {
    case ' ':
        return VT100_EMUL_STATE_ESC_SPC;
    case '#':
        return VT100_EMUL_STATE_ESC_HASH;
    case '(':
    case ')':
    case '*':
    case '+':
        // '(' to '+' select slots 0 to 3. The 96-character forms below start at slot 1: '-' gives
        // 1 and '/' gives 3.
        edp->designating = c - '(';
        return VT100_EMUL_STATE_SCS94;
    case '-':
    case '.':
    case '/':
        edp->designating = 1 + c - '-';
        return VT100_EMUL_STATE_SCS96;
    case '7':
        edp->savedcursor_row = edp->crow;
        edp->savedcursor_col = edp->ccol;
        edp->savedattr = edp->curattr;
        edp->savedbkgdattr = edp->bkgdattr;
        edp->savedattrflags = edp->attrflags;
        edp->savedfgcol = edp->fgcol;
        edp->savedbgcol = edp->bgcol;
        edp->savedchartab0 = edp->chartab0;
        edp->savedchartab1 = edp->chartab1;
        for (int i = 0; i < 4; ++i) edp->savedchartab_G[i] = edp->chartab_G[i];
        // There is one save slot, so a second save overwrites the first. wsemul_vt100_reset drops
        // this flag, after which a restore no longer moves the cursor.
        edp->flags |= VTFL_SAVEDCURS;
        break;
    case '8':
        // A cursor move, as every other one, ends a pending wrap (with
        // nothing saved the cursor stays where it is).
        edp->flags &= ~VTFL_LASTCHAR;
        if (!(edp->flags & VTFL_SAVEDCURS)) break;
        edp->crow = edp->savedcursor_row;
        edp->ccol = edp->savedcursor_col;
        edp->curattr = edp->savedattr;
        edp->bkgdattr = edp->savedbkgdattr;
        edp->attrflags = edp->savedattrflags;
        edp->fgcol = edp->savedfgcol;
        edp->bgcol = edp->savedbgcol;
        edp->chartab0 = edp->savedchartab0;
        edp->chartab1 = edp->savedchartab1;
        for (int i = 0; i < 4; ++i) edp->chartab_G[i] = edp->savedchartab_G[i];
        // The saved row may differ in width from the current one; a
        // stale dw would draw past the end of a single-width row.
        wsemul_vt100_setdw(edp);
        break;
    case '=':
        edp->flags |= VTFL_APPLKEYPAD;
        break;
    case '>':
        edp->flags &= ~VTFL_APPLKEYPAD;
        break;
    case 'E':
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        vt100_nextline(edp);
        break;
    case 'D':
        vt100_nextline(edp);
        break;
    case 'H':
        if (edp->tabs != nullptr) edp->tabs[edp->ccol] = 1;
        break;
    case 'M':
        // Row 0 always takes this branch, as the region cannot start above it, so the decrement
        // below cannot pass the top of the screen.
        if (edp->crow <= edp->scrreg_startrow) {
            wsemul_vt100_scrolldown(edp, 1);
        } else {
            edp->crow--;
            wsemul_vt100_setdw(edp);
        }
        break;
    case 'N':
        edp->sschartab = 2;
        break;
    case 'O':
        edp->sschartab = 3;
        break;
    case 'P':
        vt100_clear_args(edp);
        // A restore string abandoned earlier must not be applied at the
        // end of this one.
        edp->dcstype = 0;
        return VT100_EMUL_STATE_DCS;
    case '[':
        vt100_clear_args(edp);
        edp->modif1 = 0;
        edp->modif2 = 0;
        return VT100_EMUL_STATE_CSI;
    case ']':
    case '^':
    case '_':
        // With no type set, the text of these strings is consumed and dropped up to the
        // terminator.
        edp->dcstype = 0;
        return VT100_EMUL_STATE_STRING;
    case 'c':
        // The reset comes first so that attributes and scrolling region are back at their defaults
        // when the screen is erased. It does not move the cursor, hence the explicit homing and
        // the new dw.
        wsemul_vt100_reset(edp);
        wsemul_vt100_ed(edp, 2);
        edp->crow = 0;
        edp->ccol = 0;
        wsemul_vt100_setdw(edp);
        break;
    case 'n':
        // Unlike the single shifts above, this choice lasts until another shift, a restore or a
        // reset.
        edp->chartab0 = 2;
        break;
    case 'o':
        edp->chartab0 = 3;
        break;
    case '|':
        edp->chartab1 = 3;
        break;
    case '}':
        edp->chartab1 = 2;
        break;
    case '~':
        edp->chartab1 = 1;
        break;
    default:
        break;
    }
    return VT100_EMUL_STATE_NORMAL;
}

// Parameters saturate: no parameter means anything above this, and the
// sums must not wrap.
constexpr unsigned int kArgMax = 65535;

// Digits for arguments beyond the array are dropped. Clamping at each digit keeps the next step
// small: at most 65535 * 10 + 9 = 655359, which fits an unsigned int.
void vt100_arg_digit(edata* edp, unsigned char c) {
    if (edp->nargs >= VT100_EMUL_NARGS) return;
    unsigned int& a = edp->args[edp->nargs];
    a = a * 10 + (c - '0');
    if (a > kArgMax) a = kArgMax;
}

unsigned int vt100_output_csi(edata* edp, unsigned char c) {
    switch (c) {
    case '!':
    case '"':
    case '$':
    case '&':
        edp->modif2 = c;
        return VT100_EMUL_STATE_CSI;
    case '>':
    case '?':
        edp->modif1 = c;
        return VT100_EMUL_STATE_CSI;
    case ';':
        if (edp->nargs < VT100_EMUL_NARGS) edp->nargs++;
        return VT100_EMUL_STATE_CSI;
    default:
        if (c >= '0' && c <= '9') {
            vt100_arg_digit(edp, c);
            return VT100_EMUL_STATE_CSI;
        }
        // Turns the index into a count, capped at the array size. "1;5H" has index 1 at the 'H'
        // and gives 2; a bare "H" gives 1 with args[0] = 0, so the handler never sees a count of
        // zero.
        edp->nargs = edp->nargs + 1 > VT100_EMUL_NARGS ? VT100_EMUL_NARGS : edp->nargs + 1;
        wsemul_vt100_handle_csi(edp, c);
        return VT100_EMUL_STATE_NORMAL;
    }
}

unsigned int vt100_output_scs94(edata* edp, unsigned char c) {
    switch (c) {
    case '%':
        return VT100_EMUL_STATE_SCS94_PERCENT;
    case 'A':
        edp->chartab_G[edp->designating] = edp->nrctab;
        break;
    case 'B':
        edp->chartab_G[edp->designating] = nullptr;
        break;
    case '<':
        edp->chartab_G[edp->designating] = edp->isolatin1tab;
        break;
    case '0':
        edp->chartab_G[edp->designating] = edp->decgraphtab;
        break;
    case '>':
        edp->chartab_G[edp->designating] = edp->dectechtab;
        break;
    // An unknown set leaves the slot as it was; the sequence is still consumed.
    default:
        break;
    }
    return VT100_EMUL_STATE_NORMAL;
}

unsigned int vt100_output_scs94_percent(edata* edp, unsigned char c) {
    if (c == '5') edp->chartab_G[edp->designating] = edp->isolatin1tab;
    return VT100_EMUL_STATE_NORMAL;
}

unsigned int vt100_output_scs96(edata* edp, unsigned char c) {
    int nrc;
    switch (c) {
    case '%':
        return VT100_EMUL_STATE_SCS96_PERCENT;
    case 'A':
        edp->chartab_G[edp->designating] = edp->isolatin1tab;
        return VT100_EMUL_STATE_NORMAL;
    case '4':
        nrc = 1;
        break;
    case '5':
    case 'C':
        nrc = 2;
        break;
    case 'R':
        nrc = 3;
        break;
    case 'Q':
        nrc = 4;
        break;
    case 'K':
        nrc = 5;
        break;
    case 'Y':
        nrc = 6;
        break;
    case '6':
    case 'E':
        nrc = 7;
        break;
    case 'Z':
        nrc = 9;
        break;
    case '7':
    case 'H':
        nrc = 10;
        break;
    case '=':
        nrc = 11;
        break;
    default:
        return VT100_EMUL_STATE_NORMAL;
    }
    // Numbered sets go to vt100_setnrc and not into the slot in designating. Number 8 is absent
    // above because it takes two bytes, '%' then '6', and is chosen in vt100_output_scs96_percent.
    vt100_setnrc(edp, nrc);
    return VT100_EMUL_STATE_NORMAL;
}

unsigned int vt100_output_scs96_percent(edata* edp, unsigned char c) {
    if (c == '6') vt100_setnrc(edp, 8);
    return VT100_EMUL_STATE_NORMAL;
}

// Swallows the byte after ESC and space so that it is not printed.
unsigned int vt100_output_esc_spc(edata*, unsigned char) {
    return VT100_EMUL_STATE_NORMAL;
}

// Keeps the text only for a tab restore, and only while dcsarg has room; later bytes are dropped
// but the string still runs to its terminator. The text gets no final NUL here, so dcspos is its
// length.
unsigned int vt100_output_string(edata* edp, unsigned char c) {
    if (edp->dcstype == DCSTYPE_TABRESTORE && edp->dcsarg != nullptr && edp->dcspos < VT100_EMUL_DCS_LEN)
        edp->dcsarg[edp->dcspos++] = static_cast<char>(c);
    return VT100_EMUL_STATE_STRING;
}

// Only ESC and a backslash end a string. After any other byte the string continues, and both the
// ESC and that byte are lost from its text.
unsigned int vt100_output_string_esc(edata* edp, unsigned char c) {
    if (c == '\\') {
        wsemul_vt100_handle_dcs(edp);
        return VT100_EMUL_STATE_NORMAL;
    }
    return VT100_EMUL_STATE_STRING;
}

unsigned int vt100_output_dcs(edata* edp, unsigned char c) {
    if (c >= '0' && c <= '9') {
        vt100_arg_digit(edp, c);
        return VT100_EMUL_STATE_DCS;
    }
    if (c == ';') {
        if (edp->nargs < VT100_EMUL_NARGS) edp->nargs++;
        return VT100_EMUL_STATE_DCS;
    }
    edp->nargs = edp->nargs + 1 > VT100_EMUL_NARGS ? VT100_EMUL_NARGS : edp->nargs + 1;
    return c == '$' ? VT100_EMUL_STATE_DCS_DOLLAR : VT100_EMUL_STATE_STRING;
}

unsigned int vt100_output_dcs_dollar(edata* edp, unsigned char c) {
    // Only a string opening with "2$t" is collected, and only if the buffer exists. Others are
    // still read through to their end so that their text is not printed.
    if (c == 't' && edp->args[0] == 2 && edp->dcsarg != nullptr) {
        edp->dcspos = 0;
        edp->dcstype = DCSTYPE_TABRESTORE;
    }
    return VT100_EMUL_STATE_STRING;
}

using vt100_handler = unsigned int (*)(edata*, unsigned char);

// Indexed by state - 1.
constexpr vt100_handler vt100_output[] = {
    vt100_output_esc,          vt100_output_csi,           vt100_output_scs94,       vt100_output_scs94_percent,
    vt100_output_scs96,        vt100_output_scs96_percent, wsemul_vt100_output_esc_hash, vt100_output_esc_spc,
    vt100_output_string,       vt100_output_string_esc,    vt100_output_dcs,         vt100_output_dcs_dollar,
};
// Ties the table's length to the last state, so that state - 1 stays in range. It checks the
// count, not the order: a new state needs its handler at the matching place.
static_assert(sizeof(vt100_output) / sizeof(vt100_output[0]) == VT100_EMUL_STATE_DCS_DOLLAR);

}  // namespace

void wsemul_vt100_setdw(struct wsemul_vt100_emuldata* edp) {
    if (edp->dblwid != nullptr && edp->dblwid[edp->crow]) {
        edp->dw = 1;
        // The column must stay on the row's visible half: with 80 columns the last double-width
        // column is 39, so a cursor at 60 moves to 39. Going back to a single-width row does not
        // undo this.
        if (edp->ccol > edp->ncols / 2 - 1) edp->ccol = edp->ncols / 2 - 1;
    } else {
        edp->dw = 0;
    }
}

void* wsemul_vt100_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    edata* edp = &wsemul_vt100_console_emuldata;
    vt100_init(edp, type, cookie, ccol, crow, defattr);
    edp->cbcookie = nullptr;
    edp->tabs = nullptr;
    edp->dblwid = nullptr;
    edp->dcsarg = nullptr;
    // The table pointers must be set before the reset below, which tests tabs and copies character
    // table pointers into chartab_G. All null, they make the early console work without allocating
    // anything.
    edp->isolatin1tab = edp->decgraphtab = edp->dectechtab = edp->nrctab = nullptr;
    edp->dw = 0;
    wsemul_vt100_reset(edp);
    return edp;
}

void* wsemul_vt100_attach(int console, const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                          void* cbcookie, long defattr) {
    edata* edp;
    if (console) {
        // The console keeps the cursor and colours from wsemul_vt100_cnattach, and the screen
        // arguments are ignored. Its array pointers are overwritten below without being freed, so
        // they must be null or already released at this point.
        edp = &wsemul_vt100_console_emuldata;
    } else {
        edp = static_cast<edata*>(kmem_zalloc(sizeof(*edp), KM_SLEEPOK));
        vt100_init(edp, type, cookie, ccol, crow, defattr);
    }
    edp->cbcookie = cbcookie;

    edp->tabs = alloc_nonblock<char>(edp->ncols);
    edp->dblwid = alloc_nonblock<char>(edp->nrows);
    // A nonzero entry marks a double-width row, so the uncleared memory has to be zeroed; dw = 0
    // then agrees with every row.
    if (edp->dblwid != nullptr) libkern::memset(edp->dblwid, 0, edp->nrows);
    edp->dw = 0;
    edp->dcsarg = alloc_nonblock<char>(VT100_EMUL_DCS_LEN);
    edp->isolatin1tab = alloc_nonblock<uint32_t>(VT100_CHARTAB_LEN);
    edp->decgraphtab = alloc_nonblock<uint32_t>(VT100_CHARTAB_LEN);
    edp->dectechtab = alloc_nonblock<uint32_t>(VT100_CHARTAB_LEN);
    edp->nrctab = alloc_nonblock<uint32_t>(VT100_CHARTAB_LEN);
    vt100_initchartables(edp);
    wsemul_vt100_reset(edp);
    return edp;
}

void wsemul_vt100_detach(void* cookie, unsigned int* crowp, unsigned int* ccolp) {
    auto* edp = static_cast<edata*>(cookie);
    *crowp = edp->crow;
    *ccolp = edp->ccol;
    free_array(edp->tabs, edp->ncols);
    free_array(edp->dblwid, edp->nrows);
    free_array(edp->dcsarg, VT100_EMUL_DCS_LEN);
    free_array(edp->isolatin1tab, VT100_CHARTAB_LEN);
    free_array(edp->decgraphtab, VT100_CHARTAB_LEN);
    free_array(edp->dectechtab, VT100_CHARTAB_LEN);
    free_array(edp->nrctab, VT100_CHARTAB_LEN);
    // The designations point into the freed tables.
    for (int i = 0; i < 4; ++i) edp->chartab_G[i] = edp->savedchartab_G[i] = nullptr;
    // The static console state stays behind with its arrays null, a form the output path accepts.
    if (edp != &wsemul_vt100_console_emuldata) kmem_free(edp, sizeof(*edp));
}

// Restores modes, attributes, tab stops and character sets but neither erases the screen nor moves
// the cursor. Assigning flags as a whole also drops insert mode, a pending wrap and the saved
// cursor.
void wsemul_vt100_reset(struct wsemul_vt100_emuldata* edp) {
    edp->state = VT100_EMUL_STATE_NORMAL;
    edp->flags = VTFL_DECAWM | VTFL_CURSORON;
    edp->bkgdattr = edp->curattr = edp->defattr;
    edp->attrflags = edp->msgattrs_default_attrs;
    edp->fgcol = edp->msgattrs_default_fg;
    edp->bgcol = edp->msgattrs_default_bg;
    edp->scrreg_startrow = 0;
    edp->scrreg_nrows = edp->nrows;
    if (edp->tabs != nullptr) {
        libkern::memset(edp->tabs, 0, edp->ncols);
        // Column 0 gets no stop: with 80 columns the stops are 8, 16 and so on up to 72.
        for (unsigned int i = 8; i < edp->ncols; i += 8) edp->tabs[i] = 1;
    }
    edp->dcspos = 0;
    edp->dcstype = 0;
    edp->chartab0 = 0;
    edp->chartab1 = 2;
    // Low bytes start out as direct glyph indices through slot 0, while high-bit bytes go through
    // slot 2, the isolatin1tab table.
    edp->chartab_G[0] = nullptr;
    edp->chartab_G[1] = edp->nrctab;
    edp->chartab_G[2] = edp->chartab_G[3] = edp->isolatin1tab;
    edp->sschartab = 0;
}

void wsemul_vt100_resetop(void* cookie, int op) {
    auto* edp = static_cast<edata*>(cookie);
    switch (op) {
    case WSEMUL_RESET:
        wsemul_vt100_reset(edp);
        break;
    case WSEMUL_SYNCFONT:
        vt100_initchartables(edp);
        break;
    case WSEMUL_CLEARSCREEN:
        // Unlike a full reset this keeps attributes, modes and the parser state, and redraws the
        // cursor only if it is meant to be visible.
        wsemul_vt100_ed(edp, 2);
        edp->crow = 0;
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        wsemul_vt100_setdw(edp);
        if (edp->flags & VTFL_CURSORON) edp->emulops->cursor(edp->emulcookie, 1, 0, 0);
        break;
    default:
        break;
    }
}

void wsemul_vt100_output(void* cookie, const unsigned char* data, unsigned int count, int kernel) {
    auto* edp = static_cast<edata*>(cookie);

    // The cursor is taken off at its old place before anything is drawn. The flag is tested again
    // at the end because the data may have switched the cursor on or off, and dw may have changed
    // with the row.
    if (edp->flags & VTFL_CURSORON)
        edp->emulops->cursor(edp->emulcookie, 0, edp->crow, edp->ccol << edp->dw);

    for (const unsigned char* end = data + count; data < end; ++data) {
        const unsigned char c = *data;
        // Masking the high bit catches both control ranges: 0x1b and 0x9b both give 0x1b. The
        // bytes 0x7f and 0xff pass on as ordinary characters.
        if ((c & 0x7f) < 0x20) {
            vt100_output_c0c1(edp, c, kernel);
            continue;
        }
        // Kernel text is drawn even in the middle of another writer's sequence and leaves the
        // state untouched, so that sequence resumes with the next ordinary output.
        if (edp->state == VT100_EMUL_STATE_NORMAL || kernel) {
            vt100_output_normal(edp, c, kernel);
            continue;
        }
        if (edp->state > VT100_EMUL_STATE_DCS_DOLLAR)
            panic("wsemul_vt100_output: invalid state %u", edp->state);
        edp->state = vt100_output[edp->state - 1](edp, c);
    }

    if (edp->flags & VTFL_CURSORON)
        edp->emulops->cursor(edp->emulcookie, 1, edp->crow, edp->ccol << edp->dw);
}
