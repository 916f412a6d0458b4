// Soft interrupts: deferred work that runs in a per-CPU thread of its
// level, switched to directly (without the scheduler) when the interrupt
// priority level allows it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct lwp;
struct cpu_info;

// softint_establish flags: the level in bits 0-7, then options.
#define SOFTINT_BIO 0x0000
#define SOFTINT_CLOCK 0x0001
#define SOFTINT_SERIAL 0x0002
#define SOFTINT_NET 0x0003
#define SOFTINT_LVLMASK 0x00ff
#define SOFTINT_MPSAFE 0x0100
#define SOFTINT_RCPU 0x0200     // may be scheduled on another CPU
#define SOFTINT_PENDING 0x1000  // queued
#define SOFTINT_ACTIVE 0x2000   // running
#define SOFTINT_COUNT 4

// Legacy network interrupt numbers with a soft interrupt of their own.
#define NETISR_ATALK 16
#define NETISR_ARP 28
#define NETISR_MAX 35

extern "C" {
extern u_int softint_bytes;
extern u_int softint_max;
extern void* softint_netisrs[NETISR_MAX];

void softint_init(struct cpu_info* ci);
void* softint_establish(u_int flags, void (*func)(void*), void* arg);
void softint_disestablish(void* cookie);
void softint_schedule(void* cookie);
void softint_schedule_cpu(void* cookie, struct cpu_info* ci);
void schednetisr(int isr);
void softint_dispatch(struct lwp* pinned, int s);
void softint_block(struct lwp* l);
[[noreturn]] void softint_thread(void* arg);
}
