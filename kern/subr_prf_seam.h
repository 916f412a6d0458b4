// What the kernel printf takes from the services around it: the console,
// terminals, the message buffer, the debugger and autoconfiguration
// names.  Each service's owner declares the real thing in its own header,
// which this one then includes; until then the declaration stands here.
//
// Declarations use the services' own names and signatures; the prf_ helpers
// stand for an expression the real service will provide (a field read, a
// session lookup) and become one-liners over it.
#pragma once

#include "ddb/db_output.h"
#include "sys/cons.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

// Console (sys/cons.h).  cnputc puts one character on the console (a
// newline as CR LF, nothing for NUL); cnflush waits for it to drain.
// constty is the terminal console output is redirected to, or null.

// Terminals (sys/tty.h, declared here too so that this header needs no
// terminal headers).  tputchar returns -1 when the terminal cannot take
// the character (no carrier), else 0.
extern "C" int tputchar(int c, int flags, struct tty* tp);
// The controlling terminal of the current process, or null; proc_lock
// held.
struct tty* prf_curproc_tty(void);
// Under proc_lock: when p has a controlling terminal whose session still
// has its terminal vnode, a hold on that session; else null.
struct session* prf_session_hold(struct proc* p);
// Releases a hold from prf_session_hold.
void prf_session_release(struct session* s);
// The session's terminal if it still has one and its output queue has
// room (ttycheckoutq (tp, 0)); else null.
struct tty* prf_session_tty(struct session* s);

// Message buffer (sys/msgbuf.h).  logputchar appends one character;
// logwakeup wakes the log readers (never with kprintf_mtx held); log_open:
// the log device is open.
// The message buffer's write index, when the buffer is enabled and its
// magic is intact.
bool prf_msgbuf_write_index(int* index);
// When set (tests), also gets every character logputchar is given,
// whether or not a message buffer stores it.
#ifdef KERNEL_TEST_HOOKS
extern void (*prf_log_tap)(int c);
#endif

// Debugger (db_putchar: ddb/db_output.h).  db_panic returns unless the
// debugger stops on the panic and is then continued; db_tee_msgbuf copies
// debugger output to the log.
void db_panic(void);
extern int db_tee_msgbuf;

// Names for the "name: " prefixes: device_xname, and the interface's
// if_xname.
const char* prf_device_xname(device_t dev);
const char* prf_ifnet_xname(struct ifnet* ifp);

// The end of the panic sequence is cpu_reboot (sys/systm.h).
