// ioctl for sorvik32 programs.  A command word carries its record's size,
// so a record with 64-bit fields or 8-byte padding has a different
// command here than natively: the argument is copied in by the 32-bit
// size, the commands of the table below are rewritten and their records
// re-laid around the file's own ioctl operation, and everything else
// reaches it with the caller's bytes as they are.

#include "compat/sorvik32/sorvik32_ioctl.h"

#include <machine/atomic.h>

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// One field moved between the 32-bit and the native record; a name is
// copied as by strncpy (NUL-padded, at most len bytes).
struct field {
    uint16_t at32, at;
    uint16_t len;
    bool name = false;
};

// A translated command: the native command and record size, the fields
// moved in before the call and back after it.
struct xlate {
    uint32_t cmd32, cmd;
    uint16_t size;
    const field* in;
    uint8_t nin;
    const field* out;  // null: the same as in
    uint8_t nout;
    bool prefreq = false;
};

template <size_t N>
constexpr uint8_t count(const field (&)[N]) {
    return static_cast<uint8_t>(N);
}

constexpr field kWord[] = {{0, 0, 4}};
constexpr field kWords2[] = {{0, 0, 8}};
constexpr field kWords3[] = {{0, 0, 12}};
constexpr field kWords5[] = {{0, 0, 20}};
constexpr field kWords15[] = {{0, 0, 60}};
constexpr field kBytes28[] = {{0, 0, 28}};
constexpr field kBytes32[] = {{0, 0, 32}};
constexpr field kBytes40[] = {{0, 0, 40}};
constexpr field kBytes144[] = {{0, 0, 144}};
constexpr field kHalfAndWords4[] = {{0, 0, 2}, {4, 4, 16}};
// The query of a pseudo-disk: a 4-byte gap after the unit natively.
constexpr field kVndQuery[] = {{0, 0, 4}, {4, 8, 8}, {12, 16, 8}};
// Its configuration; the path's address is not written back.
constexpr field kVndConfigIn[] = {{0, 0, 4}, {4, 4, 4}, {8, 8, 16}, {24, 24, 4}};
constexpr field kVndConfigOut[] = {{4, 4, 4}, {8, 8, 16}, {24, 24, 4}};
constexpr field kVndConfigLongIn[] = {{0, 0, 4}, {4, 4, 4}, {8, 8, 16}, {24, 24, 4}, {28, 32, 8}};
constexpr field kVndConfigLongOut[] = {{4, 4, 4}, {8, 8, 16}, {24, 24, 4}, {28, 32, 8}};
constexpr field kIfNameHalves[] = {{0, 0, 16, true}, {16, 16, 2}, {18, 18, 2}, {20, 20, 2}, {24, 24, 4}};
constexpr field kIfNameWords[] = {{0, 0, 16, true}, {16, 16, 40}};
constexpr field kDiskCommand[] = {{0, 0, 4},   {4, 4, 1},   {5, 5, 1},   {6, 6, 1},   {7, 7, 1},  {8, 8, 1},
                                  {10, 10, 2}, {12, 12, 4}, {16, 16, 4}, {20, 20, 4}, {24, 24, 1}, {25, 25, 1}};

constexpr xlate kTable[] = {
    {0x40044119, 0x40044119, 4, kWord, count(kWord), nullptr, 0},
    {0x80084267, 0x80084267, 8, kWords2, count(kWords2), nullptr, 0},
    {0x80084272, 0x80084272, 8, kWords2, count(kWords2), nullptr, 0},
    {0x80084273, 0x80084273, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084277, 0xc0084277, 8, kWords2, count(kWords2), nullptr, 0},
    {0x80084305, 0x80084305, 8, kWords2, count(kWords2), nullptr, 0},
    {0x80084307, 0x80084307, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084306, 0xc0084306, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084308, 0xc0084308, 8, kWords2, count(kWords2), nullptr, 0},
    {0x80086468, 0x80086468, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084500, 0xc0084500, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084501, 0xc0084501, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0084502, 0xc0084502, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0085001, 0xc0085001, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0086914, 0xc0086914, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0086924, 0xc0086924, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0086926, 0xc0086926, 8, kWords2, count(kWords2), nullptr, 0},
    {0xc0087705, 0xc0087705, 8, kWords2, count(kWords2), nullptr, 0},
    {0x800c574e, 0x800c574e, 12, kWords3, count(kWords3), nullptr, 0},
    {0x80145742, 0x80145742, 20, kWords5, count(kWords5), nullptr, 0},
    {0x80145743, 0x80145743, 20, kWords5, count(kWords5), nullptr, 0},
    {0xc0147534, 0xc0147534, 20, kWords5, count(kWords5), nullptr, 0},
    {0xc0147533, 0xc0147533, 20, kHalfAndWords4, count(kHalfAndWords4), nullptr, 0},
    {0xc0144603, 0xc0184603, 24, kVndQuery, count(kVndQuery), nullptr, 0},
    {0x801c4601, 0x801c4601, 28, kVndConfigIn, count(kVndConfigIn), kVndConfigOut, count(kVndConfigOut)},
    {0xc01c4600, 0xc01c4600, 28, kVndConfigIn, count(kVndConfigIn), kVndConfigOut, count(kVndConfigOut)},
    {0x80244601, 0x80284601, 40, kVndConfigLongIn, count(kVndConfigLongIn), kVndConfigLongOut,
     count(kVndConfigLongOut)},
    {0xc0244600, 0xc0284600, 40, kVndConfigLongIn, count(kVndConfigLongIn), kVndConfigLongOut,
     count(kVndConfigLongOut)},
    {0x801c697b, 0x801c697b, 28, kBytes28, count(kBytes28), nullptr, 0},
    {0x801c69f4, 0x801c69f4, 28, kIfNameHalves, count(kIfNameHalves), nullptr, 0},
    {0xc01c69f5, 0xc01c69f5, 28, kIfNameHalves, count(kIfNameHalves), nullptr, 0},
    {0xc01c5108, 0xc01c5108, 28, kDiskCommand, count(kDiskCommand), nullptr, 0},
    {0x80206910, 0x80206910, 32, kBytes32, count(kBytes32), nullptr, 0},
    {0xc0206911, 0xc0206911, 32, kBytes32, count(kBytes32), nullptr, 0},
    {0x80906910, 0x80906910, 144, kBytes144, count(kBytes144), nullptr, 0},
    {0xc0906911, 0xc0906911, 144, kBytes144, count(kBytes144), nullptr, 0},
    {0xc0286936, 0xc0286936, 40, kBytes40, count(kBytes40), nullptr, 0},
    {0x803869e8, 0x803869e8, 56, kIfNameWords, count(kIfNameWords), nullptr, 0},
    {0xc03869e9, 0xc03869e9, 56, kIfNameWords, count(kIfNameWords), nullptr, 0},
    {0x803c574a, 0x803c574a, 60, kWords15, count(kWords15), nullptr, 0},
    {0xc03c5749, 0xc03c5749, 60, kWords15, count(kWords15), nullptr, 0},
    {0x8094691f, 0x8098691f, 152, nullptr, 0, nullptr, 0, true},
    {0xc0946920, 0xc0986920, 152, nullptr, 0, nullptr, 0, true},
};

// Native records up to this size are re-laid on the stack.
constexpr size_t kStackNative = 64;

// The disk-label commands of the 404-byte label: natively the label is
// 408 bytes, which changes the length field's bits 18-19.
constexpr uint32_t kLabelLengthBits = 0x000c0000;
constexpr uint32_t kLabelCommands[] = {0x41946465, 0x81946466, 0x81946467, 0x41946472};
constexpr size_t kLabelNative = 408;

const xlate* lookup(uint32_t cmd) {
    for (const xlate& x : kTable)
        if (x.cmd32 == cmd) return &x;
    return nullptr;
}

void move(const field* f, uint8_t n, const unsigned char* from, bool from32, unsigned char* to) {
    for (uint8_t i = 0; i < n; i++) {
        const size_t src = from32 ? f[i].at32 : f[i].at, dst = from32 ? f[i].at : f[i].at32;
        if (f[i].name) {
            size_t k = 0;
            for (; k < f[i].len && from[src + k] != '\0'; k++) to[dst + k] = from[src + k];
            for (; k < f[i].len; k++) to[dst + k] = '\0';
        } else {
            memcpy(to + dst, from + src, f[i].len);
        }
    }
}

// A kernel buffer: on the stack when small enough, else allocated; freed
// on every path.
struct kbuf {
    alignas(8) unsigned char stack[SORVIK32_IOCTL_STACK];
    unsigned char* p = stack;
    size_t size = 0;
    int get(size_t n, size_t stack_limit) {
        if (n > stack_limit) {
            auto* a = static_cast<unsigned char*>(kmem_alloc(n, KM_SLEEPOK));
            if (a == nullptr) return ENOMEM;
            p = a;
        }
        size = n;
        memset(p, 0, n);
        return 0;
    }
    ~kbuf() {
        if (p != stack) kmem_free(p, size);
    }
};

struct held_file {
    int fd;
    ~held_file() { fd_putfile(static_cast<unsigned>(fd)); }
};

int translated(struct file* fp, const xlate& x, unsigned char* buf32) {
    kbuf native;
    if (const int error = native.get(x.size, kStackNative); error != 0) return error;
    if (x.prefreq)
        sorvik32_to_if_addrprefreq(reinterpret_cast<const struct sorvik32_if_addrprefreq*>(buf32),
                                   reinterpret_cast<struct if_prefreq*>(native.p));
    else
        move(x.in, x.nin, buf32, true, native.p);
    const int error = (*fp->f_ops->fo_ioctl)(fp, x.cmd, native.p);
    if (x.prefreq)
        sorvik32_from_if_addrprefreq(reinterpret_cast<const struct if_prefreq*>(native.p),
                                     reinterpret_cast<struct sorvik32_if_addrprefreq*>(buf32));
    else if (x.out != nullptr)
        move(x.out, x.nout, native.p, false, buf32);
    else
        move(x.in, x.nin, native.p, false, buf32);
    return error;
}

}  // namespace

extern "C" {

void sorvik32_to_if_addrprefreq(const struct sorvik32_if_addrprefreq* s, struct if_prefreq* n) {
    char name[sizeof s->ifap_name + 1];
    memcpy(name, s->ifap_name, sizeof s->ifap_name);
    name[sizeof s->ifap_name] = '\0';
    strlcpy(n->ifpref_name, name, sizeof n->ifpref_name);
    n->ifpref_pref = s->ifap_preference;
    const size_t len = s->ifap_addr[0] < sizeof s->ifap_addr ? s->ifap_addr[0] : sizeof s->ifap_addr;
    memcpy(&n->ifpref_addr, s->ifap_addr, len);
}

void sorvik32_from_if_addrprefreq(const struct if_prefreq* n, struct sorvik32_if_addrprefreq* s) {
    char name[sizeof n->ifpref_name + 1];
    memcpy(name, n->ifpref_name, sizeof n->ifpref_name);
    name[sizeof n->ifpref_name] = '\0';
    strlcpy(s->ifap_name, name, sizeof s->ifap_name);
    s->ifap_preference = n->ifpref_pref;
    const size_t len = n->ifpref_addr.ss_len < sizeof s->ifap_addr ? n->ifpref_addr.ss_len : sizeof s->ifap_addr;
    memcpy(s->ifap_addr, &n->ifpref_addr, len);
}

int sorvik32_ioctl(struct lwp* l, const struct sorvik32_ioctl_args* uap, register_t*) {
    const int fd = SCARG32(uap, fd);
    uint32_t com = SCARG32(uap, com);
    const uint32_t data = SCARG32(uap, data);
    struct file* fp = fd < 0 ? nullptr : fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_file hold{fd};
    if ((fp->f_flag & (FREAD | FWRITE)) == 0) return EBADF;

    if (com == FIO_SETCLOEXEC || com == FIO_CLRCLOEXEC) {
        fd_set_exclose(l, fd, com == FIO_SETCLOEXEC);
        return 0;
    }

    const size_t len = IOCPARM_LEN(com);
    size_t size = len;
    for (const uint32_t c : kLabelCommands) {
        if (com == c) {
            com ^= kLabelLengthBits;
            size = kLabelNative;
        }
    }
    if (len > IOCPARM_MAX) return ENOTTY;
    const xlate* x = lookup(com);
    if (x != nullptr && size < x->size) size = x->size;

    kbuf buf;
    void* arg = sorvik32_ptr<void*>(data);  // no length word: the argument itself
    if ((com & 0xffff0000u) != 0) {
        if (const int error = buf.get(size, SORVIK32_IOCTL_STACK); error != 0) return error;
        arg = buf.p;
        if ((com & IOC_IN) != 0 && len > 0) {
            if (const int error = copyin(sorvik32_ptr<const void*>(data), buf.p, len); error != 0) return error;
            if (ktrace_on) ktr_genio(fd, UIO_WRITE, sorvik32_ptr<const void*>(data), len, 0);
        } else if ((com & (IOC_IN | IOC_VOID)) != 0) {
            memcpy(buf.p, &data, sizeof data);
        }
    }

    int error;
    if (com == FIO_SETASYNC || com == FIO_SETNBIO) {
        const uint32_t flag = com == FIO_SETASYNC ? FASYNC : FNONBLOCK;
        int on;
        memcpy(&on, buf.p, sizeof on);
        mutex_enter(&fp->f_mutex);
        if (on != 0)
            atomic_or_32(&fp->f_flag, flag);
        else
            atomic_and_32(&fp->f_flag, ~flag);
        mutex_exit(&fp->f_mutex);
        error = (*fp->f_ops->fo_ioctl)(fp, com, buf.p);
    } else if (x != nullptr) {
        error = translated(fp, *x, buf.p);
    } else {
        error = (*fp->f_ops->fo_ioctl)(fp, com, arg);
    }
    if (error == EPASSTHROUGH) return ENOTTY;
    if (error == 0 && (com & IOC_OUT) != 0 && len > 0) {
        error = copyout(buf.p, sorvik32_ptr<void*>(data), len);
        if (ktrace_on) ktr_genio(fd, UIO_READ, sorvik32_ptr<const void*>(data), len, error);
    }
    return error;
}

}  // extern "C"
