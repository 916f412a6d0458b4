// Terminal settings as programs see them: the 44-byte termios record, its
// flag bits and control-character slots.  The values are part of the
// user interface; the size, stop and parity bits of c_cflag belong to the
// drivers.
#pragma once

#include <stdint.h>

typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef int speed_t;

#define NCCS 20
#undef _POSIX_VDISABLE  // the host C library's differs
#define _POSIX_VDISABLE 0xff

// c_cc slots.
#define VEOF 0
#define VEOL 1
#define VEOLALT 2
#define VERASE 3
#define VWORDERASE 4
#define VKILL 5
#define VRETYPE 6
#define VINTR 8
#define VQUIT 9
#define VSUSP 10
#define VDELAYSUSP 11
#define VSTART 12
#define VSTOP 13
#define VLITERAL 14
#define VFLUSHOUT 15
#define VMIN 16
#define VTIME 17
#define VINFO 18

// c_iflag
#define IGNBRK 0x00000001
#define BRKINT 0x00000002
#define IGNPAR 0x00000004
#define PARMRK 0x00000008
#define INPCK 0x00000010
#define ISTRIP 0x00000020
#define INLCR 0x00000040
#define IGNCR 0x00000080
#define ICRNL 0x00000100
#define IXON 0x00000200
#define IXOFF 0x00000400
#define IXANY 0x00000800
#define IBELFULL 0x00002000

// c_oflag
#define OPOST 0x00000001
#define ONLCR 0x00000002
#define OTABEXPAND 0x00000004
#define ODROPEOT 0x00000008
#define OCRNL 0x00000010
#define ONOCR 0x00000020
#define ONLRET 0x00000040

// c_cflag
#define CKEEPHW 0x00000001
#define CSIZE 0x00000300
#define CS5 0x00000000
#define CS6 0x00000100
#define CS7 0x00000200
#define CS8 0x00000300
#define CSTOPB 0x00000400
#define CREAD 0x00000800
#define PARENB 0x00001000
#define PARODD 0x00002000
#define HUPCL 0x00004000
#define CLOCAL 0x00008000
#define CFLOWRTS 0x00010000
#define CFLOWDTR 0x00020000
#define CFLOWDCD 0x00100000
#define CHWFLOW (CFLOWRTS | CFLOWDTR | CFLOWDCD)  // 0x130000

// c_lflag
#define ECHOKILLERASE 0x00000001
#define ECHOE 0x00000002
#define ECHOK 0x00000004
#define ECHO 0x00000008
#define ECHONL 0x00000010
#define ECHOHARDCOPY 0x00000020
#define ECHOCARET 0x00000040
#define ISIG 0x00000080
#define ICANON 0x00000100
#define WERASEALNUM 0x00000200
#define IEXTEN 0x00000400
#define LEXTERNAL 0x00000800
#define TOSTOP 0x00400000
#define LDISCARDING 0x00800000
#define LNOSTATUS 0x02000000
#define LREPROCESS 0x20000000
#define NOFLSH 0x80000000

struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_cc[NCCS];
    int in_speed;
    int out_speed;
};
static_assert(sizeof(struct termios) == 44);
