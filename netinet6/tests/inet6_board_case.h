// The start of every IPv6 board case over test interfaces: the clock
// running, sockets set up, IPv6 in the image (a test image without it
// fails rather than passing empty) and the case's interfaces up.
#pragma once

#include "kern/tests/running_clock.h"
#include "net/tests/socket_setup.h"
#include "netinet6/in6.h"
#include "sys/ktest.h"

#define INET6_BOARD_CASE_START(interfaces_up)   \
    ktest_clock::running_clock clock;           \
    KT_ASSERT_TRUE(clock.ok());                 \
    socket_test_setup();                        \
    KT_ASSERT_TRUE(in6_present);                \
    KT_ASSERT_TRUE(interfaces_up)
