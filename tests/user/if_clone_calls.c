// Interface cloners from a user program, through the interface requests on
// a local-domain socket: loopbacks lo1 to lo3 made and destroyed, lo0
// neither made twice nor destroyed, the loopback MTU limit (65960 taken,
// 65961 refused), and the test image's Ethernet cloner "etest", whose
// interface starts with the Ethernet MTU.

#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

static int request(int s, unsigned long cmd, const char* name, int value, struct ifreq* out) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_ifru.ifru_mtu = value;
    int r = ioctl(s, cmd, &ifr);
    if (out != 0) *out = ifr;
    return r < 0 ? errno : 0;
}

int main(void) {
    int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct ifreq got;

    static const char* const units[] = {"lo1", "lo2", "lo3"};
    for (int i = 0; i < 3; i++) CHECK(request(s, SIOCIFCREATE, units[i], 0, 0) == 0);
    CHECK(request(s, SIOCIFCREATE, "lo2", 0, 0) == EEXIST);
    CHECK(request(s, SIOCIFCREATE, "lo0", 0, 0) == EEXIST);

    CHECK(request(s, SIOCGIFMTU, "lo1", 0, &got) == 0);
    CHECK(got.ifr_ifru.ifru_mtu == 33192);
    CHECK(request(s, SIOCSIFMTU, "lo1", 65960, 0) == 0);
    CHECK(request(s, SIOCGIFMTU, "lo1", 0, &got) == 0);
    CHECK(got.ifr_ifru.ifru_mtu == 65960);
    CHECK(request(s, SIOCSIFMTU, "lo1", 65961, 0) == EINVAL);
    CHECK(request(s, SIOCGIFMTU, "lo1", 0, &got) == 0);
    CHECK(got.ifr_ifru.ifru_mtu == 65960);

    CHECK(request(s, SIOCGIFFLAGS, "lo3", 0, &got) == 0);
    CHECK((got.ifr_ifru.ifru_flags & 0x8048) == 0x8048);

    for (int i = 0; i < 3; i++) CHECK(request(s, SIOCIFDESTROY, units[i], 0, 0) == 0);
    CHECK(request(s, SIOCGIFMTU, "lo2", 0, 0) == ENXIO);
    CHECK(request(s, SIOCIFDESTROY, "lo0", 0, 0) == EPERM);
    CHECK(request(s, SIOCGIFMTU, "lo0", 0, 0) == 0);

    CHECK(request(s, SIOCIFCREATE, "etest0", 0, 0) == 0);
    CHECK(request(s, SIOCGIFMTU, "etest0", 0, &got) == 0);
    CHECK(got.ifr_ifru.ifru_mtu == 1500);
    CHECK(request(s, SIOCIFDESTROY, "etest0", 0, 0) == 0);

    CHECK(close(s) == 0);
    exit(failures);
}
