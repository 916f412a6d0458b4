# The serial-line interfaces on the board (tests/net/ppp_check.py), both
# boots under strict caches with tests/user/ppp_testd.c as init: the rig
# (two SLIP units, then two PPP units, joined by a relay of two
# pseudo-terminals) and the line (com0's pty with tests/net/serial_peer.py
# and Linux in a namespace).  The line check needs root, iproute2, ping,
# ncat, tshark and tcpdump, and fails when any is missing.
set(PPP_IMAGE_DIR ${CMAKE_BINARY_DIR}/ufs-images)
foreach(mode rig line)
  configure_file(${CMAKE_SOURCE_DIR}/tests/net/ppp-${mode}.manifest.in ${PPP_IMAGE_DIR}/ppp-${mode}.manifest @ONLY)
  root_image(${PPP_IMAGE_DIR}/ppp-${mode}.img ${PPP_IMAGE_DIR}/ppp-${mode}.manifest
             --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
  add_custom_target(ppp-${mode}-image ALL DEPENDS ${PPP_IMAGE_DIR}/ppp-${mode}.img)
  add_test(NAME net.ppp_${mode}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/net/ppp_check.py --mode ${mode}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${PPP_IMAGE_DIR}/ppp-${mode}.img --work-dir ${CMAKE_BINARY_DIR}/ppp-${mode}-run)
  set_tests_properties(net.ppp_${mode} PROPERTIES LABELS net TIMEOUT 2400)
endforeach()
