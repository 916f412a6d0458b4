// Terminal emulations: the operations through which the display layer
// hands a screen's output bytes and keyboard keysyms to an emulation, and
// the registry it picks them from by name.
//
// Emulation output runs under tty_lock from a screen's start routine, or
// from console output (kprintf_mtx held); an emulation's state has no
// lock of its own.  The registry is used in thread context at screen
// creation and deletion and has no lock either.
#pragma once

#include <stddef.h>

#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsksymdef.h"  // keysym_t

// The reset operation's op.
#define WSEMUL_RESET 0        // full reset of the terminal state
#define WSEMUL_SYNCFONT 1     // the screen's font changed: reload character mappings
#define WSEMUL_CLEARSCREEN 2  // clear the screen and home the cursor

struct wsemul_ops {
    const char* name;
    // Static console state for a screen that becomes the console before
    // autoconfiguration; allocates nothing.
    void* (*cnattach)(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr);
    // console != 0: completes the console state and returns it; else a new
    // state.  cbcookie is the screen, passed back for answers and the bell.
    void* (*attach)(int console, const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                    void* cbcookie, long defattr);
    // kernel != 0 marks console messages.
    void (*output)(void* cookie, const unsigned char* data, unsigned int count, int kernel);
    // The bytes key ks sends, stored through out; 0 for none.
    int (*translate)(void* cookie, keysym_t ks, const char** out);
    // The cursor position out; frees the state (never the console's).
    void (*detach)(void* cookie, unsigned int* crowp, unsigned int* ccolp);
    // op: WSEMUL_*; other values are ignored.
    void (*reset)(void* cookie, int op);
    // Empty in every emulation and never called.
    void (*spare1)(void);
    void (*spare2)(void);
};

// The built-in emulations in order, then null; the first is the default.
extern const struct wsemul_ops* const wsemul_conf[];

extern const struct wsemul_ops wsemul_vt100_ops;
extern const struct wsemul_ops wsemul_dumb_ops;

// An emulation added at run time.
struct wsemulentry {
    const struct wsemul_ops* ops;
    int usecnt;
    struct {
        struct wsemulentry* le_next;
        struct wsemulentry** le_prev;
    } next;
};

// The run-time list, newest first.
extern struct wsemulentry* wsemuls;

// Null name: the default.  Otherwise the run-time list first (a hit counts
// a use), then wsemul_conf, by exact name; null when none matches.
const struct wsemul_ops* wsemul_pick(const char* name);
// Drops a use of a run-time emulation; no effect for built-in ones.
void wsemul_drop(const struct wsemul_ops* ops);
// Adds ops at the head of the run-time list (waiting allowed); 0.
int wsemul_add(const struct wsemul_ops* ops);
// 0, EBUSY while in use, ENOENT when not in the run-time list.
int wsemul_remove(const struct wsemul_ops* ops);

// The dumb emulation.
struct wsemul_dumb_emuldata {
    const struct wsdisplay_emulops* emulops;
    void* emulcookie;
    void* cbcookie;
    unsigned int nrows, ncols;
    unsigned int crow, ccol;
    long defattr;
};
extern struct wsemul_dumb_emuldata wsemul_dumb_console_emuldata;

void* wsemul_dumb_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr);
void* wsemul_dumb_attach(int console, const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                         void* cbcookie, long defattr);
void wsemul_dumb_output(void* cookie, const unsigned char* data, unsigned int count, int kernel);
int wsemul_dumb_translate(void* cookie, keysym_t ks, const char** out);
void wsemul_dumb_detach(void* cookie, unsigned int* crowp, unsigned int* ccolp);
void wsemul_dumb_resetop(void* cookie, int op);

// The vt100 emulation's slots (its state: wsemul_vt100var.h).
void* wsemul_vt100_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr);
void* wsemul_vt100_attach(int console, const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                          void* cbcookie, long defattr);
void wsemul_vt100_output(void* cookie, const unsigned char* data, unsigned int count, int kernel);
int wsemul_vt100_translate(void* cookie, keysym_t ks, const char** out);
void wsemul_vt100_detach(void* cookie, unsigned int* crowp, unsigned int* ccolp);
void wsemul_vt100_resetop(void* cookie, int op);
