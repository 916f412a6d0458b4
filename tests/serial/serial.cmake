# The serial ports on the board: com0's host end on a pseudo-terminal and
# python3-serial at the other end, a mebibyte each way through the guest's
# echo (tests/user/com_echo.c) at 115200 bit/s under RTS/CTS.
set(SERIAL_IMAGE_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/com.manifest.in ${SERIAL_IMAGE_DIR}/com.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/com.img ${SERIAL_IMAGE_DIR}/com.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(com-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/com.img)
# The Debian interpreter: python3-serial is installed for it.
add_test(NAME kernel.com.pty_echo
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/com_echo_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/com.img
          --work ${SERIAL_IMAGE_DIR}/com-run.img)
set_tests_properties(kernel.com.pty_echo PROPERTIES LABELS kernel TIMEOUT 300)
# The receive bench's root (tools/bench-kernel.sh): an init that reads com0
# raw at 115200 bit/s (tests/user/com_sink.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/com-sink.manifest.in ${SERIAL_IMAGE_DIR}/com-sink.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/com-sink.img ${SERIAL_IMAGE_DIR}/com-sink.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(com-sink-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/com-sink.img)
# The attach lines: the fixed ports (one a 16450) and the Plug-and-Play card.
add_test(NAME kernel.com.boot_lines
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/com_boot_check.py $<TARGET_FILE:sorvik-emu>
          ${SORVIK_ARM_BINARY_DIR}/sorvik)
set_tests_properties(kernel.com.boot_lines PROPERTIES LABELS kernel TIMEOUT 150)
# The null-modem boot: com0 and com1 joined by the emulator's cable, the
# init working one against the other (tests/user/com_link.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/com-link.manifest.in ${SERIAL_IMAGE_DIR}/com-link.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/com-link.img ${SERIAL_IMAGE_DIR}/com-link.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(com-link-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/com-link.img)
add_test(NAME kernel.com.null_modem
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/com_link_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/com-link.img
          --work ${SERIAL_IMAGE_DIR}/com-link-run.img)
set_tests_properties(kernel.com.null_modem PROPERTIES LABELS kernel TIMEOUT 300)
# The login-like boot: com1 a modem line on a Unix socket with carrier
# while a client is attached, beside the fcom console
# (tests/user/com_login.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/com-login.manifest.in ${SERIAL_IMAGE_DIR}/com-login.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/com-login.img ${SERIAL_IMAGE_DIR}/com-login.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(com-login-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/com-login.img)
add_test(NAME kernel.com.login_on_carrier
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/com_login_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/com-login.img
          --work ${SERIAL_IMAGE_DIR}/com-login-run.img)
set_tests_properties(kernel.com.login_on_carrier PROPERTIES LABELS kernel TIMEOUT 200)
# The USB serial boot, under strict caches: two CDC modems on the OHCI
# controller, ucom0's far end a pty with python3-serial (256 KiB each way
# at 115200 bit/s under RTS/CTS), ucom1's cabled to com1; the settings in
# --stats and the line codings in the controller's capture read by tshark
# (tests/serial/ucom_check.py, tests/user/ucom_serial.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/ucom.manifest.in ${SERIAL_IMAGE_DIR}/ucom.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/ucom.img ${SERIAL_IMAGE_DIR}/ucom.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(ucom-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/ucom.img)
add_test(NAME kernel.ucom.cdc_acm_board
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/ucom_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/ucom.img
          --work ${SERIAL_IMAGE_DIR}/ucom-run.img --pcap ${SERIAL_IMAGE_DIR}/ucom-run.pcap)
set_tests_properties(kernel.ucom.cdc_acm_board PROPERTIES LABELS kernel TIMEOUT 300)
# The vendor adapters' modem lines: each adapter's port cabled to a board
# port, the cable steps of tests/user/ucom_link_steps.h on every pair
# (tests/serial/ucom_links_check.py, tests/user/ucom_links.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/ucom-links.manifest.in ${SERIAL_IMAGE_DIR}/ucom-links.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/ucom-links.img ${SERIAL_IMAGE_DIR}/ucom-links.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(ucom-links-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/ucom-links.img)
add_test(NAME kernel.userial.cable_lines
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/ucom_links_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/ucom-links.img
          --work ${SERIAL_IMAGE_DIR}/ucom-links-run
          "--boot=ftdi=ucom0 at uftdi0 portno 1;pl2303,hx=ucom1 at uplcom0"
          "--boot=mct=ucom0 at umct0;pl2303=ucom1 at uplcom0")
set_tests_properties(kernel.userial.cable_lines PROPERTIES LABELS kernel TIMEOUT 400)
# A USB serial adapter pulled out while the guest is blocked reading its
# port: the read returns, close works, the port detaches
# (tests/serial/ucom_unplug_check.py, tests/user/ucom_unplug.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/ucom-unplug.manifest.in ${SERIAL_IMAGE_DIR}/ucom-unplug.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/ucom-unplug.img ${SERIAL_IMAGE_DIR}/ucom-unplug.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(ucom-unplug-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/ucom-unplug.img)
add_test(NAME kernel.ucom.unplug_while_reading
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/ucom_unplug_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/ucom-unplug.img
          --work ${SERIAL_IMAGE_DIR}/ucom-unplug-run.img)
set_tests_properties(kernel.ucom.unplug_while_reading PROPERTIES LABELS kernel TIMEOUT 200)
# The USB serial receive bench's root (tools/bench-kernel.sh): the same
# reader on ucom0.
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/ucom-sink.manifest.in ${SERIAL_IMAGE_DIR}/ucom-sink.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/ucom-sink.img ${SERIAL_IMAGE_DIR}/ucom-sink.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(ucom-sink-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/ucom-sink.img)
