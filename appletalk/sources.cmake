# Registered beside the code; included from cmake/kernel-sources.cmake.
# -- AppleTalk: interface addresses, AARP, DDP input, output, sockets and
# the appletalk domain
list(APPEND KERNEL_MI_SOURCES
  appletalk/at_control.cpp
  appletalk/aarp.cpp
  appletalk/ddp_input.cpp
  appletalk/ddp_output.cpp
  appletalk/ddp_usrreq.cpp
  appletalk/at_proto.cpp)
# -- AppleTalk: a thread sleeping at the network level, as node acquisition
# does, keeps that level to itself
list(APPEND KERNEL_TARGET_TEST_SOURCES appletalk/tests/at_spl_board_test.cpp)
