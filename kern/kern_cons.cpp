// The console's kernel primitives, the magic key sequence and the choice
// of device behind /dev/console.  See sys/cons.h for the contracts.
//
// The /dev/console device entry points open the underlying device through
// a vnode of their own (cnopen, cnclose); the others (read, write, ioctl,
// poll, kqfilter) call it through the device switch and arrive with it.
// cn_redirect chooses the device for them.

#include "sys/cons.h"

#include <machine/intr.h>

#include "kern/kern_cons_internal.h"
#include "sys/conf.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vnode.h"

struct consdev* cn_tab;
struct tty* constty;
uint16_t cn_magic[CNS_LEN];
struct vnode* cn_devvp[2];

namespace {

// Outermost cnpollc(1) to last cnpollc(0); single-threaded callers only.
int cn_pollc_refcount;

}  // namespace

int cn_pollc_depth(void) { return cn_pollc_refcount; }

int cngetc(void) {
    if (cn_tab == nullptr) return 0;
    int s = splhigh();
    int c;
    while ((c = cn_tab->cn_getc(cn_tab->cn_dev)) < 0) docritpollhooks();
    splx(s);
    return c;
}

void cnputc(int c) {
    if (cn_tab == nullptr || c == '\0') return;
    if (c == '\n') {
        cn_tab->cn_putc(cn_tab->cn_dev, '\r');
        docritpollhooks();
    }
    cn_tab->cn_putc(cn_tab->cn_dev, c);
}

void cnpollc(int on) {
    if (cn_tab == nullptr) return;
    if (!on) {
        // An off without a matching on would leave the count below zero
        // and the driver never told again.
        if (cn_pollc_refcount == 0) return;
        --cn_pollc_refcount;
    }
    if (cn_pollc_refcount == 0 && cn_tab->cn_pollc != nullptr) cn_tab->cn_pollc(cn_tab->cn_dev, on);
    if (on) ++cn_pollc_refcount;
}

void nullcnpollc(dev_t, int) {}

void cnbell(u_int pitch, u_int period, u_int volume) {
    if (cn_tab != nullptr && cn_tab->cn_bell != nullptr)
        cn_tab->cn_bell(cn_tab->cn_dev, pitch, period, volume);
}

void cnflush(void) {
    if (cn_tab != nullptr && cn_tab->cn_flush != nullptr) cn_tab->cn_flush(cn_tab->cn_dev);
}

void cnhalt(void) {
    if (cn_tab != nullptr && cn_tab->cn_halt != nullptr) cn_tab->cn_halt(cn_tab->cn_dev);
}

int cngetsn(char* cp, int size) {
    // Not even room for the NUL.
    if (size < 1) return 0;
    char* lp = cp;
    cnpollc(1);
    for (;;) {
        int c = cngetc();
        switch (c) {
        case '\n':
        case '\r':
            kern::printf("\n");
            *lp = '\0';
            cnpollc(0);
            return static_cast<int>(lp - cp);
        case '\b':
        case 0x7f:
        case '#':
            if (lp > cp) {
                --lp;
                kern::printf("\b \b");
            }
            continue;
        case '@':
        case 0x15:  // ^U
            lp = cp;
            kern::printf("\n");
            continue;
        default:
            if (lp - cp + 1 >= size || c < ' ') {
                kern::printf("\007");
                continue;
            }
            kern::printf("%c", c);
            *lp++ = static_cast<char>(c);
        }
    }
}

// --- The magic sequence.

void cn_init_magic(struct cnm_state* cnm) {
    cnm->cnm_state = 0;
    cnm->cnm_magic = cn_magic;
}

void cn_destroy_magic(struct cnm_state* cnm) {
    cnm->cnm_state = 0;
    cnm->cnm_magic = nullptr;
}

int cn_set_magic(const char* magic) {
    uint16_t m[CNS_LEN];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(magic);
    for (unsigned i = 0; i < CNS_LEN; ++i) {
        unsigned key = *p++;
        if (key == 0) {
            // The table is only replaced once the whole string is good.
            cn_magic[i] = 0;
            while (i-- > 0) cn_magic[i] = m[i];
            return 0;
        }
        if (key == CNS_ESC) {
            unsigned code = *p++;
            // An escape with no code byte: the string was cut short, and
            // reading on would run past its end.
            if (code == 0) return EINVAL;
            key = code == CNS_ESC_BREAK ? CNC_BREAK : code == CNS_ESC_NUL ? 0 : code;
        }
        unsigned next = *p != 0 ? i + 1 : CNS_TERM;
        m[i] = static_cast<uint16_t>(key | next << 9);
    }
    return EINVAL;
}

int cn_get_magic(char* buf, size_t len) {
    size_t pos = 0;
    auto emit = [&](unsigned char c) {
        if (pos >= len) return false;
        buf[pos++] = static_cast<char>(c);
        return true;
    };
    unsigned state = 0;
    // A well-formed table ends within CNS_LEN entries; a longer walk is a
    // loop in a damaged one.
    for (unsigned steps = 0;; ++steps) {
        if (steps >= CNS_LEN) return EINVAL;
        unsigned e = cn_magic[state];
        unsigned next = CNS_MAGIC_NEXT(e);
        if (next == 0) break;
        unsigned key = CNS_MAGIC_KEY(e);
        bool ok;
        if (key == CNS_ESC)
            ok = emit(CNS_ESC) && emit(CNS_ESC);
        else if (key == CNC_BREAK)
            ok = emit(CNS_ESC) && emit(CNS_ESC_BREAK);
        else if (key == 0)
            ok = emit(CNS_ESC) && emit(CNS_ESC_NUL);
        else
            ok = emit(static_cast<unsigned char>(key));
        if (!ok) return EINVAL;
        if (next == CNS_TERM) break;
        state = next;
    }
    return emit('\0') ? 0 : EINVAL;
}

bool cn_check_magic(dev_t dev, int key, struct cnm_state* cnm) {
    if (cn_tab == nullptr || cn_tab->cn_dev != dev || cnm->cnm_magic == nullptr) return false;
    unsigned e = cnm->cnm_magic[cnm->cnm_state];
    if (static_cast<unsigned>(key) != CNS_MAGIC_KEY(e)) {
        cnm->cnm_state = 0;
        return false;
    }
    cnm->cnm_state = static_cast<int>(CNS_MAGIC_NEXT(e));
    if (cnm->cnm_state != CNS_TERM) return false;
    cnm->cnm_state = 0;
    // The sequence is spent either way; only an allowed entry enters.
    if (db_fromconsole != 0) cn_magic_enter();
    return true;
}

// --- /dev/console.

bool cn_redirect(dev_t* devp, int is_read, int* error) {
    *error = ENXIO;
    if (constty != nullptr && cn_minor(*devp) == 0 &&
        (cn_tab == nullptr || cn_tab->cn_pri != CN_REMOTE)) {
        if (is_read) {
            *error = 0;
            return false;
        }
        *devp = cn_tty_dev(constty);
        return true;
    }
    if (cn_tab == nullptr) return false;
    *devp = cn_tab->cn_dev;
    return true;
}

int cnopen(dev_t dev, int flag, int, struct lwp*) {
    const uint32_t unit = cn_minor(dev);
    if (unit > 1) return ENODEV;
    if (cn_tab == nullptr) return 0;
    if (cn_tab->cn_dev == NODEV) panic("cnopen: no console device");
    if (cn_tab->cn_dev == dev) panic("cnopen: cn_tab->cn_dev == dev");
    if (cn_devvp[unit] != nullptr) return 0;
    struct vnode* vp;
    int error = cdevvp(cn_tab->cn_dev, &vp);
    if (error != 0) {
        printf("cnopen: unable to get vnode reference\n");
        return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_OPEN(vp, flag, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    if (error != 0) {
        // Kept, a vnode whose open failed would pass for an open device
        // at the next cnopen, and its close would reach a driver that
        // never opened.
        vrele(vp);
        return error;
    }
    cn_devvp[unit] = vp;
    return 0;
}

int cnclose(dev_t dev, int flag, int, struct lwp*) {
    const uint32_t unit = cn_minor(dev);
    if (unit > 1) return ENODEV;
    if (cn_tab == nullptr) return 0;
    struct vnode* vp = cn_devvp[unit];
    if (vp == nullptr) return 0;
    cn_devvp[unit] = nullptr;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_CLOSE(vp, flag, kauth_cred_get());
    (void)VOP_UNLOCK(vp);
    // The reference cdevvp gave at open.
    vrele(vp);
    return error;
}

int cnread(dev_t dev, struct uio* uio, int flag) {
    int error;
    if (!cn_redirect(&dev, 1, &error)) return error;
    return cdev_read(dev, uio, flag);
}

int cnwrite(dev_t dev, struct uio* uio, int flag) {
    int error;
    if (!cn_redirect(&dev, 0, &error)) return error;
    return cdev_write(dev, uio, flag);
}

int cnioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    int error;
    // Taking the console's output back from the terminal it was given to.
    if (cmd == TIOCCONS && constty != nullptr) {
        error = kauth_authorize_device_tty(l != nullptr ? l->l_cred : kauth_cred_get(), KAUTH_DEVICE_TTY16,
                                           constty);
        if (error == 0) constty = nullptr;
        return error;
    }
    if (!cn_redirect(&dev, 0, &error)) return error;
    return cdev_ioctl(dev, cmd, data, flag, l);
}

int cnpoll(dev_t dev, int events, struct lwp* l) {
    int error;
    if (!cn_redirect(&dev, 0, &error)) return POLLHUP;
    return cdev_poll(dev, events, l);
}

int cnkqfilter(dev_t dev, struct knote* kn) {
    int error;
    if (!cn_redirect(&dev, 0, &error)) return error;
    return cdev_kqfilter(dev, kn);
}

extern const struct cdevsw cons_cdevsw = {
    .d_open = cnopen,
    .d_close = cnclose,
    .d_read = cnread,
    .d_write = cnwrite,
    .d_ioctl = cnioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = cnpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = cnkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_TTY,
};
