// The host stand-in's kernel threads: a uniprocessor switch between threads
// with stacks of their own (ucontext), so that mi_switch, sleeping, waking,
// turnstile blocking and timeouts really run in host tests.
//
// Every test starts with the boot thread lwp0 on the CPU (the GoogleTest
// thread itself), the sleep table, the run queue and the idle thread set
// up, and clock tick 0.  Time moves only when a test calls clock_advance or
// when every thread is blocked: the idle thread then ticks the real callout
// wheel up to the next pending callout, so a schedule is the same on every
// run.  All blocked
// with no callout pending is a deadlock: the stand-in prints the threads
// and aborts.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct lwp;
struct cpu_info;

namespace host {

// Creates an embryonic kernel thread that will run fn(arg) at priority pri
// (l_stat LSIDL, not yet runnable: thread_start or setrunnable).  When fn
// returns the thread exits.  The name is kept for messages and traces.
struct lwp* thread_create(const char* name, void (*fn)(void*), void* arg, int pri);
// thread_create and setrunnable.
struct lwp* thread_start(const char* name, void (*fn)(void*), void* arg, int pri);
// Ends the calling thread as if its function had returned.
[[noreturn]] void thread_exit();
// True once the thread's function has returned.
bool thread_done(const struct lwp* l);
const char* thread_name(const struct lwp* l);

// The calling thread gives the CPU away until every thread created since
// the test began has finished (the caller being the best runnable thread
// is no obstacle: it lowers itself to priority 0 meanwhile).
void run_all();

// Lets every runnable thread run until it blocks or ends, the caller
// staying at the back meanwhile; it stops early when the caller is still
// the best thread (a lock it holds lent it a better priority).
void run_ready();

// Advances the clock by n ticks, firing due callouts in the calling thread.
void clock_advance(int n);

// A trace tests may append to from their threads, to check an order.
extern std::vector<std::string> trace;

// Requests through cpu_need_resched since the test began.
struct resched_record {
    int count;
    int last_flags;
    int all_flags;
};
extern resched_record resched;

// Between tests (reset_machine_state): threads_teardown empties the run
// queue and frees the threads while the CPU record still describes them;
// threads_reset sets everything up again on the cleared record.
void threads_teardown();
void threads_reset();

}  // namespace host
