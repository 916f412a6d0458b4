// CPU frequency: one machine-dependent back end registers its table of
// operating states; the framework measures each state's switch time, keeps
// the table in falling frequency order, and gets and sets the frequency of
// one CPU or of all.  cpufreq_lock (adaptive) guards the record; the back
// end's functions run on their CPUs by cross-call while it is held.
#pragma once

#include <stdint.h>

struct cpu_info;

#define CPUFREQ_NAME_MAX 16
#define CPUFREQ_STATE_MAX 32
#define CPUFREQ_LATENCY_MAX UINT32_MAX
#define CPUFREQ_STATE_ENABLED 0xfffffffeu
#define CPUFREQ_STATE_DISABLED 0xffffffffu

struct cpufreq_state_rec {
    uint32_t cfs_mhz;      // MHz
    uint32_t cfs_power;    // the back end's power figure
    uint32_t cfs_latency;  // measured switch time, microseconds
    uint32_t cfs_index;    // position in the table
};
typedef struct cpufreq_state_rec cpufreq_state_t;

struct cpufreq_rec {
    char cfr_name[CPUFREQ_NAME_MAX];
    uint32_t cfr_nstates;
    uint8_t cfr_mp;
    uint8_t cfr_init;  // a back end is registered
    void* cfr_cookie;
    void (*cfr_get_freq)(void* cookie, void* mhz);  // *(uint32_t*)mhz = current
    void (*cfr_set_freq)(void* cookie, void* mhz);  // switch to *(uint32_t*)mhz
    uint32_t cfr_saved;
    struct cpufreq_state_rec cfr_states[CPUFREQ_STATE_MAX];
};

extern "C" {
void cpufreq_init(void);
int cpufreq_register(struct cpufreq_rec* cf);
void cpufreq_deregister(void);
void cpufreq_suspend(struct cpu_info* ci);
void cpufreq_resume(struct cpu_info* ci);
uint32_t cpufreq_get(struct cpu_info* ci);
int cpufreq_get_backend(struct cpufreq_rec* dst);
int cpufreq_get_state(uint32_t mhz, struct cpufreq_state_rec* cfs);
int cpufreq_get_state_index(uint32_t index, struct cpufreq_state_rec* cfs);
void cpufreq_set(struct cpu_info* ci, uint32_t mhz);
void cpufreq_set_all(uint32_t mhz);
}
