// Terminals: character queues, the per-line terminal record, the
// line-discipline switch and the terminal routines drivers call.
// tty_lock (a spin mutex at the terminal level, 5) guards every field of
// every terminal, the queues, ttylist and the pending-signal queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/select.h"
#include "sys/signal.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

struct uio;
struct lwp;
struct proc;
struct pgrp;
struct session;
struct knote;
struct linedisc;

// ---- Character queues.

#define CHAR_QUOTED 0x100  // the position's quote bit, as carried in an int

struct clist {
    uint8_t* cl_head;   // oldest character; null when empty
    uint8_t* cl_tail;   // where the next one goes; null when empty
    uint8_t* cl_start;  // the buffer; null until clalloc
    uint8_t* cl_end;    // cl_start + cl_size
    uint8_t* cl_quote;  // quote bitmap, bit k for position k; null: no quoting
    int cl_count;
    int cl_size;
};

// C++ linkage: the names must not meet the host C library's in host tests.
int clalloc(struct clist* q, int size, int quote);
void clfree(struct clist* q);
int getc(struct clist* q);
int putc(int c, struct clist* q);
int unputc(struct clist* q);
int q_to_b(struct clist* q, uint8_t* buf, int n);
int b_to_q(const uint8_t* buf, int n, struct clist* q);
int ndqb(struct clist* q, int flag);
void ndflush(struct clist* q, int n);
uint8_t* firstc(struct clist* q, int* c);
uint8_t* nextc(struct clist* q, uint8_t* cp, int* c);
void catq(struct clist* from, struct clist* to);

// putc for a caller that holds tty_lock, and so is at the terminal level
// already: the same store without the level change.  0, or -1 when full.
inline int putc_locked(int c, struct clist* q) {
    // A queue with quote bits, or one never allocated, takes the full path.
    if (__builtin_expect(q->cl_quote != nullptr || q->cl_start == nullptr, 0)) return putc(c, q);
    if (q->cl_count == q->cl_size) return -1;
    if (q->cl_count == 0) q->cl_head = q->cl_tail = q->cl_start;
    *q->cl_tail = static_cast<uint8_t>(c);
    q->cl_count++;
    if (++q->cl_tail == q->cl_end) q->cl_tail = q->cl_start;
    return 0;
}

// Writing in place at the tail of a queue without quote bits, for a caller
// that holds tty_lock (a line discipline framing its output): the free
// bytes that follow the tail without wrapping (their count in *n, 0 when
// the queue is full), then clist_commit of the k of them filled.
inline uint8_t* clist_tail_span(struct clist* q, int* n) {
    if (q->cl_count == q->cl_size || q->cl_start == nullptr) {
        *n = 0;
        return nullptr;
    }
    if (q->cl_count == 0) q->cl_head = q->cl_tail = q->cl_start;
    uint8_t* const t = q->cl_tail;
    const int run = static_cast<int>((t < q->cl_head ? q->cl_head : q->cl_end) - t);
    const int room = q->cl_size - q->cl_count;
    *n = run < room ? run : room;
    return t;
}
inline void clist_commit(struct clist* q, int k) {
    q->cl_tail += k;
    if (q->cl_tail == q->cl_end) q->cl_tail = q->cl_start;
    q->cl_count += k;
}

// ---- The terminal record.

#define TTY_NSIGKINDS 3  // pending_sigs: 0 foreground, 1 foreground with ctty check, 2 session leader

struct tty {
    struct {
        struct tty* le_next;
        struct tty** le_prev;
    } all_link;                   // on ttylist
    struct clist raw_queue;
    int raw_count;
    kcondvar_t raw_cv;            // "ttyraw"
    kcondvar_t raw_cv_flow;       // "ttyrawf"
    struct clist can_queue;
    int can_count;
    kcondvar_t can_cv;            // "ttycan"
    kcondvar_t can_cv_flow;       // "ttycanf"
    struct clist out_queue;
    int out_count;
    kcondvar_t out_cv;            // "ttyout"
    kcondvar_t out_cv_flow;       // "ttyoutf"
    callout_t restart_timer;      // ttrstrt
    struct linedisc* disc;        // one reference held
    dev_t device;                 // NODEV until the discipline is opened
    uint32_t state;
    int open_waiters;
    int drv_flags;
    int queue_size;
    struct pgrp* fg_group;
    struct session* session;      // one reference held
    struct selinfo read_sel;
    struct selinfo write_sel;
    struct termios termios;
    uint8_t window[8];            // struct winsize, compared as bytes
    void (*start_output)(struct tty*);
    int (*set_params)(struct tty*, struct termios*);
    int (*hw_inflow)(struct tty*, int);
    void* drv_private;
    void* disc_private;           // the discipline's unit (PPP, SLIP), or null
    int16_t column;
    int16_t echo_count;
    int16_t echo_col;
    int hi_water;
    int lo_water;
    int16_t generation;
    sigset_t pending_sigs[TTY_NSIGKINDS];
    int pending_count;
    struct {
        struct tty* tqe_next;
        struct tty** tqe_prev;
    } sig_link;                   // on tty_sigqueue while pending_count > 0
};

// state
#define TTY_INFOREQ 0x0001
#define TTY_ASYNC 0x0002
#define TTY_BUSY 0x0004
#define TTY_CARRIER 0x0008
#define TTY_DIALOUT 0x0010
#define TTY_OPEN 0x0040
#define TTY_INBLOCK 0x0080
#define TTY_TIMEOUT 0x0100
#define TTY_STOPPED 0x0200
#define TTY_EXCL 0x0400
#define TTY_TABCOUNT 0x1000
#define TTY_ERASING 0x2000
#define TTY_LITNEXT 0x4000
#define TTY_RETYPING 0x8000
#define TTY_LOCAL_STATE 0xf800

#define TTY_RESTART (-3)  // a terminal sleep found the terminal closed meanwhile
#define TTY_PASSTHROUGH (-4)

// The knote hint that says tty_lock is already held.
#define NOTE_SUBMIT_LOCKED 0x01000000

#define TTY_DEFAULT_QSIZE 1024
#define TTY_STATUS_BUFSIZE 200
#define TTY_WRITE_CHUNK 100

// A character received with its error bits (bits 24, 25).
#define TTY_FE 0x01000000
#define TTY_PE 0x02000000
#define TTY_ERRORMASK 0xff000000

// char_type classes (bits 0-5) and the alphanumeric bit.
#define CCLASS_ORDINARY 0
#define CCLASS_CONTROL 1
#define CCLASS_BACKSPACE 2
#define CCLASS_NEWLINE 3
#define CCLASS_TAB 4
#define CCLASS_VTAB 5
#define CCLASS_RETURN 6
#define CCLASSMASK 0x3f
#define CCLASS_ALPHA 0x40

// Terminal signals queued from interrupt level.
#define TTYSIG_PG1 0     // every member of the foreground group
#define TTYSIG_PG2 1     // the foreground group, controlling-terminal condition
#define TTYSIG_LEADER 2  // the session leader

// Whether the line is connected: carrier, or a local or DCD-flow line.
inline bool tty_connected(const struct tty* tp) {
    return (tp->state & TTY_CARRIER) != 0 || (tp->termios.c_cflag & (CLOCAL | CFLOWDCD)) != 0;
}
// A character matches a control character only when it equals it, is not
// the disabled value and is not quoted.
inline bool tty_cc_match(int c, cc_t cc) { return c == cc && cc != _POSIX_VDISABLE; }

// ---- Line disciplines.

struct linedisc {
    const char* ld_name;
    struct {
        struct linedisc* le_next;
        struct linedisc** le_prev;
    } ld_link;
    int ld_refs;
    int ld_number;
    int (*ld_open)(dev_t, struct tty*);
    int (*ld_close)(struct tty*, int);
    int (*ld_read)(struct tty*, struct uio*, int);
    int (*ld_write)(struct tty*, struct uio*, int);
    int (*ld_ioctl)(struct tty*, unsigned long, void*, int, struct lwp*);
    int (*ld_input)(int, struct tty*);
    int (*ld_start)(struct tty*);
    int (*ld_modem)(struct tty*, int);
    int (*ld_poll)(struct tty*, int, struct lwp*);
};

// The discipline's slots, as drivers call them.
#define ttyldisc_open(tp, dev) ((*(tp)->disc->ld_open)((dev), (tp)))
#define ttyldisc_close(tp, flag) ((*(tp)->disc->ld_close)((tp), (flag)))
#define ttyldisc_read(tp, uio, flag) ((*(tp)->disc->ld_read)((tp), (uio), (flag)))
#define ttyldisc_write(tp, uio, flag) ((*(tp)->disc->ld_write)((tp), (uio), (flag)))
#define ttyldisc_ioctl(tp, cmd, data, flag, l) ((*(tp)->disc->ld_ioctl)((tp), (cmd), (data), (flag), (l)))
#define ttyldisc_rint(c, tp) ((*(tp)->disc->ld_input)((c), (tp)))
#define ttyldisc_start(tp) ((*(tp)->disc->ld_start)(tp))
#define ttyldisc_modem(tp, on) ((*(tp)->disc->ld_modem)((tp), (on)))
#define ttyldisc_poll(tp, events, l) ((*(tp)->disc->ld_poll)((tp), (events), (l)))

extern "C" {

// ---- Globals.
extern kmutex_t tty_lock;
extern struct ttylist_head {
    struct tty* lh_first;
} ttylist;
extern int tty_count;
extern int tty_qsize;
extern uint64_t tk_nin, tk_nout, tk_cancc, tk_rawcc;
extern const uint8_t char_type[256];
extern const cc_t ttydefchars[NCCS];
extern struct linedisc termios_disc;
extern struct linedisc ntty_disc;
// constty: sys/cons.h.

// ---- State, lifecycle and signals.
struct tty* tty_alloc(void);
void tty_free(struct tty* tp);
void tty_attach(struct tty* tp);
void tty_detach(struct tty* tp);
void tty_init(void);
void ttychars(struct tty* tp);
int tty_getctrlchar(struct tty* tp, unsigned which);
void tty_setctrlchar(struct tty* tp, unsigned which, int val);
[[nodiscard]] int ttyopen(struct tty* tp, int dialout, int nonblock);
int ttylopen(dev_t device, struct tty* tp);
int ttyclose(struct tty* tp);
int ttylclose(struct tty* tp, int flag);
int ttywflush(struct tty* tp);
void ttyflush(struct tty* tp, int rw);
void ttwakeup(struct tty* tp);
int ttymodem(struct tty* tp, int on);
int nullmodem(struct tty* tp, int on);
void ttysig(struct tty* tp, int kind, int sig);
int ttysleep(struct tty* tp, kcondvar_t* cv, bool catch_sig, int timo);
int ttypause(struct tty* tp, int timo);
int tty_set_qsize(struct tty* tp, int newsize);
int tty_get_qsize(int* qsize, int newsize);
void ttsetwater(struct tty* tp);
struct speedtab {
    int sp_speed;
    int sp_code;
};
int ttspeedtab(int speed, const struct speedtab* table);
// The deferred-signal soft interrupt.
void ttysigintr(void* arg);
// Accessors other subsystems use (tty_lock held).
struct session* tty_getsession(struct tty* tp);
struct pgrp* tty_getpgrp(struct tty* tp);
void tty_clearsession(struct tty* tp);
struct pgrp* tty_pgrp(struct tty* tp);
struct session* tty_session(struct tty* tp);

// ---- Input.
int ttyinput(int c, struct tty* tp);
int ttyinput_wlock(int c, struct tty* tp);
// n characters without error bits, as n calls of ttyinput: a raw line
// files them at once.
int ttyinput_buf(const uint8_t* cp, int n, struct tty* tp);
int ttread(struct tty* tp, struct uio* uio, int flag);
int ttnread(struct tty* tp);
void ttypend(struct tty* tp);
void ttyecho(int c, struct tty* tp);
void ttyrub(int c, struct tty* tp);
void ttyrubo(struct tty* tp, int cnt);
void ttyretype(struct tty* tp);

// ---- Output.
int ttyoutput(int c, struct tty* tp);
int ttwrite(struct tty* tp, struct uio* uio, int flag);
int ttstart(struct tty* tp);
void ttrstrt(void* tp);
int ttypull(struct tty* tp);
int ttywait(struct tty* tp);
int ttycheckoutq_wlock(struct tty* tp, int wait);
int ttycheckoutq(struct tty* tp, int wait);
int tputchar(int c, int flags, struct tty* tp);
void ttyprintf_nolock(struct tty* tp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tty_try_xonxoff(struct tty* tp, unsigned char c);
#define TPUTCHAR_LOCKED 0x1000  // tputchar's flag: tty_lock is held

// ---- Control, job control, status line, readiness.
int ttioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
void ttygetinfo(struct tty* tp, int fromsig, char* buf, size_t bufsz);
void ttyputinfo(struct tty* tp, char* buf);
int ttpoll(struct tty* tp, int events, struct lwp* l);
int ttykqfilter(dev_t dev, struct knote* kn);
extern int (*ttcompatvec)(struct tty*, unsigned long, void*, int, struct lwp*);
extern krwlock_t ttcompat_lock;
// Old-interface conversions; -4 when not one of them.
int compat_60_ttioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
// Whether the calling process is a background member of tp's session
// (proc_lock held).
bool isbackground(struct proc* p, struct tty* tp);

// ---- The discipline registry.
int ttyldisc_attach(struct linedisc* disc);
int ttyldisc_detach(struct linedisc* disc);
struct linedisc* ttyldisc_lookup(const char* name);
struct linedisc* ttyldisc_lookup_bynum(int num);
struct linedisc* ttyldisc_lookup_locked(const char* name);
void ttyldisc_release(struct linedisc* disc);
struct linedisc* ttyldisc_default(void);
void ttyldisc_init(void);
int ttynullioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l);
int ttyerrpoll(struct tty* tp, int events, struct lwp* l);

// ---- Pseudo-terminals.
int pty_check(int minor);
bool pty_isfree(int minor, int lock);
int pty_maxptys(int n, bool set);
void ptmattach(int count);

}  // extern "C"

// ---- Pseudo-terminal records and the multiplexer's naming handler.

struct mount;
struct vnode;
struct vattr;

// One pair, made on the first open of either side and never freed
// (tty_lock guards the mode bits and the pending bytes).
struct pt_softc {
    struct tty* pty_term;
    uint32_t pty_mode;
    struct selinfo pty_rsel;  // master readers
    struct selinfo pty_wsel;  // master writers
    uint8_t pty_pktbyte;      // pending packet-mode control byte
    uint8_t pty_ctlbyte;      // pending user-control byte
};

// pty_mode
#define PTY_PACKET 0x08
#define PTY_STOPPED 0x10
#define PTY_REMOTE 0x20
#define PTY_NOSTOP 0x40
#define PTY_USERCTL 0x80

// The table's limit at start; the built-in names end at minor 991.
#define PTY_MAXPTYS_DEFAULT 992
#define PTY_NAME_LEN 11  // "/dev/XtyXX" and its NUL

// How the multiplexer finds and names the nodes of a pair ('p' master,
// 't' slave).
struct ptm_pty {
    int (*allocvp)(struct mount* mp, struct lwp* l, struct vnode** vpp, dev_t dev, char ms);
    int (*makename)(struct mount* mp, struct lwp* l, char* buf, size_t bufsiz, dev_t dev, char ms);
    void (*getvattr)(struct mount* mp, struct lwp* l, struct vattr* vap);
    int (*getmp)(struct lwp* l, struct mount** mpp);
};

extern "C" {
extern struct pt_softc** pt_softc;  // pt_softc_mutex
extern int npty;                     // pt_softc_mutex
extern int maxptys;                  // pt_softc_mutex
extern kmutex_t pt_softc_mutex;
extern int pts_major, ptc_major;
extern struct ptm_pty ptm_qelpty;
extern struct ptm_pty* ptm;  // the naming handler in use, or null

struct tty* ptytty(dev_t dev);
void ptsstart(struct tty* tp);
void ptsstop(struct tty* tp, int flush);
void ptcwakeup(struct tty* tp, int which);
int ptyioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);

dev_t pty_makedev(char ms, int minor);
int pty_getmp(struct lwp* l, struct mount** mpp);
int pty_alloc_master(struct lwp* l, int* fd, dev_t* dev, struct mount* mp);
int pty_grant_slave(struct lwp* l, dev_t dev, struct mount* mp);
int pty_vn_open(struct vnode* vp, struct lwp* l);
int pty_fill_ptmget(struct lwp* l, dev_t dev, int cfd, int sfd, struct ptmget* ptmg, struct mount* mp);
struct ptm_pty* pty_sethandler(struct ptm_pty* sc);
// Whether the built-in handler names the nodes (so minors above 991 have
// no name).
bool pty_builtin_names(void);
// Old-interface multiplexer requests; -4 when not one of them.
int compat_60_ptmioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
}  // extern "C"

// The terminals the kernel printf writes to (kern/tty_cons.cpp).  The
// controlling terminal of the current process, or null; proc_lock held.
struct tty* prf_curproc_tty(void);
// When p has a controlling terminal whose session still has its terminal
// vnode, a hold on that session; else null.  Takes proc_lock unless the
// caller holds it.
struct session* prf_session_hold(struct proc* p);
// Releases a hold from prf_session_hold.
void prf_session_release(struct session* s);
// The session's terminal if it still has one and its output queue has
// room (ttycheckoutq (tp, 0)); else null.
struct tty* prf_session_tty(struct session* s);

// Pseudo-device attach routines have C++ linkage: the configuration's
// start-up table names them so.
extern "C" void clockctlattach(int count);
extern "C" void ptyattach(int count);
