// Fake kernel memory for the inspection commands' host tests: records
// built in one low arena (so that their addresses fit a debugger
// expression), a table of symbol words, and the checked reader over both,
// which refuses any byte outside a record the test built.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ddb/db_access.h"
#include "ddb/db_proc.h"
#include "ddb/tests/db_console_fixture.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

namespace insp {

struct Range {
    uintptr_t start;
    size_t size;
};
inline std::vector<Range> readable;
inline std::map<std::string, uintptr_t> symbols;
inline char* arena;
inline size_t arena_used;
constexpr size_t kArenaSize = 1 << 20;

inline void allow(const void* p, size_t size) { readable.push_back({reinterpret_cast<uintptr_t>(p), size}); }

inline bool is_readable(uintptr_t addr, size_t size) {
    for (const Range& r : readable)
        if (addr >= r.start && addr - r.start <= r.size && size <= r.size - (addr - r.start)) return true;
    return false;
}

// size zeroed bytes in the arena, readable.
inline void* alloc(size_t size, size_t align = 64) {
    arena_used = (arena_used + align - 1) & ~(align - 1);
    if (arena_used + size > kArenaSize) throw std::runtime_error("fake kernel arena full");
    void* p = arena + arena_used;
    arena_used += size;
    memset(p, 0, size);
    allow(p, size);
    return p;
}

template <typename T>
T* make() {
    return static_cast<T*>(alloc(sizeof(T), alignof(T) > 64 ? alignof(T) : 64));
}

inline const char* str(const char* s) {
    char* p = static_cast<char*>(alloc(strlen(s) + 1, 1));
    memcpy(p, s, strlen(s) + 1);
    return p;
}

// A symbol whose word is value.
template <typename T>
T* symbol(const char* name, T value) {
    T* word = make<T>();
    *word = value;
    symbols[name] = reinterpret_cast<uintptr_t>(word);
    return word;
}

inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// What the console shows of text: the output layer sends white space
// only before something visible, and tabs as spaces to the next stop.
inline std::string shown(const std::string& text) {
    std::string out, pending;
    size_t column = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            size_t to = c == ' ' ? column + 1 : (column / 8 + 1) * 8;
            pending.append(to - column, ' ');
            column = to;
        } else if (c == '\n') {
            pending.clear();
            out += c;
            column = 0;
        } else {
            out += pending;
            pending.clear();
            out += c;
            column++;
        }
    }
    return out + pending;
}

inline unsigned long ul(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
inline db_expr_t expr(const void* p) { return static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(p)); }

class Memory : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        db_max_line = 0;  // no pauses: listings here run past a page
        if (arena == nullptr) {
            void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            ASSERT_NE(p, MAP_FAILED);
            arena = static_cast<char*>(p);
        }
        arena_used = 0;
        readable.clear();
        symbols.clear();
        procs_.clear();
        allproc_ = symbol<struct proc*>("allproc_head", nullptr);
        alllwp_ = symbol<struct lwp*>("alllwp_head", nullptr);
    }

    // A process on the live list, after those made before.
    struct proc* add_proc(pid_t pid, const char* comm, int stat = SACTIVE) {
        auto* p = make<struct proc>();
        p->p_pid = pid;
        p->p_stat = static_cast<char>(stat);
        strncpy(p->p_comm, comm, sizeof p->p_comm - 1);
        struct proc** link = allproc_;
        while (*link != nullptr) link = &(*link)->p_list.le_next;
        *link = p;
        procs_.push_back(p);
        return p;
    }

    // An LWP of p, last on its list and on the list of all LWPs.
    struct lwp* add_lwp(struct proc* p, int lid, int stat = LSSLEEP) {
        auto* l = make<struct lwp>();
        l->l_lid = lid;
        l->l_stat = stat;
        l->l_proc = p;
        struct lwp** link = &p->p_lwps;
        while (*link != nullptr) link = &(*link)->l_sibling.le_next;
        *link = l;
        link = alllwp_;
        while (*link != nullptr) link = &(*link)->l_list.le_next;
        *link = l;
        p->p_nlwps++;
        return l;
    }

    std::string output() const { return ddbtest::out; }

    struct proc** allproc_ = nullptr;
    struct lwp** alllwp_ = nullptr;
    std::vector<struct proc*> procs_;
};

// Runs a handler under a recovery point with the command line text (for
// the handlers that read their own arguments); false when it left through
// db_error.
inline bool run_line(const std::string& text, db_cmdfcn_t* fcn) {
    if (text.size() >= sizeof db_line) return false;
    memcpy(db_line, text.data(), text.size());
    db_flush_lex();
    db_set_line(db_line, db_line + text.size());
    static db_cmdfcn_t* run;
    run = fcn;
    return ddbtest::run_recovering([] { run(0, false, -1, ""); });
}

}  // namespace insp
