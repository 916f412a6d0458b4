// Doubles of what the filter instance calls in its modules, the rules code
// and the control code: each records its call, and the life-cycle ones can
// be told to fail.
#include "netinet/tests/ipf_core_doubles.h"

#include <string.h>

#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"

// The one definition of the global instance for the test program; the fixture makes its own
// instance in separate storage, so nothing here fills this one.
struct ipf_main_soft ipfmain;
// ipf_nextipid counts on from this. At 16 bits it wraps from 0xffff to 0, which the identifier
// test checks by setting it first.
uint16_t ipid;

namespace ipf_test {

// Kept in call order and compared as a whole list, so an extra, absent or misplaced call shows up.
std::vector<std::string> calls;
std::string fail_at;
int flushed;
ipf_timeoutqueue state_tcp[IPF_TCP_NSTATES];
ipf_timeoutqueue nat_tcp[IPF_TCP_NSTATES];
uint32_t log_ok = 7, log_fail = 3;

namespace {
// Eight distinct non-null addresses to hand out as module contexts, indexed 0 to 7 by LIFE; this
// code neither reads nor writes the bytes.
char ctx[8][4];
bool fails(const std::string& name) { return fail_at == name; }
// Recorded before the failure check, so a failing step still appears in the list: with
// "nat_create" set to fail, "nat_create" is noted and null comes back.
void* create(const char* name, int i) {
    calls.push_back(name);
    return fails(name) ? nullptr : ctx[i];
}
int step(const char* name) {
    calls.push_back(name);
    return fails(name) ? -1 : 0;
}
// The record joins both names, as in "nat_settimeout:tcp_closed", but fail_at is matched against
// the module part alone, so a failure covers all rows of that module.
int settimeout(const char* who, ipf_tuneable* row, uint32_t value, ipf_timeoutqueue* table) {
    calls.push_back(std::string(who) + ":" + row->tu_name);
    if (fails(who)) return -1;
    if (strncmp(row->tu_name, "tcp_", 4) == 0) return ipf_settimeout_tcp(row, value, table);
    return 0;
}
}  // namespace

// Leaves the two queue tables and the log counters alone; the fixture sets up the queues itself
// after this.
void reset() {
    calls.clear();
    fail_at.clear();
    flushed = 0;
}

}  // namespace ipf_test

using namespace ipf_test;

// The module name is turned into text and joined to the step: LIFE(nat, 4) defines
// ipf_nat_soft_create, which records "nat_create" and returns ctx[4]. Destroy returns nothing and
// so cannot be made to fail.
#define LIFE(mod, i)                                                                                   \
    void* ipf_##mod##_soft_create(ipf_main_soft*) { return create(#mod "_create", i); }                \
    int ipf_##mod##_soft_init(ipf_main_soft*, void*) { return step(#mod "_init"); }                  \
    int ipf_##mod##_soft_fini(ipf_main_soft*, void*) { return step(#mod "_fini"); }                  \
    void ipf_##mod##_soft_destroy(ipf_main_soft*, void*) { calls.push_back(#mod "_destroy"); }
LIFE(log, 0)
LIFE(lookup, 1)
LIFE(sync, 2)
LIFE(state, 3)
LIFE(nat, 4)
LIFE(frag, 5)
LIFE(auth, 6)
LIFE(proxy, 7)

#define LOAD(mod)                                                        \
    int ipf_##mod##_main_load(void) { return step(#mod "_load"); }     \
    int ipf_##mod##_main_unload(void) { return step(#mod "_unload"); }
LOAD(state)
LOAD(nat)
LOAD(frag)
LOAD(auth)
LOAD(proxy)
LOAD(log)

void ipf_token_expire(ipf_main_soft*) { calls.push_back("token_expire"); }
void ipf_frag_expire(ipf_main_soft*) { calls.push_back("frag_expire"); }
void ipf_state_expire(ipf_main_soft*) { calls.push_back("state_expire"); }
void ipf_nat_expire(ipf_main_soft*) { calls.push_back("nat_expire"); }
void ipf_auth_expire(ipf_main_soft*) { calls.push_back("auth_expire"); }
void ipf_lookup_expire(ipf_main_soft*) { calls.push_back("lookup_expire"); }
void ipf_sync_expire(ipf_main_soft*) { calls.push_back("sync_expire"); }

int ipf_state_settimeout(ipf_main_soft*, ipf_tuneable* row, uint32_t value) {
    return settimeout("state_settimeout", row, value, state_tcp);
}
int ipf_nat_settimeout(ipf_main_soft*, ipf_tuneable* row, uint32_t value) {
    return settimeout("nat_settimeout", row, value, nat_tcp);
}

// Only minor 0 has figures, so a status record filled from another minor would show 0 in place of
// 7 and 3.
uint32_t ipf_log_logok(ipf_main_soft*, int minor) { return minor == 0 ? log_ok : 0; }
uint32_t ipf_log_failures(ipf_main_soft*, int minor) { return minor == 0 ? log_fail : 0; }

int ipf_flush(ipf_main_soft*, int unit, int flags) {
    calls.push_back("flush " + std::to_string(unit) + " " + std::to_string(flags));
    return 0;
}

// Removal from the head of the expiry list, as the rules code does.
void ipf_rule_delete(ipf_main_soft*, ipf_rule* fr) {
    calls.push_back("rule_delete");
    ilist<&ipf_rule::fr_dnext, &ipf_rule::fr_pdnext>::remove(fr);
}

int ipf_token_deref(ipf_main_soft* softc, ipf_token* t) {
    calls.push_back("token_deref");
    // A token with two references drops to one and stays listed; only the last reference unlinks
    // it. The memory is not freed, because the tests own their tokens.
    if (--t->ipt_ref > 0) return t->ipt_ref;
    itailq<&ipf_token::ipt_next, &ipf_token::ipt_pnext>(softc->tokens_head, softc->tokens_tail).remove(t);
    return 0;
}
