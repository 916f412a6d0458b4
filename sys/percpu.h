// Per-CPU storage: every CPU's own copy of a variable.
//
// A handle is the byte offset of the variable in every CPU's area (never
// 0: offsets start at 8).  Offsets come from the arena "percpu", which
// grows on demand; growing replaces every CPU's area by a larger copy, so
// pointers into an area are only valid between percpu_getref and
// percpu_putref (own CPU, preemption off) or percpu_traverse_enter and
// percpu_traverse_exit (any CPU, swap lock held as reader).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct cpu_info;
struct vmem;

// A CPU's area; ci_data.cpu_percpu points at its record.
struct percpu_cpu {
    size_t pcc_size;
    void* pcc_data;
};

typedef struct percpu percpu_t;  // opaque: the offset
typedef void (*percpu_callback_t)(void* p, void* arg, struct cpu_info* ci);

extern struct vmem* percpu_offset_arena;
extern size_t percpu_nextoff;  // end of the space handed to the arena

extern "C" {
void percpu_init(void);
void percpu_init_cpu(struct cpu_info* ci);
// May sleep; every CPU's copy is zeroed.  NULL on failure.
percpu_t* percpu_alloc(size_t size);
void percpu_free(percpu_t* pc, size_t size);
void* percpu_getref(percpu_t* pc);
void percpu_putref(percpu_t* pc);
void percpu_traverse_enter(void);
void percpu_traverse_exit(void);
void* percpu_getptr_remote(percpu_t* pc, struct cpu_info* ci);
void percpu_foreach(percpu_t* pc, percpu_callback_t cb, void* arg);
}

// Adds v to the 64-bit counter at index i of pc on this CPU, for
// statistics bumped once or more per packet.  On the board the reference
// pair is dearer than the add: masking IRQs across the load of the area
// and the store shuts out both a move to another CPU and a swap of the
// area (which runs on this CPU at splhigh).
#if defined(__arm__)
#include <machine/armreg.h>
#include <machine/cpu.h>

static inline void percpu_add64(percpu_t* pc, size_t i, uint64_t v) {
    const uint32_t psr = cpsr_get();
    cpsr_set_c(psr | I32_bit);
    auto* pcc = static_cast<struct percpu_cpu*>(curcpu()->ci_data.cpu_percpu);
    reinterpret_cast<uint64_t*>(static_cast<char*>(pcc->pcc_data) + reinterpret_cast<uintptr_t>(pc))[i] += v;
    cpsr_set_c(psr);
}
#else
static inline void percpu_add64(percpu_t* pc, size_t i, uint64_t v) {
    static_cast<uint64_t*>(percpu_getref(pc))[i] += v;
    percpu_putref(pc);
}
#endif
