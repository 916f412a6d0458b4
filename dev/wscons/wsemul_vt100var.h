// The vt100 emulation's per-screen state and the routines its parser,
// control sequences, character tables and keys share.  Runs under the
// caller's serialisation (see wsemulvar.h).
#pragma once

#include <stdint.h>

#include "dev/wscons/wsemulvar.h"

#define VT100_EMUL_NARGS 10  // numeric parameters kept per sequence
#define VT100_EMUL_DCS_LEN 256
#define VT100_CHARTAB_LEN 128

// flags
#define VTFL_LASTCHAR 0x001  // last character printed in the last column: a wrap is due
#define VTFL_INSERTMODE 0x002
#define VTFL_APPLKEYPAD 0x004
#define VTFL_APPLCURSOR 0x008
#define VTFL_DECOM 0x010     // origin mode
#define VTFL_DECAWM 0x020    // auto-wrap
#define VTFL_CURSORON 0x040
#define VTFL_NATCHARSET 0x080
#define VTFL_SAVEDCURS 0x100

// Parser states.
#define VT100_EMUL_STATE_NORMAL 0
#define VT100_EMUL_STATE_ESC 1
#define VT100_EMUL_STATE_CSI 2
#define VT100_EMUL_STATE_SCS94 3
#define VT100_EMUL_STATE_SCS94_PERCENT 4
#define VT100_EMUL_STATE_SCS96 5
#define VT100_EMUL_STATE_SCS96_PERCENT 6
#define VT100_EMUL_STATE_ESC_HASH 7
#define VT100_EMUL_STATE_ESC_SPC 8
#define VT100_EMUL_STATE_STRING 9
#define VT100_EMUL_STATE_STRING_ESC 10
#define VT100_EMUL_STATE_DCS 11
#define VT100_EMUL_STATE_DCS_DOLLAR 12

#define DCSTYPE_TABRESTORE 1

struct wsemul_vt100_emuldata {
    const struct wsdisplay_emulops* emulops;
    void* emulcookie;
    int scrcapabilities;
    unsigned int nrows, ncols;
    unsigned int crow, ccol;
    // Message attributes: default flags, background, foreground, then the
    // same for kernel messages.
    int msgattrs_default_attrs, msgattrs_default_bg, msgattrs_default_fg;
    int msgattrs_kernel_attrs, msgattrs_kernel_bg, msgattrs_kernel_fg;
    long defattr;
    void* cbcookie;
    int flags;
    long curattr, bkgdattr;
    int attrflags, fgcol, bgcol;
    unsigned int scrreg_startrow, scrreg_nrows;
    char* tabs;    // ncols bytes, nonzero at each stop; may be null
    char* dblwid;  // nrows bytes, nonzero on double-width rows; may be null
    int dw;
    int nargs;
    unsigned int args[VT100_EMUL_NARGS];
    char modif1, modif2;
    int dcstype;
    char* dcsarg;  // VT100_EMUL_DCS_LEN bytes; may be null
    int dcspos;
    long kernattr;
    unsigned int state;
    int chartab0, chartab1;
    uint32_t* chartab_G[4];
    uint32_t* isolatin1tab;
    uint32_t* decgraphtab;
    uint32_t* dectechtab;
    uint32_t* nrctab;
    int sschartab;
    int designating;
    // Saved by ESC 7.
    unsigned int savedcursor_row, savedcursor_col;
    long savedattr, savedbkgdattr;
    int savedattrflags, savedfgcol, savedbgcol;
    int savedchartab0, savedchartab1;
    uint32_t* savedchartab_G[4];
};

extern struct wsemul_vt100_emuldata wsemul_vt100_console_emuldata;

// Logical columns of the cursor row, and the distances to the edges.
static inline unsigned int vt100_ncols(const struct wsemul_vt100_emuldata* edp) {
    return edp->ncols >> edp->dw;
}
static inline unsigned int vt100_cols_left(const struct wsemul_vt100_emuldata* edp) {
    return vt100_ncols(edp) - edp->ccol - 1;
}
static inline unsigned int vt100_rows_above(const struct wsemul_vt100_emuldata* edp) {
    return edp->crow - edp->scrreg_startrow;
}
static inline unsigned int vt100_rows_below(const struct wsemul_vt100_emuldata* edp) {
    return edp->scrreg_startrow + edp->scrreg_nrows - edp->crow - 1;
}

// The key strings.
extern const char vt100_fkeys[20][6];
extern const char vt100_pfkeys[4][4];
extern const char vt100_numpad[10][4];

// The fixed Unicode tables.
extern const uint16_t decspcgr2uni[128];
extern const uint16_t dectech2uni[128];
extern const uint16_t nrctable[12][12];
extern const unsigned char nrcovlpos[12];

void wsemul_vt100_reset(struct wsemul_vt100_emuldata* edp);
void wsemul_vt100_scrollup(struct wsemul_vt100_emuldata* edp, int n);
void wsemul_vt100_scrolldown(struct wsemul_vt100_emuldata* edp, int n);
void wsemul_vt100_ed(struct wsemul_vt100_emuldata* edp, int arg);
void wsemul_vt100_el(struct wsemul_vt100_emuldata* edp, int arg);
void wsemul_vt100_handle_csi(struct wsemul_vt100_emuldata* edp, unsigned char c);
void wsemul_vt100_handle_dcs(struct wsemul_vt100_emuldata* edp);
unsigned int wsemul_vt100_output_esc_hash(struct wsemul_vt100_emuldata* edp, unsigned char c);
void vt100_initchartables(struct wsemul_vt100_emuldata* edp);
void vt100_setnrc(struct wsemul_vt100_emuldata* edp, int nrc);
// Recomputes dw for the cursor row.
void wsemul_vt100_setdw(struct wsemul_vt100_emuldata* edp);
