// The clock interrupts and their surroundings: the board's clock hooks
// (hardclock, statclock and their rates) and the clock code's own entry
// points and tunables (kern/kern_clock.cpp).
#pragma once

#include <stdint.h>

struct lwp;
struct proc;
struct timecounter;
struct trapframe;

extern "C" {
// The board's clocks (arch/cats/dc21285_clock.cpp; a double on the host).
void cpu_initclocks(void);
void setstatclockrate(int rate);
void hardclock(struct trapframe* frame);
void statclock(struct trapframe* frame);

extern struct timecounter intr_timecounter;
extern int tickadj, profhz, psratio, psdiv, schedhz, hardscheddiv, profprocs, profsrc;
void initclocks(void);
void schedclock(struct lwp* l);
void startprofclock(struct proc* p);
void stopprofclock(struct proc* p);
uint32_t get_intr_timecount(struct timecounter* tc);
}
