// Stand-ins for the filter modules that come later: the state table, the
// fragment cache, the lookup objects (pools, hash tables, destination
// lists), the application proxies and the conversion of older control
// records.  Each answers "no entry": nothing is tracked, cached, found or
// converted, and every module context is a placeholder.

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"

#include "sys/errno.h"
#include "sys/ilist.h"

