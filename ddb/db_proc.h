// Walks over the frozen system's processes, LWPs and CPUs for the
// debugger.  Every link is read through the checked readers, so a damaged
// list ends a walk (an unreadable record reads as zeros) instead of
// faulting inside the debugger.
#pragma once

#include <stddef.h>

#include "sys/proc.h"

struct cpu_info;

typedef pid_t_k pid_t;

// The first process on the live list, the one after p, and the first whose
// id is pid (null when none).
struct proc* db_proc_first(void);
struct proc* db_proc_next(struct proc* p);
struct proc* db_proc_find(pid_t pid);

// The first LWP on the list of all LWPs and the one after l.
struct lwp* db_lwp_first(void);
struct lwp* db_lwp_next(struct lwp* l);

// The CPU records: the first refreshes db_ncpu and db_cpu_infos; next is
// null after the last CPU.
extern u_int db_ncpu;
extern struct cpu_info** db_cpu_infos;
struct cpu_info* db_cpu_first(void);
struct cpu_info* db_cpu_next(struct cpu_info* ci);

// size bytes at the kernel address kaddr into buf; an unreadable part
// stays zero.
void db_copy_record(const void* kaddr, void* buf, size_t size);

// Storage for one copied record: plain bytes, so no constructor runs.
template <typename T>
struct db_record {
    alignas(T) unsigned char bytes[sizeof(T)];
    T* get() { return reinterpret_cast<T*>(bytes); }
    T* operator->() { return get(); }
    // A whole copy of the record at kaddr; returns the copy.
    T* copy_from(const T* kaddr) {
        db_copy_record(kaddr, bytes, sizeof bytes);
        return get();
    }
};
// At most len - 1 characters of the string at addr, always NUL-terminated
// (empty for a null addr).
void db_copy_string(const char* addr, char* buf, size_t len);

// Prints each LWP whose kernel stack holds addr.
void db_lwp_whatis(uintptr_t addr, void (*pr)(const char*, ...));
