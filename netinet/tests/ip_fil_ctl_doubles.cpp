// Doubles for the filter parts that the control side's tests and fuzzer
// do not build, weak so that the real ones win once they are linked in.
#include <string.h>

#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"

// A weak symbol gives way at link time to an ordinary definition of the same name, with no
// duplicate-symbol error, so a double needs no change when the real function joins the program.
#define TEST_DOUBLE __attribute__((weak))
// What ipf_checkl4sum reports for whatever packet it gets. A test that sets it to -1 has to put 0
// back, since the value outlives the test.
int ipf_test_checkl4sum_answer = 0;
TEST_DOUBLE int ipf_checkl4sum(ipf_pktinfo*) { return ipf_test_checkl4sum_answer; }
TEST_DOUBLE int ipf_acctpkt(ipf_pktinfo*) { return 0; }
TEST_DOUBLE int ipf_check(void*, void*, int, struct ifnet*, int, struct mbuf**) { return 0; }
// Hands the verdict back unchanged, so scanning a rule list never alters it here.
TEST_DOUBLE uint32_t ipf_scanlist(ipf_pktinfo*, uint32_t pass) { return pass; }
TEST_DOUBLE int ipf_matcharray_verify(const uint32_t*, int) { return 0; }
TEST_DOUBLE void ipf_nat_sync(ipf_main_soft*, struct ifnet*) {}
// The description of a packet the filter made: version, header length,
// lengths, protocol and addresses are all the send path reads.
TEST_DOUBLE int ipf_makefrip(int hlen, struct ip* ip, ipf_pktinfo* fin) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(ip);
    fin->pi_v = b[0] >> 4;
    fin->pi_hlen = static_cast<uint16_t>(hlen);
    fin->pi_ip = ip;
    fin->pi_dp = const_cast<uint8_t*>(b) + hlen;
    // Only version 4 is decoded. For IPv6 the length, protocol and addresses keep what the caller
    // put there.
    if (fin->pi_v == 4) {
        // Read byte by byte in network order: 0x05 0xdc gives 1500, and with a 20-byte header
        // pi_dlen becomes 1480.
        fin->pi_plen = static_cast<uint32_t>(b[2] << 8 | b[3]);
        fin->pi_p = b[9];
        memcpy(&fin->pi_src, b + 12, 4);
        memcpy(&fin->pi_dst, b + 16, 4);
    }
    fin->pi_dlen = fin->pi_plen - static_cast<uint32_t>(hlen);
    return 0;
}
TEST_DOUBLE int ipf_log_main_load(void) { return 0; }
TEST_DOUBLE int ipf_log_main_unload(void) { return 0; }
TEST_DOUBLE int ipf_auth_main_load(void) { return 0; }
TEST_DOUBLE int ipf_auth_main_unload(void) { return 0; }
TEST_DOUBLE int ipf_nat_main_load(void) { return 0; }
TEST_DOUBLE int ipf_nat_main_unload(void) { return 0; }
namespace {
// Lends its address as a non-null context to the four modules below; nothing reads its value.
int module_ctx;
}
// Pastes the module's name into five functions, so MODULE_DOUBLE(log) defines ipf_log_soft_create
// and its companions. The last body closes itself, hence no semicolon after a use.
#define MODULE_DOUBLE(m)                                                          \
    TEST_DOUBLE void* ipf_##m##_soft_create(ipf_main_soft*) { return &module_ctx; }     \
    TEST_DOUBLE int ipf_##m##_soft_init(ipf_main_soft*, void*) { return 0; }            \
    TEST_DOUBLE int ipf_##m##_soft_fini(ipf_main_soft*, void*) { return 0; }            \
    TEST_DOUBLE void ipf_##m##_soft_destroy(ipf_main_soft*, void*) {}                   \
    TEST_DOUBLE void ipf_##m##_expire(ipf_main_soft*) {}
MODULE_DOUBLE(log)
MODULE_DOUBLE(auth)
MODULE_DOUBLE(sync)
MODULE_DOUBLE(nat)
TEST_DOUBLE uint32_t ipf_log_logok(ipf_main_soft*, int) { return 0; }
TEST_DOUBLE uint32_t ipf_log_failures(ipf_main_soft*, int) { return 0; }
TEST_DOUBLE int ipf_nat_settimeout(ipf_main_soft*, ipf_tuneable*, uint32_t) { return 0; }

// A declaration is enough, as the two doubles below only take a pointer to it.
struct ipf_nat_soft;
TEST_DOUBLE int ipf_nat_queues_init(ipf_main_soft*, ipf_nat_soft*) { return 0; }
TEST_DOUBLE void ipf_nat_queues_fini(ipf_main_soft*, ipf_nat_soft*) {}
