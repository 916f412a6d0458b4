# STRIP on the board's com0 (tests/net/strip_check.py) under strict caches
# with tests/user/strip_testd.c as init, the modem played by
# tests/net/serial_peer.py --strip in a network namespace with a tun: the
# radio's resets, probes and texts with their timings in the record file,
# Linux's pings across, tcpdump on strip0's capture.  The line check needs
# root, iproute2, ping and tcpdump, and fails when any is missing.
set(STRIP_IMAGE_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_SOURCE_DIR}/tests/net/strip-line.manifest.in ${STRIP_IMAGE_DIR}/strip-line.manifest @ONLY)
root_image(${STRIP_IMAGE_DIR}/strip-line.img ${STRIP_IMAGE_DIR}/strip-line.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(strip-line-image ALL DEPENDS ${STRIP_IMAGE_DIR}/strip-line.img)
add_test(NAME net.strip_line
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/net/strip_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --image ${STRIP_IMAGE_DIR}/strip-line.img --work-dir ${CMAKE_BINARY_DIR}/strip-line-run)
set_tests_properties(net.strip_line PROPERTIES LABELS net TIMEOUT 900)
# The modem double's own code against fixed vectors, and on a pty pair.
add_test(NAME net.strip_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/net/serial_peer.py --strip-self-check)
set_tests_properties(net.strip_peer PROPERTIES LABELS net TIMEOUT 120)
