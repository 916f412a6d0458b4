// The operations of a socket file: read, write, control, status, polling,
// event filters, close and restart, each forwarded to the socket layer.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/stat.h"
#include "sys/ttycom.h"
#include "sys/uio.h"

#include <machine/cpu.h>

extern "C" {

// Set by the interface layer when it starts; until then no interface
// request can be served.
int (*ifioctl)(struct socket* so, u_long cmd, void* data, struct lwp* l);

}  // extern "C"

namespace {

constexpr u_long kIfGroup = 'i';

struct socket* file_socket(struct file* fp) { return static_cast<struct socket*>(fp->f_data); }

int soo_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    struct socket* so = file_socket(fp);
    return (*so->so_receive)(so, nullptr, uio, nullptr, nullptr, nullptr);
}

int soo_write(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    struct socket* so = file_socket(fp);
    return (*so->so_send)(so, nullptr, uio, nullptr, nullptr, 0, curlwp);
}

int soo_fcntl(struct file*, unsigned int cmd, void*) { return cmd == F_SETFL ? 0 : EOPNOTSUPP; }

int soo_poll(struct file* fp, int events) { return sopoll(file_socket(fp), events); }

int soo_stat(struct file* fp, struct stat* ub) {
    struct socket* so = file_socket(fp);
    memset(ub, 0, sizeof *ub);
    ub->st_mode = S_IFSOCK;
    solock(so);
    const int error = so->so_proto->pr_usrreqs->pr_stat(so, ub);
    sounlock(so);
    return error;
}

int soo_close(struct file* fp) {
    struct socket* so = file_socket(fp);
    fp->f_data = nullptr;
    return so != nullptr ? soclose(so) : 0;
}

void soo_restart(struct file* fp) { sorestart(file_socket(fp)); }

void set_int(void* data, int v) { memcpy(data, &v, sizeof v); }
int get_int(const void* data) {
    int v;
    memcpy(&v, data, sizeof v);
    return v;
}

}  // namespace

extern "C" {

int soo_ioctl(struct file* fp, unsigned long cmd, void* data) {
    struct socket* so = file_socket(fp);
    switch (cmd) {
        case FIONBIO:
            solock(so);
            if (get_int(data) != 0)
                so->so_state |= SS_NBIO;
            else
                so->so_state &= ~SS_NBIO;
            sounlock(so);
            return 0;
        case FIOASYNC:
            // The asynchronous-I/O mark shares state bit 0x100 with the
            // restart request of sorestart.  Setting it makes a blocked
            // send or receive restart after each wake-up, which costs a
            // look-up and nothing else.  Clearing it would also withdraw
            // a pending restart of a closing descriptor, leaving its
            // blocked callers asleep, so turning asynchronous I/O off
            // clears only the buffers' flag.
            solock(so);
            if (get_int(data) != 0) {
                so->so_state |= SS_RESTARTSYS;
                so->so_rcv.sb_flags |= SB_ASYNC;
                so->so_snd.sb_flags |= SB_ASYNC;
            } else {
                so->so_rcv.sb_flags &= ~SB_ASYNC;
                so->so_snd.sb_flags &= ~SB_ASYNC;
            }
            sounlock(so);
            return 0;
        case FIONREAD:
        case FIO_SEND_QUEUED: {
            solock(so);
            const u_long cc = cmd == FIONREAD ? so->so_rcv.sb_cc : so->so_snd.sb_cc;
            sounlock(so);
            set_int(data, static_cast<int>(cc));
            return 0;
        }
        case FIO_SEND_SPACE: {
            solock(so);
            const struct sockbuffer* sb = &so->so_snd;
            long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
            const long mem = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
            if (sb->sb_cc > sb->sb_hiwat || sb->sb_mbcnt > sb->sb_mbmax) bytes = 0;
            else if (mem < bytes) bytes = mem;
            sounlock(so);
            set_int(data, static_cast<int>(bytes));
            return 0;
        }
        case SIOCATMARK:
            set_int(data, (so->so_state & SS_RCVATMARK) != 0);
            return 0;
        case FIOSETOWN:
        case SIOCSPGRP:
        case TIOCSPGRP: {
            int owner = so->so_pgid;
            const int error = fsetown(&owner, cmd, data);
            if (error == 0) so->so_pgid = owner;
            return error;
        }
        case FIOGETOWN:
        case SIOCGPGRP:
        case TIOCGPGRP:
            return fgetown(so->so_pgid, cmd, data);
        default:
            break;
    }
    if (IOCGROUP(cmd) == kIfGroup) {
        // The interface layer may not be there yet.
        auto* const hook = ifioctl;
        return hook != nullptr ? hook(so, cmd, data, curlwp) : EOPNOTSUPP;
    }
    return so->so_proto->pr_usrreqs->pr_ioctl(so, cmd, data, nullptr);
}

const struct fileops socketops = {
    soo_read, soo_write, soo_ioctl, soo_fcntl, soo_poll, soo_stat, soo_close, soo_kqfilter, soo_restart, nullptr,
};

}  // extern "C"
