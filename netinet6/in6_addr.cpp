// The well-known IPv6 addresses, the unspecified socket address and the
// prefix masks (netinet6/in6.h).

#include "netinet6/in6.h"

#include "sys/socket.h"

namespace {

// Defines the well-known addresses, the two any-address sockaddrs and the prefix masks as
// constants, built through in6_addr_of and mask_of. Both builders are constexpr, so the objects
// need no start-up code.
constexpr struct in6_addr kAllOnes = in6_addr_of(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff);
// Sets only whole bytes, so bits must be a multiple of 8 from 0 to 128: 96 fills bytes 0-11 with
// 0xff and leaves 12-15 at 0.
constexpr struct in6_addr mask_of(int bits) {
    struct in6_addr r{};
    for (int i = 0; i < bits / 8; i++) r.s6_addr[i] = kAllOnes.s6_addr[i];
    return r;
}

}  // namespace

extern "C" {

const struct sockaddr_in6 in6_any = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
const struct sockaddr_in6 sa6_any = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};

const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = in6_addr_of(0, 0, 0, 0, 0, 0, 0, 1);
const struct in6_addr in6addr_nodelocal_allnodes = in6_addr_of(0xff01, 0, 0, 0, 0, 0, 0, 1);
const struct in6_addr in6addr_linklocal_allnodes = in6_addr_of(0xff02, 0, 0, 0, 0, 0, 0, 1);
const struct in6_addr in6addr_linklocal_allrouters = in6_addr_of(0xff02, 0, 0, 0, 0, 0, 0, 2);
const struct in6_addr in6mask0 = mask_of(0);
const struct in6_addr in6mask32 = mask_of(32);
const struct in6_addr in6mask64 = mask_of(64);
const struct in6_addr in6mask96 = mask_of(96);
const struct in6_addr in6mask128 = mask_of(128);

}  // extern "C"
