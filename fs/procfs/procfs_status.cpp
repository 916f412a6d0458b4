// The small text files of a process: the status line, the command line
// and the emulation's name.

#include "fs/procfs/procfs.h"

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/kauth.h"
#include "sys/kinfo_proc.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

constexpr size_t status_size = 512;

// A text built field by field, each cut at the space left.  The
// status line is read often (ps-like tools read it for every process), so
// its numbers are formatted here rather than through the printf engine.
struct linebuf {
    char* bf;
    size_t size;
    size_t len = 0;

    void ch(char c) {
        if (len + 1 >= size) return;
        bf[len++] = c;
        bf[len] = '\0';
    }
    void str(const char* s, size_t max = SIZE_MAX) {
        for (; *s != '\0' && max > 0; s++, max--) ch(*s);
    }
    void dec(long long v) {
        char t[24];
        int n = 0;
        unsigned long long u = v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            t[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) t[n++] = '-';
        while (n > 0) ch(t[--n]);
    }
    // " sec,usec"
    void time(const struct timeval& tv) {
        ch(' ');
        dec(static_cast<long long>(tv.tv_sec));
        ch(',');
        dec(static_cast<long long>(tv.tv_usec));
    }
};

// The terminal device's numbers as users see them.
unsigned long long dev_major(dev_t d) { return (d & 0xfff00) >> 8; }
unsigned long long dev_minor(dev_t d) { return (d & 0xff) | ((d >> 20) << 8); }

// Name, pid, parent pid (0 without a parent), group, session, terminal
// ("major,minor" or "-1,-1") and the flag words.
void status_ids(linebuf& b, struct proc* p) REQUIRES(*proc_lock, *p->p_lock) {
    struct session* const sess = p->p_pgrp->pg_session;
    b.str(p->p_comm, 16);
    const long long ids[] = {static_cast<long long>(p->p_pid),
                             p->p_pptr != nullptr ? static_cast<long long>(p->p_pptr->p_pid) : 0LL,
                             static_cast<long long>(p->p_pgrp->pg_id), static_cast<long long>(sess->s_sid)};
    for (long long id : ids) {
        b.ch(' ');
        b.dec(id);
    }
    b.ch(' ');
    if ((p->p_lflag & PL_CONTROLT) != 0 && sess->s_ttyp != nullptr) {
        b.dec(static_cast<long long>(dev_major(sess->s_ttyp->device)));
        b.ch(',');
        b.dec(static_cast<long long>(dev_minor(sess->s_ttyp->device)));
        b.ch(' ');
    } else {
        b.str("-1,-1 ");
    }
    const bool ctty = sess->s_ttyvp != nullptr;
    const bool sldr = SESS_LEADER(p);
    b.str(ctty && sldr ? "ctty,sldr" : ctty ? "ctty" : sldr ? "sldr" : "noflags");
}

void status_times(linebuf& b, struct proc* p) REQUIRES(*p->p_lock) {
    b.time(p->p_stats->p_start);
    struct timeval ut, st;
    calcru(p, &ut, &st, nullptr, nullptr);
    b.time(ut);
    b.time(st);
}

void status_wait(linebuf& b, struct lwp* l) {
    b.ch(' ');
    lwp_lock(l);
    b.str(l->l_wchan != nullptr && l->l_wmesg != nullptr ? l->l_wmesg : "nochan");
    lwp_unlock(l);
}

void status_cred(linebuf& b, kauth_cred_t cred) {
    b.ch(' ');
    b.dec(static_cast<long long>(static_cast<int>(kauth_cred_geteuid(cred))));
    b.ch(' ');
    b.dec(static_cast<long long>(static_cast<int>(kauth_cred_getegid(cred))));
    const u_int ngroups = kauth_cred_ngroups(cred);
    for (u_int i = 0; i < ngroups; i++) {
        b.ch(',');
        b.dec(static_cast<long long>(static_cast<int>(kauth_cred_group(cred, i))));
    }
    b.ch('\n');
}

// Chunks of the argument strings at file bytes [start, start + len) go to
// the reader from its offset on.
struct cmdline_cookie {
    struct uio* uio;
};

int cmdline_helper(void* cookie, const void* chunk, size_t start, size_t len) {
    struct uio* const uio = static_cast<cmdline_cookie*>(cookie)->uio;
    const size_t off = static_cast<size_t>(uio->uio_offset);
    if (start + len <= off) return 0;
    const size_t skip = off > start ? off - start : 0;
    return uiomove(const_cast<char*>(static_cast<const char*>(chunk)) + skip, len - skip, uio);
}

}  // namespace

extern "C" {

int procfs_dostatus(struct lwp*, struct lwp* l, struct procfs_node*, struct uio* uio) {
    if (uio->uio_rw == UIO_WRITE) return EOPNOTSUPP;
    struct proc* const p = l->l_proc;
    char bf[status_size];
    bf[0] = '\0';
    linebuf b{bf, sizeof bf};
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    status_ids(b, p);
    status_times(b, p);
    status_wait(b, l);
    status_cred(b, p->p_cred);
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);
    return uiomove_frombuf(bf, b.len, uio);
}

int procfs_docmdline(struct lwp*, struct proc* p, struct procfs_node*, struct uio* uio) {
    if (uio->uio_rw == UIO_WRITE) return EOPNOTSUPP;
    mutex_enter(p->p_lock);
    const bool gone = p->p_stat == SDYING || p->p_stat == SZOMB || p->p_stat == SDEAD;
    if (gone || (p->p_flag & PK_SYSTEM) != 0) {
        char bf[sizeof p->p_comm + 3];
        const int n = kern::snprintf(bf, sizeof bf, "(%s)", p->p_comm);
        mutex_exit(p->p_lock);
        return uiomove_frombuf(bf, static_cast<size_t>(n) + 1, uio);
    }
    mutex_exit(p->p_lock);
    size_t limit = static_cast<size_t>(uio->uio_offset) + uio->uio_resid;
    cmdline_cookie cookie{uio};
    return copy_procargs(p, KERN_PROC_ARGV, &limit, cmdline_helper, &cookie);
}

// The name is shared read-only data: a write must never reach it.
int procfs_doemul(struct lwp*, struct proc* p, struct procfs_node*, struct uio* uio) {
    if (uio->uio_rw == UIO_WRITE) return EOPNOTSUPP;
    const char* const name = p->p_emul->e_name;
    return uiomove_frombuf(const_cast<char*>(name), strlen(name), uio);
}

}  // extern "C"
