# Registered beside the code; included from tests/ktest/tests.cmake.
# The same boot's bus capture (pcap=) held to tshark: every record decodes
# (but the descriptor headers read by themselves), the devices' own
# descriptors carry what the attach lines say, the hub's four ports.
add_test(NAME kernel.boot.ohci_capture_peer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ohci_pcap_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(kernel.boot.ohci_capture_peer PROPERTIES LABELS kernel TIMEOUT 120)
# ---- usbxfer: transfers on the test device behind the OHCI on root port 1
# (dev/usb/tests/usb_xfer_board_test.cpp), the bus attached as start-up
# attaches it, under strict caches; no warning of the driver's may appear
# (a done queue reaching a freed descriptor shows only as one), and the
# test driver whose device leaves under its transfers is reported gone.
add_test(NAME ktest.usb_xfer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/usb_xfer_check.py
          --absent-re "^ohci[0-9]+: WARNING" --absent-re "^usb[0-9]+: WARNING"
          --present-re "^utdet0: at uhub0 port 1 \\(addr 2\\) disconnected" --
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "usb_xfer.*" --budget 4G --timeout 240
          --emu-option=--usb --emu-option=ohci --emu-option=--usb-device --emu-option=test,at=1
          --emu-option=--cache --emu-option=strict usb_xfer)
set_tests_properties(ktest.usb_xfer PROPERTIES LABELS ktest TIMEOUT 300)
add_test(NAME kernel.boot.ohci_uyap_loads_its_image
  COMMAND ${EZUSB_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ezusb_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
add_test(NAME kernel.boot.ohci_uyap_refused_reset
  COMMAND ${EZUSB_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ezusb_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL} --refuse-reset)
set_tests_properties(kernel.boot.ohci_uyap_loads_its_image kernel.boot.ohci_uyap_refused_reset
  PROPERTIES LABELS kernel TIMEOUT 300)
# A udav adapter pulled out while its PHY reads go unanswered and a
# receive transfer is queued (dev/usb/tests/uether_unplug_check.py).
add_test(NAME kernel.boot.udav_unplug_during_phy_read
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/uether_unplug_check.py
          --emu ${KTEST_EMU} --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test)
set_tests_properties(kernel.boot.udav_unplug_during_phy_read PROPERTIES LABELS kernel TIMEOUT 300)
# ---- uaudio streams: tones in every format of the emulator's audio
# function played through the audio double for 10 virtual seconds each
# under strict caches, and a recording from a sox-made file; the WAV takes
# held to sox (--i, stat, a null mix against sox's own tone) and the
# function's --stats line (dev/usb/tests/uaudio_stream_check.py).
find_program(UAUDIO_SOX sox REQUIRED)
add_test(NAME ktest.uaudio_stream
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/uaudio_stream_check.py
          --sox ${UAUDIO_SOX} --dir ${CMAKE_CURRENT_BINARY_DIR}/uaudio_stream
          --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.uaudio_stream PROPERTIES LABELS ktest TIMEOUT 600)
# ---- umidi: the USB MIDI driver on the emulator's MIDI function, strict
# caches, one boot: a mido-made sequence received from in= comes back out
# through the senders into out=, judged by mido and tshark (tests/usb/umidi_check.py).
add_test(NAME ktest.umidi
  COMMAND ${EZUSB_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/usb/umidi_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --dir ${CMAKE_CURRENT_BINARY_DIR}/umidi)
set_tests_properties(ktest.umidi PROPERTIES LABELS ktest TIMEOUT 300)
# ---- uaudio: the USB audio driver on the emulator's audio device, strict
# caches, its mixer through the audio stand-in's entries, the bus capture
# decoded by tshark (dev/usb/tests/uaudio_board_check.py).
add_test(NAME ktest.uaudio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/uaudio_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.uaudio PROPERTIES LABELS ktest TIMEOUT 300)
