// Random event streams through the sequencer's write path, with its
// requests, virtual time, port input and reads interleaved, over the MIDI
// device and two fake polled ports.  Every input opens the device, runs
// its steps and closes it; none may hang, fault or leak a record.
//
// An input is a list of steps, each a tag byte and its operands:
//   0 n bytes...   write n bytes (non-blocking)
//   1 k a0..a7     request k of the table below with an 8-byte argument
//   2 t            advance the clock t ticks
//   3 p n bytes... n bytes received on port p
//   4 n            read up to n bytes (non-blocking)
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "dev/midivar.h"
#include "dev/sequencervar.h"
#include "host_kernel.h"
#include "host_kthread.h"
#include "host_threads.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vfs/tests/spec_env_host.h"

// The routing socket is left out of the shared objects; nothing here
// announces routes.
struct rt_addrinfo;
struct ifaddr;
struct rtentry;
struct ifnet;
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

extern "C" void __wrap_microuptime(struct timeval* tv) {
    const int64_t us = 1000000 + static_cast<int64_t>(hardclock_ticks) * (1000000 / hz);
    tv->tv_sec = us / 1000000;
    tv->tv_usec = static_cast<long>(us % 1000000);
}

namespace {

struct Port {
    kmutex_t lock;
    void (*in)(void*, int) = nullptr;
    void* arg = nullptr;
    size_t sent = 0;
};

int p_open(void* h, int, void (*in)(void*, int), void (*)(void*), void* arg) {
    auto* p = static_cast<Port*>(h);
    p->in = in;
    p->arg = arg;
    return 0;
}
void p_close(void* h) { static_cast<Port*>(h)->in = nullptr; }
int p_output(void* h, int) {
    static_cast<Port*>(h)->sent++;
    return EINPROGRESS;
}
void p_getinfo(void*, struct midi_hw_info* mi) {
    mi->name = "fuzz port";
    mi->props = MIDI_PROP_CAN_INPUT;
}
void p_get_locks(void* h, struct kmutex** intr, struct kmutex** thread) {
    *intr = &static_cast<Port*>(h)->lock;
    *thread = nullptr;
}
const struct midi_hw_if port_hw = {p_open, p_close, p_output, p_getinfo, nullptr, p_get_locks};

constexpr int kPorts = 2;
struct device parent_dev;
struct device devs[kPorts];
struct midi_device md[kPorts];
Port ports[kPorts];
device_t table[kPorts];

const unsigned long requests[] = {
    SEQUENCER_RESET,     SEQUENCER_SYNC,          SEQUENCER_INFO,         SEQUENCER_CTRLRATE,
    SEQUENCER_NRSYNTHS,  SEQUENCER_NRMIDIS,       SEQUENCER_THRESHOLD,    SEQUENCER_PANIC,
    SEQUENCER_OUTOFBAND, SEQUENCER_GETTIME,       SEQUENCER_TMR_TIMEBASE, SEQUENCER_TMR_START,
    SEQUENCER_TMR_STOP,  SEQUENCER_TMR_CONTINUE,  SEQUENCER_TMR_TEMPO,    SEQUENCER_TMR_SOURCE,
    SEQUENCER_TMR_METRONOME, FIONBIO,             0x12345678,
};

void setup() {
    host::reset_machine_state();
    vfs_test::spec_env_up();
    host::softints_enable(false);
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    sequencerattach(1);
    for (int i = 0; i < kPorts; i++) {
        mutex_init(&ports[i].lock, MUTEX_DEFAULT, SPL_VM);
        devs[i].dv_parent = &parent_dev;
        devs[i].dv_private = &md[i];
        devs[i].dv_xname[0] = 'm';
        table[i] = &devs[i];
        md[i].dev = &devs[i];
        md[i].hw_if = &port_hw;
        md[i].hw_hdl = &ports[i];
    }
    midi_cd.cd_devs = table;
    midi_cd.cd_ndevs = kPorts;
    for (auto& m : md) midi_attach(&m);
}

dev_t node() { return devsw_dev(58, 0); }

void rw(bool write, uint8_t* buf, size_t n) {
    struct iovec iov = {buf, n};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = write ? UIO_WRITE : UIO_READ;
    uio_setup_sysspace(&uio);
    if (write) (void)sequencer_cdevsw.d_write(node(), &uio, IO_NDELAY);
    else (void)sequencer_cdevsw.d_read(node(), &uio, IO_NDELAY);
    if (uio.uio_resid > n) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready;
    if (!ready) setup();
    ready = true;
    if (sequencer_cdevsw.d_open(node(), FREAD | FWRITE, 0, curlwp) != 0) __builtin_trap();
    size_t i = 0;
    auto take = [&](size_t n) {
        const size_t k = n < size - i ? n : size - i;
        const uint8_t* p = data + i;
        i += k;
        return std::vector<uint8_t>(p, p + k);
    };
    while (i < size) {
        const uint8_t tag = data[i++] % 5;
        switch (tag) {
        case 0: {
            const size_t n = i < size ? data[i++] : 0;
            std::vector<uint8_t> b = take(n);
            rw(true, b.data(), b.size());
            break;
        }
        case 1: {
            const size_t k = i < size ? data[i++] % (sizeof requests / sizeof requests[0]) : 0;
            std::vector<uint8_t> arg = take(8);
            arg.resize(56);
            (void)sequencer_cdevsw.d_ioctl(node(), requests[k], arg.data(), FREAD | FWRITE, curlwp);
            break;
        }
        case 2:
            host::clock_advance(i < size ? data[i++] : 1);
            break;
        case 3: {
            const int p = i < size ? data[i++] % kPorts : 0;
            const size_t n = i < size ? data[i++] % 32 : 0;
            std::vector<uint8_t> b = take(n);
            if (ports[p].in == nullptr) break;
            mutex_enter(&ports[p].lock);
            for (uint8_t x : b) ports[p].in(ports[p].arg, x);
            mutex_exit(&ports[p].lock);
            host::softints_run();
            break;
        }
        default: {
            std::vector<uint8_t> b(i < size ? data[i++] : 8);
            rw(false, b.data(), b.size());
            break;
        }
        }
    }
    if (sequencer_cdevsw.d_close(node(), FREAD | FWRITE, 0, curlwp) != 0) __builtin_trap();
    host::softints_run();
    return 0;
}
