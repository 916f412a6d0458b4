// The C entry points of the address parsers.  Kernel build only: the host
// tests keep the host library's functions under these names.

#include "lib/libkern/inet.h"

extern "C" {

int inet_aton(const char* cp, struct in_addr* addr) noexcept { return libkern::inet_aton(cp, addr); }
uint32_t inet_addr(const char* cp) noexcept { return libkern::inet_addr(cp); }

}
