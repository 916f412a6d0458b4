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

// ---- Interface requests of group 'i' (net/if.h has the records).  The
// codes are fixed words: the records carry user pointers, so sizeof on a
// 64-bit host would give other codes.
#define SIOCSIFDSTADDR 0x8090690eu   // ifreq
#define SIOCSIFFLAGS 0x80906910u     // ifreq
#define SIOCGIFFLAGS 0xc0906911u     // ifreq
#define OSIOCGIFCONF 0xc0086914u     // older list layout
#define SIOCGIFMETRIC 0xc0906917u    // ifreq
#define SIOCSIFMETRIC 0x80906918u    // ifreq
#define SIOCALIFADDR 0x8118691cu     // if_linkaddrreq
#define SIOCGLIFADDR 0xc118691du     // if_linkaddrreq
#define SIOCDLIFADDR 0x8118691eu     // if_linkaddrreq
#define SIOCSIFADDRPREF 0x8098691fu  // if_prefreq
#define SIOCGIFADDRPREF 0xc0986920u  // if_prefreq
#define OOSIOCGIFCONF 0xc0086924u    // older list layout
#define SIOCGIFCONF 0xc0086926u      // if_listreq
#define SIOCADDMULTI 0x80906931u     // ifreq
#define SIOCDELMULTI 0x80906932u     // ifreq
#define SIOCSIFMEDIA 0xc0906935u     // ifreq
#define SIOCSIFCAP 0x80206975u       // if_capreq
#define SIOCGIFCAP 0xc0206976u       // if_capreq
#define SIOCGIFDLT 0xc0906977u       // ifreq
#define SIOCIFGCLONERS 0xc00c6978u   // if_clonerreq
#define SIOCIFDESTROY 0x80906979u    // ifreq
#define SIOCIFCREATE 0x8090697au     // ifreq
#define SIOCGIFMTU 0xc090697eu       // ifreq
#define SIOCSIFMTU 0x8090697fu       // ifreq
#define OSIOCGIFDATA 0xc0906980u     // older data layout
#define OSIOCZIFDATA 0xc0906981u     // older data layout
#define SIOCINITIFADDR 0xc0486984u   // kernel only
#define SIOCGIFDATA 0xc0986985u      // if_datareq
#define SIOCZIFDATA 0xc0986986u      // if_datareq
#define SIOCGIFINDEX 0xc090698cu     // ifreq

// Tunnel end points (gif, gre): set and get the outer addresses.
#define SIOCSIFPHYADDR 0x80406946u    // in_alias_request
#define SIOCGIFPSRCADDR 0xc0906947u   // ifreq
#define SIOCGIFPDSTADDR 0xc0906948u   // ifreq
#define SIOCDIFPHYADDR 0x80906949u    // ifreq
#define SIOCSLIFPHYADDR 0x8118694au   // if_linkaddrreq
#define SIOCGLIFPHYADDR 0xc118694bu   // if_linkaddrreq

static_assert(SIOCGIFFLAGS == _IOWR('i', 17, char[144]) && SIOCSIFMTU == _IOW('i', 127, char[144]) &&
                  SIOCALIFADDR == _IOW('i', 28, char[280]) && SIOCIFGCLONERS == _IOWR('i', 120, char[12]) &&
                  SIOCSIFPHYADDR == _IOW('i', 70, char[64]) && SIOCSLIFPHYADDR == _IOW('i', 74, char[280]) &&
                  SIOCGLIFPHYADDR == _IOWR('i', 75, char[280]),
              "interface request codes");
