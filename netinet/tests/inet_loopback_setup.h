// 127.0.0.1/8 on lo0, up, for board tests and programs that talk over the
// loopback, as the first configuration of a booted system puts it there
// (SIOCAIFADDR through in_control); lo0 made first when start-up has not
// reached its step yet.  Needs the socket layer and the domains
// (net/tests/socket_setup.h).  Returns 0 or the request's error.
#pragma once

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "sys/errno.h"

inline int inet_loopback_up() {
    if (lo0ifp == nullptr) loopattach(1);
    struct ifnet* const ifp = lo0ifp;
    if (ifp == nullptr) return ENXIO;
    if ((ifp->if_flags & IFF_UP) == 0) {
        const int error = if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP));
        if (error != 0) return error;
    }
    const struct in_addr loopback = {htonl(INADDR_LOOPBACK)};
    if (in_get_ia_on_iface(loopback, ifp) != nullptr) return 0;
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr.sin_length = r.mask.sin_length = sizeof(struct sockaddr_in);
    r.addr.sin_family = r.mask.sin_family = AF_INET;
    r.addr.sin_addr = loopback;
    r.mask.sin_addr.s_addr = htonl(IN_CLASSA_NET);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}
