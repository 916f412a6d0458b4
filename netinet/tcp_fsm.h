// TCP connection states (RFC 9293) and the tests on them.
#pragma once

#define TCP_NSTATES 11

#define TCPS_CLOSED 0
#define TCPS_LISTEN 1
#define TCPS_SYN_SENT 2
#define TCPS_SYN_RECEIVED 3
#define TCPS_ESTABLISHED 4
#define TCPS_CLOSE_WAIT 5
#define TCPS_FIN_WAIT_1 6
#define TCPS_CLOSING 7
#define TCPS_LAST_ACK 8
#define TCPS_FIN_WAIT_2 9
#define TCPS_TIME_WAIT 10

// Both ends' initial sequence numbers are known.
constexpr bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
constexpr bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
// A FIN has arrived: nothing more will be received.
constexpr bool TCPS_HAVERCVDFIN(int s) {
    return s == TCPS_CLOSE_WAIT || s == TCPS_CLOSING || s == TCPS_LAST_ACK || s == TCPS_TIME_WAIT;
}
