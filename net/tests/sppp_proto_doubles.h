// What the protocol stand-ins of net/tests/sppp_proto_doubles.cpp saw.
#pragma once

namespace sppp_test {

struct proto_double_calls {
    int pap_inputs = 0;
    int chap_inputs = 0;
    int pap_opens = 0;
    int chap_opens = 0;
    int last_auth_len = 0;
};
extern proto_double_calls doubles;

}  // namespace sppp_test
