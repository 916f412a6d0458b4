// Core files: the state of one dump, the native core file's header and
// segment header, the ELF core file's process-information note, and the
// routines that choose the file and write it (kern/kern_core.cpp,
// kern/core_elf32.cpp, kern/core_sorvik.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"  // kauth_cred_t, enum uio_seg
#include "sys/uio.h"    // off_t

struct lwp;
struct vnode;
struct modinfo;

// One dump in progress: who dumps, into which vnode (locked for the whole
// dump), with which credential, and where the next byte goes.
struct core_output {
    struct lwp* co_lwp;
    struct vnode* co_vp;
    kauth_cred_t co_cred;
    off_t co_off;
};

// Native core file.  The magic words are stored big-endian: flags in the
// top 6 bits, the machine id in the next 10, the magic in the low 16; all
// other fields are little-endian.
#define CORE_MAGIC 0x147     // core header
#define CORESEGMAGIC 0x148   // segment header
#define CORE_CPU 0x1         // segment flags
#define CORE_DATA 0x2
#define CORE_STACK 0x4
#define MID_SORVIK_ARM 143   // this machine's id

constexpr uint32_t core_midmag(uint32_t magic, uint32_t mid, uint32_t flags) {
    const uint32_t w = ((flags & 0x3f) << 26) | ((mid & 0x3ff) << 16) | (magic & 0xffff);
    return ((w & 0xff) << 24) | ((w & 0xff00) << 8) | ((w >> 8) & 0xff00) | (w >> 24);  // stored big-endian
}
#define CORE_SETMAGIC(word, magic, mid, flags) ((word) = core_midmag((magic), (mid), (flags)))

#define CORE_NAMELEN 17

struct core {
    uint32_t c_midmag;          // CORE_MAGIC, the machine, flags
    uint16_t c_hdrsize;         // bytes of this header
    uint16_t c_seghdrsize;      // bytes of each segment header
    uint32_t c_nseg;            // segments following, the CPU's included
    char c_name[CORE_NAMELEN];  // command name, zero-filled
    uint8_t c_pad[3];
    uint32_t c_signo;           // the killing signal
    uint32_t c_ucode;           // its code
    uint32_t c_cpusize;         // bytes of the CPU segment's data
    uint32_t c_tsize;           // text, data and stack sizes in bytes
    uint32_t c_dsize;
    uint32_t c_ssize;
};
static_assert(sizeof(struct core) == 56);
static_assert(offsetof(struct core, c_signo) == 32);

struct coreseg {
    uint32_t c_midmag;  // CORESEGMAGIC, the machine, CORE_CPU/_DATA/_STACK
    uint32_t c_addr;    // start address in the process
    uint32_t c_size;    // bytes of data following
    uint32_t c_pad;
};
static_assert(sizeof(struct coreseg) == 16);

// ELF core file notes: the process note's name, the LWP notes' name
// ("Sorvik-CORE@<lid>"), and the note types.
#define ELF_NOTE_SORVIK_CORE_NAME "Sorvik-CORE"
#define ELF_NOTE_SORVIK_CORE_PROCINFO 1
#define PT_SORVIK_GETREGS 33    // struct reg, 68 bytes
#define PT_SORVIK_GETFPREGS 37  // struct fpreg, 280 bytes
#define SORVIK_ELFCORE_PROCINFO_VERSION 1

// The process-information note's descriptor.
struct sorvik_elfcore_procinfo {
    uint32_t cpi_version;     // SORVIK_ELFCORE_PROCINFO_VERSION
    uint32_t cpi_cpisize;     // sizeof this record
    uint32_t cpi_signo;       // the killing signal
    uint32_t cpi_sigcode;     // its code
    uint32_t cpi_sigpend[4];  // the process's and every LWP's pending set
    uint32_t cpi_sigmask[4];  // every LWP's blocked set, united
    uint32_t cpi_sigignore[4];
    uint32_t cpi_sigcatch[4];
    int32_t cpi_pid;
    int32_t cpi_ppid;
    int32_t cpi_pgrp;
    int32_t cpi_sid;
    uint32_t cpi_ruid;
    uint32_t cpi_euid;
    uint32_t cpi_svuid;
    uint32_t cpi_rgid;
    uint32_t cpi_egid;
    uint32_t cpi_svgid;
    uint32_t cpi_nlwps;
    char cpi_name[32];        // p_comm, zero-filled, last byte 0
    int32_t cpi_siglwp;       // the LWP that took the trap signal
};
static_assert(sizeof(struct sorvik_elfcore_procinfo) == 160);
static_assert(offsetof(struct sorvik_elfcore_procinfo, cpi_pid) == 80);
static_assert(offsetof(struct sorvik_elfcore_procinfo, cpi_name) == 124);

// The name patterns and set-id settings are in sys/proc.h.

extern "C" {
// Writes a core file of l's process named by pattern (NULL: the process's
// own pattern): the body behind coredump_vec.
int coredump(struct lwp* l, const char* pattern);
// Appends len bytes at data (seg: UIO_SYSSPACE kernel, UIO_USERSPACE the
// dumping process's memory) at the running offset.
int coredump_write(struct core_output* io, enum uio_seg seg, const void* data, size_t len);
// The running offset.
off_t coredump_offset(struct core_output* io);
// The two formats' writers, the execsw `coredump` entries.
int coredump_elf32(struct lwp* l, struct core_output* io);
int coredump_sorvik(struct lwp* l, struct core_output* io);
}

// The "coredump" module.
extern const struct modinfo modinfo_coredump;
