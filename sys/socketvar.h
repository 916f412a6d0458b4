// The kernel's socket: the socket record and its two buffers, the option
// record, and the socket layer's routines (creation, connection, the send
// and receive engines, buffers and their accounting, the listen queues,
// readiness, options and locking).
//
// Locking: so_lock points at the mutex object that guards the socket and
// both of its buffers (softnet_lock unless the protocol gives its own; the
// sockets made by a listener share the listener's).  The pointer may be
// changed while the socket is in use (solockreset), so every locker checks
// it again after acquiring, and so does every waiter after waking.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/select.h"
#include "sys/socket.h"

struct file;
struct knote;
struct kauth_cred;
struct lwp;
struct mbuf;
struct protosw;
struct domain;
struct socket;
struct uidinfo;
struct uio;
struct sockopt;
struct fileops;

// ---- Socket buffers.

struct sockbuffer {
    struct selinfo sb_sel;       // pollers and attached knotes
    void* sb_mowner;             // not maintained
    struct socket* sb_so;        // back pointer
    kcondvar_t sb_cv;            // "netio": waiters for data or space
    // Everything from here on is cleared when the receive side is flushed.
    u_long sb_cc;                // data bytes (address and control included)
    u_long sb_hiwat;             // byte limit
    u_long sb_mbcnt;             // memory: 256 per mbuf plus external sizes
    u_long sb_mbmax;             // memory limit
    long sb_lowat;
    struct mbuf* sb_mb;          // first record's first mbuf
    struct mbuf* sb_mbtail;      // last mbuf of the last record
    struct mbuf* sb_lastrecord;  // first mbuf of the last record
    int sb_flags;                // SB_*
    int sb_timeo;                // ticks; 0 waits forever
    u_long sb_overflowed;        // records dropped for lack of room
};

#define SB_LOCK 0x0001      // a send or receive owns the buffer
#define SB_NOTIFY 0x0004    // someone waits or polls
#define SB_ASYNC 0x0010     // SIGIO to the owner on wake-up
#define SB_UPCALL 0x0020    // the socket's upcall on wake-up
#define SB_NOINTR 0x0040    // waits ignore signals
#define SB_KNOTE 0x0100     // knotes attached
#define SB_AUTOSIZE 0x0800  // the size may grow by itself
// A wake-up has someone to reach.
#define SB_WAKEUPMASK (SB_NOTIFY | SB_ASYNC | SB_UPCALL | SB_KNOTE)

// ---- Accept filters.

// A filter, owned by the module that registers it.  The callback is the
// upcall of each connection it holds back; it runs from the receive
// buffer's wake-up with the socket lock held, must not sleep, and hands
// the connection on by clearing the upcall and calling soisconnected.
// create (optional) makes the per-listener argument from the option's
// argument string, with the listener locked, so it must not sleep either.
// accf_refcnt counts the listeners using the filter (changed atomically).
struct accept_filter {
    char accf_name[16];
    void (*accf_callback)(struct socket* so, void* arg, int events, int waitflag);
    void* (*accf_create)(struct socket* so, char* arg);
    void (*accf_destroy)(struct socket* so);
    struct {
        struct accept_filter* le_next;
        struct accept_filter** le_prev;
    } accf_next;
    u_int accf_refcnt;
};

// A listener's filter: the filter, create's argument, the saved name.
struct so_accf {
    struct accept_filter* so_accept_filter;
    void* so_accept_filter_arg;
    char* so_accept_filter_str;
};

// ---- The socket.

// A listen queue.
struct soqhead {
    struct socket* tqh_first;
    struct socket** tqh_last;
};

typedef void (*so_upcall_t)(struct socket* so, void* arg, int events, int waitflag);

struct socket {
    kmutex_t* volatile so_lock;  // the guarding mutex object (Locking above)
    kcondvar_t so_cv;            // "socket": connection, close, linger, a busy buffer
    short so_type;               // SOCK_*
    short so_options;            // SO_* bits
    u_short so_linger;           // seconds
    short so_state;              // SS_*
    void* so_pcb;                // the protocol's record; NULL once detached
    const struct protosw* so_proto;
    // A connection on a listener's queue: the listener and the queue.
    struct socket* so_head;
    struct soqhead* so_onq;
    struct soqhead so_q0, so_q;  // listener: incomplete and complete connections
    struct {
        struct socket* tqe_next;
        struct socket** tqe_prev;
    } so_qe;                     // this socket's entry on its head's queue
    short so_q0len;
    short so_qlen;
    short so_qlimit;
    short so_timeo;              // connection time-out, copied to accepted sockets
    u_short so_error;            // pending asynchronous error
    u_short so_aborting;         // soabort calls in progress
    int32_t so_pgid;               // SIGIO/SIGURG: process (> 0) or group (< 0)
    u_long so_oobmark;           // receive bytes before the out-of-band mark
    struct sockbuffer so_snd GUARDED_BY(*so_lock);
    struct sockbuffer so_rcv GUARDED_BY(*so_lock);
    so_upcall_t so_upcall;
    void* so_upcallarg;
    int (*so_send)(struct socket* so, struct mbuf* addr, struct uio* uio, struct mbuf* top,
                   struct mbuf* control, int flags, struct lwp* l);
    int (*so_receive)(struct socket* so, struct mbuf** paddr, struct uio* uio, struct mbuf** mp0,
                      struct mbuf** controlp, int* flagsp);
    struct uidinfo* so_uidinfo;  // the creator's effective user, charged for buffers
    int32_t so_cpid;               // the creator's process
    struct so_accf* so_accf;     // NULL without a filter
    struct kauth_cred* so_cred;  // the creator's credentials
};

// State bits.
#define SS_NOFDREF 0x0001          // no descriptor refers to the socket
#define SS_ISCONNECTED 0x0002
#define SS_ISCONNECTING 0x0004
#define SS_ISDISCONNECTING 0x0008
#define SS_CANTSENDMORE 0x0010
#define SS_CANTRCVMORE 0x0020
#define SS_RCVATMARK 0x0040        // receive position at the out-of-band mark
#define SS_ISABORTING 0x0080       // a connect waiting for completion ends with EPIPE
#define SS_RESTARTSYS 0x0100       // blocked calls return ERESTART (sorestart)
#define SS_MORETOCOME 0x0400       // around a protocol send of a split send
#define SS_ISDISCONNECTED 0x0800
#define SS_ISAPIPE 0x1000          // unused
#define SS_NBIO 0x2000             // non-blocking I/O

// Which of its head's queues a connection is on (soqinsque, soqremque).
#define SOQ_INCOMPLETE 0
#define SOQ_COMPLETE 1

// ---- The option record.

struct sockopt {
    int sopt_level;
    int sopt_name;
    size_t sopt_size;   // bytes of the value
    void* sopt_data;    // sopt_buf, or kmem
    uint8_t sopt_buf[4];
};

extern "C" {

// ---- Globals.

extern kmutex_t* softnet_lock;
extern int somaxconn;          // largest listen queue limit
extern u_long sb_max;          // largest buffer
extern u_long sb_max_adj;      // the data share of sb_max
extern int somaxkva;           // kernel address space for loaned pages
extern int sock_loan_thresh;   // smallest send piece lent; negative: never

// ---- Start-up.

void soinit(void);   // sysctl leaves, locks, the pool, sb_max, the listener
void soinit1(void);  // the "sopendfree" thread
void soinit2(void);  // the "socket" pool cache

// ---- Creation and connection (0 or an error unless stated).

int socreate(int dom, struct socket** aso, int type, int proto, struct lwp* l, struct socket* lockso);
int fsocreate(int domain, struct socket** sop, int type, int proto, int* fdout);
int sobind(struct socket* so, struct mbuf* nam, struct lwp* l);
int solisten(struct socket* so, int backlog, struct lwp* l);
int soaccept(struct socket* so, struct mbuf* nam);  // lock held
int soconnect(struct socket* so, struct mbuf* nam, struct lwp* l) REQUIRES(*so->so_lock);
int soconnect2(struct socket* so1, struct socket* so2);       // both locked
int sodisconnect(struct socket* so) REQUIRES(*so->so_lock);
int soshutdown(struct socket* so, int how) REQUIRES(*so->so_lock);
int soabort(struct socket* so) RELEASE(*so->so_lock);  // always released
int soclose(struct socket* so);
void sofree(struct socket* so) RELEASE(*so->so_lock);  // always released
void sorflush(struct socket* so) REQUIRES(*so->so_lock);  // dropped around the dispose
void sorestart(struct socket* so);  // takes the lock

// ---- Data transfer.

int sosend(struct socket* so, struct mbuf* addr, struct uio* uio, struct mbuf* top, struct mbuf* control,
           int flags, struct lwp* l);
int soreceive(struct socket* so, struct mbuf** paddr, struct uio* uio, struct mbuf** mp0, struct mbuf** controlp,
              int* flagsp);

// ---- Readiness.

int sopoll(struct socket* so, int events);
int soo_kqfilter(struct file* fp, struct knote* kn);
void sohasoutofband(struct socket* so);
struct mbuf* getsombuf(struct socket* so, int type);
int sofamily(const struct socket* so);
// Readable: the receive buffer at its low-water mark, closed for
// receiving, a complete connection queued, or an error pending.
bool soreadable(const struct socket* so) REQUIRES(*so->so_lock);
// Writable: room at the low-water mark and connected (or no connection
// needed), closed for sending, or an error pending.
bool sowritable(const struct socket* so) REQUIRES(*so->so_lock);

// ---- Locking.

// The socket's lock, whatever mutex so_lock names when it is taken.
void solock(struct socket* so) ACQUIRE(*so->so_lock);
void sounlock(struct socket* so) RELEASE(*so->so_lock);
bool solocked(const struct socket* so);
bool solocked2(const struct socket* so1, const struct socket* so2);
void solockretry(struct socket* so, kmutex_t* lock);
// Returns with the lock held: the creator's, or softnet_lock taken here
// when the creator gave the socket none.
void sosetlock(struct socket* so) ASSERT_CAPABILITY(*so->so_lock);
void solockreset(struct socket* so, kmutex_t* lock);
int sowait(struct socket* so, bool catch_p, int timo) REQUIRES(*so->so_lock);

// ---- Accept filters (net/uipc_accf.cpp).  The registry is set up on
// ---- first use.

void accept_filter_init(void);
[[nodiscard]] int accept_filt_add(struct accept_filter* filt);  // EEXIST: the name is taken
[[nodiscard]] int accept_filt_del(struct accept_filter* filt);  // EBUSY: listeners use it
// The filter of that name with a reference taken, loading its module
// "accf_" + name when it is not registered; NULL when there is none.
// May sleep.
struct accept_filter* accept_filt_get(const char* name);
// Sets (or, with no value, removes) the listener's filter.  Called
// unlocked (it may sleep); returns with the socket locked.
int accept_filt_setopt(struct socket* so, const struct sockopt* sopt) ACQUIRE(*so->so_lock);
// The listener's filter as a 256-byte value.
int accept_filt_getopt(struct socket* so, struct sockopt* sopt) REQUIRES(*so->so_lock);
// Removes the listener's filter and hands on every connection it holds.
// Lock held; EINVAL when the socket is not listening.
int accept_filt_clear(struct socket* so) REQUIRES(*so->so_lock);

// ---- Options.

int sosetopt(struct socket* so, struct sockopt* sopt);
int sogetopt(struct socket* so, struct sockopt* sopt);
int so_setsockopt(struct lwp* l, struct socket* so, int level, int name, const void* val, size_t valsize);
void sockopt_init(struct sockopt* sopt, int level, int name, size_t size);
void sockopt_destroy(struct sockopt* sopt);
int sockopt_set(struct sockopt* sopt, const void* buf, size_t len);
int sockopt_setint(struct sockopt* sopt, int val);
int sockopt_get(const struct sockopt* sopt, void* buf, size_t len);
int sockopt_getint(const struct sockopt* sopt, int* valp);
int sockopt_setmbuf(struct sockopt* sopt, struct mbuf* m);
struct mbuf* sockopt_getmbuf(const struct sockopt* sopt);

// ---- Buffers: space.

int sb_max_set(u_long new_sbmax);
int sbreserve(struct sockbuffer* sb, u_long cc, struct socket* so);  // 1 reserved, 0 refused
int soreserve(struct socket* so, u_long sndcc, u_long rcvcc) REQUIRES(*so->so_lock);
void sbrelease(struct sockbuffer* sb, struct socket* so);

// ---- Buffers: appending (lock held; 0 refused and the mbufs left to the
// ---- caller, 1 done, where a result is given).

void sbappend(struct sockbuffer* sb, struct mbuf* m);
void sbappendstream(struct sockbuffer* sb, struct mbuf* m);
void sbappendrecord(struct sockbuffer* sb, struct mbuf* m0);
void sbinsertoob(struct sockbuffer* sb, struct mbuf* m0);
int sbappendaddr(struct sockbuffer* sb, const struct sockaddr* asa, struct mbuf* m0, struct mbuf* control);
int sbappendaddrchain(struct sockbuffer* sb, const struct sockaddr* asa, struct mbuf* m0, int prio);
int sbappendcontrol(struct sockbuffer* sb, struct mbuf* m0, struct mbuf* control);
void sbcompress(struct sockbuffer* sb, struct mbuf* m, struct mbuf* n);
struct mbuf* sbcreatecontrol(void* p, int size, int type, int level);
struct mbuf* sbcreatecontrol1(void** p, int size, int type, int level, int flags);

// ---- Buffers: removing.

void sbdrop(struct sockbuffer* sb, int len);
void sbdroprecord(struct sockbuffer* sb);
void sbflush(struct sockbuffer* sb);

// ---- Buffers: accounting of one mbuf (lock held).

void sballoc(struct sockbuffer* sb, struct mbuf* m);
void sbfree(struct sockbuffer* sb, struct mbuf* m);

// Free space: the smaller of the byte and memory room, signed.
long sbspace(const struct sockbuffer* sb);

// ---- Buffers: waiting and waking.

int sbwait(struct sockbuffer* sb);
int sblock(struct sockbuffer* sb, int wf);  // wf 1: do not wait
void sbunlock(struct sockbuffer* sb);
void sowakeup(struct socket* so, struct sockbuffer* sb, int code);
static inline bool sb_notify(const struct sockbuffer* sb) { return (sb->sb_flags & SB_WAKEUPMASK) != 0; }
void sorwakeup(struct socket* so);
void sowwakeup(struct socket* so);

// ---- Connection state (lock held).

void soisconnecting(struct socket* so);
void soisconnected(struct socket* so) REQUIRES(*so->so_lock);
void soisdisconnecting(struct socket* so);
void soisdisconnected(struct socket* so);
void socantsendmore(struct socket* so);
void socantrcvmore(struct socket* so);

// ---- Listen queues and socket records.

struct socket* sonewconn(struct socket* head, bool soready) REQUIRES(*head->so_lock);
void soqinsque(struct socket* head, struct socket* so, int q);
bool soqremque(struct socket* so, int q);
struct socket* soget(bool waitok);
void soput(struct socket* so);

// ---- Page loaning budget (also used by the NFS server for its loans).

// Without wait, an exhausted budget gives 0 at once (the caller copies).
vaddr_t sokvaalloc(vaddr_t sva, vsize_t len, struct socket* so, bool wait = true);
void sokvafree(vaddr_t sva, vsize_t len);
void soloanfree(struct mbuf* m, void* buf, size_t size, void* arg);

// ---- Socket files (net/sys_socket.cpp).

extern const struct fileops socketops;
int soo_ioctl(struct file* fp, unsigned long cmd, void* data);
// The interface layer's entry for group-'i' requests; NULL until that
// layer starts, and such requests are EOPNOTSUPP meanwhile.
extern int (*ifioctl)(struct socket* so, u_long cmd, void* data, struct lwp* l);

// ---- The network scope's socket rules (registered by soinit).

int socket_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                       void* arg3);

// The credentials a socket carries (the security models ask).
kauth_cred_t secmodel_socket_cred(struct socket* so);

}  // extern "C"

// The accept filters' pseudo-device attachments (nothing to do: the
// filters register when their modules start).
extern "C" void accf_dataattach(int n);
extern "C" void accf_httpattach(int n);
