// The AppleTalk domain (family 16) and its single protocol, DDP.

#include "appletalk/at_var.h"
#include "appletalk/ddp_var.h"
#include "net/route.h"
#include "sys/domain.h"
#include "sys/protosw.h"
#include "sys/socket.h"

extern "C" {

// An interface's detach asks DDP to purge its records whatever address
// they hold: one whose first configuration failed has none yet.
const struct protosw atalksw[] = {
    {SOCK_DGRAM, &atalkdomain, ATPROTO_DDP, PR_ATOMIC | PR_ADDR | PR_PURGEIF, nullptr, ddp_output, nullptr, nullptr,
     &ddp_usrreqs, ddp_init, nullptr, nullptr, nullptr},
};

// The routing key starts at the network (bit 32); addresses compare on
// their network and node.
struct domain atalkdomain = {
    AF_APPLETALK, "appletalk", nullptr, nullptr, nullptr, atalksw, atalksw + 1,
    rt_inithead, 32, sizeof(struct sockaddr_at), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    {&atintrq1, &atintrq2}, nullptr, 4, 4, {nullptr},
};

}  // extern "C"

DOMAIN_DEFINE(atalkdomain);
