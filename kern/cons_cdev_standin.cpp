// Stand-in for /dev/console's character device until the terminal layer
// gives the console a terminal.  Weak, so the real device replaces it.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

int cons_standin_open(dev_t, int, int, struct lwp*) { return 0; }
int cons_standin_close(dev_t, int, int, struct lwp*) { return 0; }
// No terminal collects input: reads find the end of the file.
int cons_standin_read(dev_t, struct uio*, int) { return 0; }
// Output goes out as the kernel's own, under the console's lock.
int cons_standin_write(dev_t, struct uio* uio, int) {
    char buf[65];
    while (uio->uio_resid > 0) {
        const size_t n = uio->uio_resid < sizeof buf - 1 ? static_cast<size_t>(uio->uio_resid) : sizeof buf - 1;
        if (const int error = uiomove(buf, n, uio); error != 0) return error;
        buf[n] = '\0';
        printf_nolog("%s", buf);
    }
    return 0;
}
int cons_standin_ioctl(dev_t, unsigned long, void*, int, struct lwp*) { return ENOTTY; }
void cons_standin_stop(struct tty*, int) {}
int cons_standin_poll(dev_t, int events, struct lwp*) { return events; }

}  // namespace

// stand-in: terminals.  /dev/console writes through the kernel's console
// output and reads nothing.
__attribute__((weak)) extern const struct cdevsw cons_cdevsw = {
    .d_open = cons_standin_open,
    .d_close = cons_standin_close,
    .d_read = cons_standin_read,
    .d_write = cons_standin_write,
    .d_ioctl = cons_standin_ioctl,
    .d_stop = cons_standin_stop,
    .d_tty = nullptr,
    .d_poll = cons_standin_poll,
    .d_mmap = nullptr,
    .d_kqfilter = nullptr,
    .d_discard = nullptr,
    .d_flag = 0x100,
};
