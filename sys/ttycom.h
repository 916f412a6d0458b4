// Terminal ioctl requests and their records (the user interface).
#pragma once

#include <stdint.h>

// Window size: rows, columns, horizontal and vertical pixels; compared as
// opaque bytes.
struct winsize {
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

#define TTLINEDNAMELEN 32  // discipline names: at most 31 characters and a NUL

#define TIOCGWINSZ 0x40087468UL
#define TIOCSWINSZ 0x80087467UL
#define TIOCGETA 0x402c7413UL
#define TIOCSETA 0x802c7414UL
#define TIOCSETAW 0x802c7415UL
#define TIOCSETAF 0x802c7416UL
#define TIOCFLUSH 0x80047410UL
#define TIOCDRAIN 0x2000745eUL
#define TIOCSTART 0x2000746eUL
#define TIOCSTOP 0x2000746fUL
#define TIOCEXCL 0x2000740dUL
#define TIOCNXCL 0x2000740eUL
#define TIOCHPCL 0x20007402UL
#define TIOCGETD 0x4004741aUL
#define TIOCGLINED 0x40207442UL
#define TIOCSETD 0x8004741bUL
#define TIOCSLINED 0x80207443UL
#define TIOCGQSIZE 0x40047481UL
#define TIOCSQSIZE 0x80047480UL
#define TIOCOUTQ 0x40047473UL
#ifndef TIOCGPGRP
#define TIOCGPGRP 0x40047477UL
#endif
#ifndef TIOCSPGRP
#define TIOCSPGRP 0x80047476UL
#endif
#define TIOCGSID 0x40047463UL
#ifndef TIOCSCTTY
#define TIOCSCTTY 0x20007461UL
#endif
#define TIOCNOTTY 0x20007471UL
#define TIOCSTI 0x80017472UL
#define TIOCSTAT 0x80047465UL
#define TIOCCONS 0x80047462UL
#define TIOCEXT 0x80047460UL

// Descriptor-generic requests terminals answer.
#ifndef FIONREAD
#define FIONREAD 0x4004667fUL
#endif
#ifndef FIONBIO
#define FIONBIO 0x8004667eUL
#endif
#ifndef FIOASYNC
#define FIOASYNC 0x8004667dUL
#endif
#ifndef FIOSETOWN
#define FIOSETOWN 0x8004667cUL
#endif
#ifndef FIOGETOWN
#define FIOGETOWN 0x4004667bUL
#endif
#ifndef FIONWRITE
#define FIONWRITE 0x40046679UL
#endif
#ifndef FIONSPACE
#define FIONSPACE 0x40046678UL
#endif

// Pseudo-terminal master requests.
#define TIOCPKT 0x80047470UL
#define TIOCUCNTL 0x80047466UL
#define TIOCREMOTE 0x80047469UL
#define TIOCSIG 0x2000745fUL
#define TIOCGRANTPT 0x20007447UL
#define TIOCPTMGET 0x48087446UL
#define TIOCPTSNAME 0x48087448UL
#define UIOCCMD_GROUP 0x20007500UL  // user-control group: code & ~0xff

// Packet-mode control byte bits.
#define TIOCPKT_DATA 0x00
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

// Flush directions.
#define FREAD_DIR 0x1
#define FWRITE_DIR 0x2

// The pty pair record of TIOCPTMGET.
struct ptmget {
    int cfd;
    int sfd;
    char cn[1024];
    char sn[1024];
};
static_assert(sizeof(struct ptmget) == 2056);
