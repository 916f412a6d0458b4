// The console: the device kernel printing writes to and the debugger and
// early boot read from by polling.  A console-capable driver describes
// itself with a `struct consdev`; the one in use is `cn_tab`.
//
// The primitives take no locks.  cngetc raises the level to SPL_HIGH
// itself; cnputc relies on its caller (kprintf_mtx through printf).  The
// polling count is unprotected: it serves the single-threaded debugger
// and boot paths.  Every primitive does nothing without a console
// (cngetc then returns 0).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/cdefs.h"
#include "sys/errno.h"

// Device numbers: major in bits 8-19, minor in bits 0-7 and 20-31.  The
// device switches own these; the same definitions stand here until then.
typedef uint64_t dev_t;
#ifndef NODEV
#define NODEV ((dev_t) ~(dev_t)0)
#endif
static inline uint32_t cn_minor(dev_t d) {
    return static_cast<uint32_t>((d & 0xff) | ((d >> 12) & 0xfff00));
}


struct tty;

// Driver priorities (cn_pri).  A remote (serial) console is never
// displaced by an output redirection.
#define CN_DEAD 0
#define CN_NULL 1
#define CN_NORMAL 2
#define CN_INTERNAL 3
#define CN_REMOTE 4

struct consdev {
    void (*cn_probe)(struct consdev*);  // probe the hardware, fill the record
    void (*cn_init)(struct consdev*);   // make the device the console
    int (*cn_getc)(dev_t);              // a character, or < 0 when none (never waits)
    void (*cn_putc)(dev_t, int);        // waits for room
    void (*cn_pollc)(dev_t, int);       // 1: enter polling mode, 0: leave it
    void (*cn_bell)(dev_t, u_int, u_int, u_int);  // may be null
    void (*cn_halt)(dev_t);             // may be null
    void (*cn_flush)(dev_t);            // may be null
    dev_t cn_dev;                       // NODEV: no device
    int cn_pri;                         // CN_*
};

extern struct consdev* cn_tab;
// The terminal console output is redirected to, or null.
extern struct tty* constty;

int cngetc(void);
void cnputc(int c);
void cnpollc(int on);
void cnbell(u_int pitch, u_int period, u_int volume);
void cnflush(void);
void cnhalt(void);
// Reads a line into cp (at most size - 1 characters and a NUL) with echo,
// in polling mode; returns its length.  '#', backspace and DEL erase a
// character, '@' and ^U the line.
int cngetsn(char* cp, int size);
void nullcnpollc(dev_t dev, int on);

// --- The magic key sequence that drops into the debugger.
//
// cn_magic holds the installed sequence as a state table: entry = key
// (9 bits: 0-255 a character, CNC_BREAK a BREAK condition) | next state
// << 9 (CNS_TERM: the sequence is complete; 0 in the entry after the last
// key ends the table).
#define CNS_LEN 128
#define CNC_BREAK 0x100
#define CNS_TERM 0x7f
#define CNS_MAGIC_KEY(e) ((e) & 0x1ff)
#define CNS_MAGIC_NEXT(e) (((e) >> 9) & 0x7f)
// The escape byte of the textual form and its codes.
#define CNS_ESC 0x27
#define CNS_ESC_BREAK 0x01
#define CNS_ESC_NUL 0x02

extern uint16_t cn_magic[CNS_LEN];

// One matcher per console-capable driver instance.
struct cnm_state {
    int cnm_state;        // index into cnm_magic
    uint16_t* cnm_magic;  // the table
};

void cn_init_magic(struct cnm_state* cnm);
void cn_destroy_magic(struct cnm_state* cnm);
// Installs the sequence in its textual form: each byte a key, except that
// 0x27 takes the next byte as a code (0x01 BREAK, 0x02 a NUL key, any
// other byte stands for itself).  At most 127 keys.  0, or EINVAL with
// the installed table unchanged (too long; an escape with no code byte).
[[nodiscard]] int cn_set_magic(const char* magic);
// The installed sequence in the textual form, NUL-terminated, in buf of
// len bytes; 0, or EINVAL when it does not fit or the table is broken.
[[nodiscard]] int cn_get_magic(char* buf, size_t len);

// Feeds one received key (CNC_BREAK for a BREAK) of device dev to the
// matcher.  Only the console's own device counts.  Returns true when the
// key completed the sequence: the debugger has then been entered (when it
// takes console entries) and the matcher starts over.
bool cn_check_magic(dev_t dev, int key, struct cnm_state* cnm);

// Enters the debugger from the console's magic sequence; called only
// while db_fromconsole is non-zero.  Provided by the debugger.
void cn_magic_enter(void);
// Non-zero when the console's magic sequence may enter the debugger.
extern "C" int db_fromconsole;
// Non-zero while the debugger runs: no console magic is fed then.
extern "C" int db_active;

// The device /dev/console unit *devp stands for: the redirection target,
// the console's device, or none.  Returns false (refused) with *error set:
// ENXIO without a console; 0 for a read of a redirected unit 0 (which
// then returns no bytes).  On success *devp is the chosen device.
bool cn_redirect(dev_t* devp, int is_read, int* error);

// The device number of a terminal (its device field).
dev_t cn_tty_dev(struct tty* tp);

// Runs the critical poll hooks (the hook lists provide them): between
// polled console characters, so that time-critical polling continues.
void docritpollhooks(void);

// --- /dev/console units 0 and 1: the opened underlying device of each.
struct vnode;
struct lwp;
extern struct vnode* cn_devvp[2];
// Open the console's device through a vnode of its own (0 without a
// console; ENODEV for a unit other than 0 and 1).  cnclose closes it and
// releases that vnode.
int cnopen(dev_t dev, int flag, int mode, struct lwp* l);
int cnclose(dev_t dev, int flag, int mode, struct lwp* l);
// The other entry points pass to the device cn_redirect chooses; its
// refusal is their answer (poll: POLLHUP).  cnioctl's TIOCCONS while
// output is redirected ends the redirection instead, when the caller may
// (the virtual-console authorisation on constty).
struct uio;
struct knote;
int cnread(dev_t dev, struct uio* uio, int flag);
int cnwrite(dev_t dev, struct uio* uio, int flag);
int cnioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int cnpoll(dev_t dev, int events, struct lwp* l);
int cnkqfilter(dev_t dev, struct knote* kn);
struct cdevsw;
extern "C" const struct cdevsw cons_cdevsw;
