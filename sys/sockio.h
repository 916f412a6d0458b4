// Socket ioctl requests of group 's' (the interface requests of group 'i'
// belong to the interface layer).
#pragma once

#include "sys/fcntl.h"
#include "sys/file.h"

// Bytes in a socket's send buffer, and the room left in it.
#define FIO_SEND_QUEUED FIONWRITE
#define FIO_SEND_SPACE FIONSPACE

#define SIOCSHIWAT _IOW('s', 0, int)
#define SIOCGHIWAT _IOR('s', 1, int)
#define SIOCSLOWAT _IOW('s', 2, int)
#define SIOCGLOWAT _IOR('s', 3, int)
#define SIOCATMARK _IOR('s', 7, int)  // 1 at the out-of-band mark
#define SIOCSPGRP _IOW('s', 8, int)   // the owner of SIGIO and SIGURG
#define SIOCGPGRP _IOR('s', 9, int)

static_assert(SIOCATMARK == 0x40047307 && SIOCSPGRP == 0x80047308 && SIOCGPGRP == 0x40047309,
              "socket ioctl request codes");
