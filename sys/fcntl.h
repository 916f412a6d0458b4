// The descriptor-control interface user programs see: fcntl commands, the
// record-lock argument, flock operations, posix_fadvise advice, and the
// open-mode bits that sys/file.h does not already give.  The open-file
// flags themselves (FREAD, FNONBLOCK, FILE_FLOCKED ...) and F_SETFL are in
// sys/file.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/file.h"

// Open modes: the access mode in the low two bits (file flags are the mode
// plus 1: FREAD 1, FWRITE 2).
#define O_RDONLY 0x00000000
#define O_WRONLY 0x00000001
#define O_RDWR 0x00000002
#define O_ACCMODE 0x00000003
#define O_NONBLOCK 0x00000004
#define O_APPEND 0x00000008
#define O_SHLOCK 0x00000010
#define O_EXLOCK 0x00000020
#define O_ASYNC 0x00000040
#define O_SYNC 0x00000080
#define O_FSYNC O_SYNC
#define O_DSYNC 0x00010000
#define O_RSYNC 0x00020000
#define O_ALT_IO 0x00040000
#define O_DIRECT 0x00080000
#define O_CLOEXEC 0x00400000
#define O_SEARCH 0x00800000
#define O_NOSIGPIPE 0x01000000
#define O_NDELAY O_NONBLOCK

// The open mode as file flags and back.
#define FFLAGS(oflags) ((oflags) + 1)
#define OFLAGS(fflags) ((fflags) - 1)

// fcntl commands (F_SETFL 4 is in sys/file.h).
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_GETOWN 5
#define F_SETOWN 6
#define F_GETLK 7
#define F_SETLK 8
#define F_SETLKW 9
#define F_CLOSE_ABOVE 10
#define F_HIGHEST_FD 11
#define F_DUPFD_CLOEXEC 12
#define F_GET_NOSIGPIPE 13
#define F_SET_NOSIGPIPE 14

// F_GETFD/F_SETFD's close-on-exec bit.
#define FD_CLOEXEC 1

// File-system control commands: bit 31 marks one; the argument block's
// length is in bits 16-27 and its direction in bits 28-30.
#define F_FSCTL 0x80000000u
#define F_FSVOID 0x40000000u  // the argument word itself is the block
#define F_FSOUT 0x20000000u   // copied out after the call
#define F_FSIN 0x10000000u    // copied in before the call
#define F_FSDIRMASK 0x70000000u
#define F_PARAM_MASK 0xfffu
#define F_PARAM_LEN(cmd) (((cmd) >> 16) & F_PARAM_MASK)

// Lock types (struct flock l_type, struct lockf lf_type).
#define F_RDLCK 1
#define F_UNLCK 2
#define F_WRLCK 3

// Lock flags handed to VOP_ADVLOCK.
#define F_WAIT 0x010   // sleep while the request is blocked
#define F_FLOCK 0x020  // whole-file lock owned by an open file
#define F_POSIX 0x040  // record lock owned by a process

// l_whence (and lseek's whence).
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// The record-lock argument of F_GETLK, F_SETLK and F_SETLKW (user ABI).
struct flock {
    int64_t l_start;  // off_t
    int64_t l_len;    // 0: to end of file and beyond; negative: before start
    int32_t l_pid;    // F_GETLK: the blocking owner, -1 for an flock lock
    int16_t l_type;   // F_RDLCK, F_UNLCK, F_WRLCK
    int16_t l_whence; // SEEK_SET, SEEK_CUR, SEEK_END
};
static_assert(sizeof(struct flock) == 24, "struct flock");
static_assert(offsetof(struct flock, l_len) == 8 && offsetof(struct flock, l_pid) == 16);
static_assert(offsetof(struct flock, l_type) == 20 && offsetof(struct flock, l_whence) == 22);

// flock operations.
#define LOCK_SH 0x01
#define LOCK_EX 0x02
#define LOCK_NB 0x04
#define LOCK_UN 0x08

// posix_fadvise advice.
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

// fpathconf's names the special and fifo nodes answer, and the largest
// atomic pipe write (the host test build's C library has its own).
#undef _PC_LINK_MAX
#undef _PC_MAX_CANON
#undef _PC_MAX_INPUT
#undef _PC_PIPE_BUF
#undef _PC_CHOWN_RESTRICTED
#undef _PC_VDISABLE
#undef _PC_SYNC_IO
#undef PIPE_BUF
#define _PC_LINK_MAX 1
#define _PC_MAX_CANON 2
#define _PC_MAX_INPUT 3
#define _PC_PIPE_BUF 6
#define _PC_CHOWN_RESTRICTED 7
#define _PC_VDISABLE 9
#define _PC_SYNC_IO 10
#define PIPE_BUF 512

// Generic ioctls every descriptor answers or its object sees.
#define FIOCLEX 0x20006601UL
#define FIONCLEX 0x20006602UL
#define FIO_SETCLOEXEC FIOCLEX
#define FIO_CLRCLOEXEC FIONCLEX
#define FIOGETOWN 0x4004667bUL
#define FIOSETOWN 0x8004667cUL
#define FIO_GETOWNER FIOGETOWN
#define FIO_SETOWNER FIOSETOWN
#define FIO_SETASYNC FIOASYNC
#define FIO_SETNBIO FIONBIO

// The ioctl command word: direction in bits 29-31, argument length in
// bits 16-28, group letter in bits 8-15, number in bits 0-7.
#define IOCPARM_MASK 0x1fffu
#define IOCPARM_SHIFT 16
#define IOCGROUP_SHIFT 8
#define IOCPARM_LEN(x) (((x) >> IOCPARM_SHIFT) & IOCPARM_MASK)
#define IOCBASECMD(x) ((x) & ~(IOCPARM_MASK << IOCPARM_SHIFT))
#define IOCGROUP(x) (((x) >> IOCGROUP_SHIFT) & 0xff)
#define IOCPARM_MAX 4096u  // the largest argument block sys_ioctl copies
#define IOC_VOID 0x20000000UL
#define IOC_OUT 0x40000000UL
#define IOC_IN 0x80000000UL
#define IOC_INOUT (IOC_IN | IOC_OUT)
#define IOC_DIRMASK 0xe0000000UL
#define _IOC(inout, group, num, len) \
    ((inout) | ((unsigned long)((len) & IOCPARM_MASK) << IOCPARM_SHIFT) | ((group) << IOCGROUP_SHIFT) | (num))
#define _IO(g, n) _IOC(IOC_VOID, (g), (n), 0)
#define _IOR(g, n, t) _IOC(IOC_OUT, (g), (n), sizeof(t))
#define _IOW(g, n, t) _IOC(IOC_IN, (g), (n), sizeof(t))
#define _IOWR(g, n, t) _IOC(IOC_INOUT, (g), (n), sizeof(t))
static_assert(_IOC(IOC_IN, 'f', 126, 4) == FIO_SETNBIO && _IOC(IOC_VOID, 'f', 1, 0) == FIO_SETCLOEXEC);
