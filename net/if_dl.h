// Link-level socket addresses (family 18) and the link domain's calls
// (net/link_proto.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/socket.h"

struct domain;
struct ifnet;
struct lwp;
struct percpu;
struct socket;
struct sysctlnode;

// Fixed layout: 8 bytes of header, then the name and the link address.
struct sockaddr_dl {
    uint8_t sdl_len;
    sa_family_t sdl_family;  // AF_LINK
    uint16_t sdl_index;      // host order
    uint8_t sdl_type;
    uint8_t sdl_nlen;  // name bytes, no NUL
    uint8_t sdl_alen;  // address bytes
    uint8_t sdl_slen;  // selector bytes, always 0 here
    char sdl_data[12];  // at least; longer addresses overlay this record
};
static_assert(offsetof(struct sockaddr_dl, sdl_index) == 2 && offsetof(struct sockaddr_dl, sdl_data) == 8 &&
                  sizeof(struct sockaddr_dl) == 20,
              "sockaddr_dl layout");

#define satosdl(sa) (reinterpret_cast<struct sockaddr_dl*>(sa))
#define satocsdl(sa) (reinterpret_cast<const struct sockaddr_dl*>(sa))
#define sdltosa(sdl) (reinterpret_cast<struct sockaddr*>(sdl))
#define csdltosa(sdl) (reinterpret_cast<const struct sockaddr*>(sdl))

// The link address, after the name.
#define LLADDR(s) (reinterpret_cast<char*>((s)->sdl_data + (s)->sdl_nlen))
#define CLLADDR(s) (reinterpret_cast<const char*>((s)->sdl_data + (s)->sdl_nlen))

extern "C" {

extern struct domain linkdomain;

// 8 + nlen + alen, kept in 8 bits.
uint8_t sockaddr_dl_measure(uint8_t namelen, uint8_t addrlen);
struct sockaddr_dl* sockaddr_dl_init(struct sockaddr_dl* sdl, socklen_t socklen, uint16_t ifindex,
                                     uint8_t type, const void* name, uint8_t namelen, const void* addr,
                                     uint8_t addrlen);
struct sockaddr* sockaddr_dl_alloc(uint16_t ifindex, uint8_t type, const void* name, uint8_t namelen,
                                   const void* addr, uint8_t addrlen, int flags);
struct sockaddr_dl* sockaddr_dl_setaddr(struct sockaddr_dl* sdl, socklen_t socklen, const void* addr,
                                        uint8_t addrlen);
int sockaddr_dl_cmp(const struct sockaddr* sa1, const struct sockaddr* sa2);

int link_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);

// Reads out ncounters 64-bit counters summed over the CPUs, read-only.
int netstat_sysctl(struct percpu* stat, u_int ncounters, const int* name, u_int namelen, void* oldp,
                   size_t* oldlenp, const void* newp, size_t newlen, const int* oname, struct lwp* l,
                   const struct sysctlnode* rnode);

}  // extern "C"
