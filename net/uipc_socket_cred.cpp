// The credential the security models see on a socket: the creator's,
// copied when the socket was made.

#include "sys/socketvar.h"

kauth_cred_t secmodel_socket_cred(struct socket* so) { return so == nullptr ? nullptr : so->so_cred; }
