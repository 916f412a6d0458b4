// The parts of the core writers that the host tests reach directly
// (kern/kern_core.cpp, kern/core_elf32.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/exec_elf.h"

struct proc;
struct lwp;
struct coredump_region;

// Expands the escapes of pattern src for p into dst (len bytes, NUL
// included): 0, or ENAMETOOLONG when the name does not fit.
int coredump_buildname(struct proc* p, char* dst, const char* src, size_t len);

// The notes of an ELF core: a chain of 4096-byte buffers, each a link
// word and kNoteData bytes, every one but the last full.
constexpr size_t kNoteData = 4092;
struct note_buf {
    struct note_buf* nb_next;
    uint8_t nb_data[kNoteData];
};
struct note_state {
    struct note_buf* ns_first;
    struct note_buf* ns_cur;  // the buffer being filled
    size_t ns_used;           // bytes used in ns_cur
    size_t ns_size;           // bytes of notes in all
    bool ns_nosleep;          // under a spin or process lock: no waiting allocation
    int ns_error;             // ENOMEM when a buffer could not be had
};
// Makes room for len more bytes without allocating later.
void note_reserve(struct note_state* ns, size_t len);
// Frees every buffer.
void note_free(struct note_state* ns);
// Appends len bytes, then zero bytes up to a multiple of 4.
void save_note_bytes(struct note_state* ns, const void* data, size_t len);
// Appends one note: header, name with its NUL, descriptor.
void coredump_savenote_elf32(struct note_state* ns, unsigned int type, const char* name, const void* data,
                             size_t len);
// The two register notes of l, named for its id.
int coredump_note_elf32(struct lwp* l, struct note_state* ns);
// All the notes of l's process: its own, then l's, then every other
// LWP's in list order.
int coredump_elf32_notes(struct lwp* l, struct note_state* ns);

// Fills the ELF core header for n program headers (and, for n of 0xffff
// or more, the single section header that carries the count): returns
// whether the section header is part of the file.
bool coredump_elf32_header(Elf32_Ehdr* eh, Elf32_Shdr* sh, uint32_t n);

// The end of [start, realend) once trailing zero words are dropped,
// reading the memory backward in chunks of at most 1024 bytes through
// read (0 or an error, which ends the scan).
typedef int (*core_read_fn)(void* ctx, vaddr_t va, void* buf, size_t len);
int coredump_trimmed_end(vaddr_t start, vaddr_t realend, core_read_fn read, void* ctx, vaddr_t* endp);

// The walk callbacks.
int coredump_getseghdrs_elf32(struct coredump_region* r);
int coredump_writesegs_sorvik(struct coredump_region* r);
