// The console the debugger's board tests print to: it keeps what arrives
// (without carriage returns when asked) and answers every read with a
// newline; and a run of debugger code on it under a recovery point of its
// own, as the command loop gives.
#pragma once

#include <stddef.h>

#include <machine/pmap.h>
#include <machine/pte.h>
#include <machine/setjmp.h>

#include "ddb/db_command.h"
#include "sys/cons.h"

namespace db_board {

inline char seen[512];
inline size_t seen_len;
inline bool drop_cr;

// The kernel's descriptor of va: its page's, or its section's; 0 unmapped.
inline pt_entry_t descriptor_of(vaddr_t va) {
    pd_entry_t* pde = nullptr;
    pt_entry_t* pte = nullptr;
    if (!pmap_get_pde_pte(pmap_kernel(), va, &pde, &pte)) return 0;
    return pte != nullptr ? *pte : *pde;
}

// The instruction of fn that loads its answer (mov r0, #41), which the
// text-write cases patch; null when its first 16 words hold none.
inline const uint32_t* answer_word(int (*fn)(void)) {
    const auto* text = reinterpret_cast<const uint32_t*>(fn);
    for (int i = 0; i < 16; i++)
        if (text[i] == 0xe3a00029u) return &text[i];
    return nullptr;
}

inline void clear() {
    seen_len = 0;
    seen[0] = '\0';
}

inline int no_getc(dev_t) { return '\n'; }
inline void record_putc(dev_t, int c) {
    if (drop_cr && c == '\r') return;
    if (seen_len + 1 < sizeof seen) seen[seen_len++] = static_cast<char>(c);
    seen[seen_len] = '\0';
}
inline struct consdev record_cons = {nullptr, nullptr, no_getc, record_putc, nullptr, nullptr, nullptr, nullptr, 0,
                                     CN_NORMAL};

inline kjmpbuf_t jb;

// Runs fn with the console recording from empty; false when it left
// through db_error.
template <typename Fn>
bool run_recording(Fn fn) {
    clear();
    kjmpbuf_t* saved = db_recover;
    db_recover = &jb;
    struct consdev* saved_cn = cn_tab;
    cn_tab = &record_cons;
    volatile bool whole = false;
    if (setjmp(&jb) == 0) {
        fn();
        whole = true;
    }
    cn_tab = saved_cn;
    db_recover = saved;
    return whole;
}

}  // namespace db_board
