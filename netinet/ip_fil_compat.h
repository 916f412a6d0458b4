// Conversion of control records of older interface versions.  A later
// module; until it lands every older record is refused (EINVAL, last
// error 140000 in, 140042 out; netinet/ip_fil_standin.cpp).
#pragma once

struct ipf_main_soft;
struct ipf_obj;

int ipf_in_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr, int size);
int ipf_out_compat(ipf_main_soft* softc, ipf_obj* obj, void* ptr);
