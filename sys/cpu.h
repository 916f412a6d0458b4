// The machine-independent side of the CPUs: attachment, idle threads,
// lookup, state changes and the model string.
#pragma once

#include <machine/cpu.h>

#include "sys/kcpuset.h"
#include "sys/mutex.h"

#define MAXCPUS 1
#define CPU_MODEL_LEN 128

// The control device's state record (44 bytes in the caller's buffer).
struct cpustate {
    u_int cs_id;           // CPU index (in)
    uint8_t cs_online;
    uint8_t cs_intr;
    uint8_t cs_unused[2];
    uint32_t cs_lastmod;   // time of the last state change, low 32 bits
    uint32_t cs_reserved[4];
    int32_t cs_lastmodhi;  // its high 32 bits
    uint32_t cs_intrcnt;   // interrupt handlers plus 1
    uint32_t cs_hwid;
    uint32_t cs_reserved2;
};
static_assert(sizeof(struct cpustate) == 44, "the control device's record");

#define IOC_CPU_SETSTATE 0x802c6300UL
#define IOC_CPU_GETSTATE 0xc02c6301UL
#define IOC_CPU_GETCOUNT 0x40046302UL
#define IOC_CPU_MAPID 0xc0046303UL

struct cdevsw;
struct lwp;
typedef uint64_t dev_t_k;

extern "C" {
extern kmutex_t cpu_lock;
extern kcpuset_t* kcpuset_attached;
extern kcpuset_t* kcpuset_running;
extern u_int ncpu;
extern u_int ncpuonline;
extern struct cpu_info** cpu_infos;
extern char cpu_model[CPU_MODEL_LEN];
extern int maxcpus;
// Every CPU runs: set by start-up once they all do.  Before that the
// per-CPU areas are changed directly instead of by cross-calls.
extern bool mp_online;

void mi_cpu_init(void);
int mi_cpu_attach(struct cpu_info* ci);
int create_idle_lwp(struct cpu_info* ci);
[[noreturn]] void idle_loop(void* dummy);
struct cpu_info* cpu_lookup(u_int idx);
int cpu_setstate(struct cpu_info* ci, bool online);
int cpu_setintr(struct cpu_info* ci, bool intr);
u_int cpu_intr_count(struct cpu_info* ci);
bool cpu_softintr_p(void);
void cpuctlattach(int n);
int cpuctl_ioctl(dev_t_k dev, u_long cmd, void* data, int flag, struct lwp* l);
extern const struct cdevsw cpuctl_cdevsw;
}
void cpu_setmodel(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* cpu_getmodel(void);
