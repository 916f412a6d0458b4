# The USB serial adapters on the board under strict caches: every port's
# far end on a pseudo-terminal with python3-serial, 256 KiB each way
# through the guest's echo (tests/user/userial_echo.c) at 115200 bit/s,
# the settings as --stats shows them and, for FTDI, as tshark decodes
# the bus capture (tests/serial/userial_echo_check.py).
configure_file(${CMAKE_SOURCE_DIR}/tests/serial/userial.manifest.in ${SERIAL_IMAGE_DIR}/userial.manifest @ONLY)
root_image(${SERIAL_IMAGE_DIR}/userial.img ${SERIAL_IMAGE_DIR}/userial.manifest
           --format ufs2 --label --size 8M --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(userial-image ALL DEPENDS ${SERIAL_IMAGE_DIR}/userial.img)
# One boot: every model, the dual- and quad-port FTDI and both PL2303 types.
add_test(NAME kernel.userial.all_models
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/serial/userial_echo_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SERIAL_IMAGE_DIR}/userial.img
          --work ${SERIAL_IMAGE_DIR}/userial-run.img --pcap ${SERIAL_IMAGE_DIR}/userial.pcap
          --device "ftdi,chip=2232c:2:ucom0 at uftdi0 portno 1&ucom1 at uftdi0 portno 2:rtscts"
          --device "ftdi,chip=sio:1:ucom\\d+ at uftdi\\d+ portno 1:rtscts"
          --device "pl2303,hx,ifaces=2:1:ucom\\d+ at uplcom\\d+:rtscts"
          --device "pl2303:1:ucom\\d+ at uplcom\\d+:rtscts"
          --device "mct:1:ucom\\d+ at umct0:none"
          --device "ftdi,chip=4232h:4:ucom6 at uftdi2 portno 1&ucom7 at uftdi2 portno 2&ucom8 at uftdi2 portno 3&ucom9 at uftdi2 portno 4:rtscts")
set_tests_properties(kernel.userial.all_models PROPERTIES LABELS kernel TIMEOUT 300)
