// Stand-ins for what the interface layer asks of AppleTalk
// (net/if_inet_standin.h).

#include "net/if_inet_standin.h"

// stand-in: AppleTalk.  No interface has an AppleTalk address.
extern "C" __attribute__((weak)) struct at_ifaddr* at_ifawithnet(const struct sockaddr*, struct ifnet*) {
    return nullptr;
}
