// The kernel's error numbers, in one place.  Kernel code built for the host
// tests must see these values, not the C library's (which numbers some of
// them differently), hence the #undef before each definition; the C
// library's header, where there is one, is read first, so that a later
// include of it changes nothing.
#pragma once

#if __has_include(<errno.h>)
#include <errno.h>
#endif

#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef EDEADLK
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef EBUSY
#undef EEXIST
#undef ENODEV
#undef ENOTDIR
#undef EISDIR
#undef ENOSPC
#undef ESTALE
#undef EINVAL
#undef EFBIG
#undef EROFS
#undef ENOTTY
#undef ETXTBSY
#undef EMLINK
#undef EAGAIN
#undef EALREADY
#undef EMSGSIZE
#undef EWOULDBLOCK
#undef EOPNOTSUPP
#undef ETIMEDOUT
#undef ENAMETOOLONG
#undef ENOTEMPTY
#undef EPROGMISMATCH
#undef EFTYPE
#undef ENOSYS
#undef ENOTSUP
#undef EOVERFLOW
#undef ERESTART
#undef EPASSTHROUGH

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
#define EDEADLK 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define ENOTBLK 15
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define EROFS 30
#define EMLINK 31
#define EAGAIN 35
#define EWOULDBLOCK EAGAIN
#define EALREADY 37
#define EMSGSIZE 40
#define EOPNOTSUPP 45
#define ETIMEDOUT 60
#define ENAMETOOLONG 63
#define ENOTEMPTY 66
#define ESTALE 70
#define EPROGMISMATCH 75
#define ENOSYS 78
#define EFTYPE 79
#define EOVERFLOW 84
#define ENOTSUP 86
// Not errors: a sleep to be restarted by the system-call layer, a call
// that has set the user registers itself, and an ioctl a driver does not
// know (pass it on).
#define ERESTART (-3)
#define EJUSTRETURN (-2)
#define EPASSTHROUGH (-4)
