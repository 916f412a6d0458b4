// The TCP services that the Internet switch and the loopback interface
// reach before TCP exists (netinet/tcp_standin.cpp).  The switch row's
// routines are declared in netinet/in_proto.h.
#pragma once

extern "C" {

// Non-zero: TCP checksums of segments sent over a loopback interface are
// computed (net.inet.tcp.do_loopback_cksum).
extern int tcp_do_loopback_cksum;

}  // extern "C"
