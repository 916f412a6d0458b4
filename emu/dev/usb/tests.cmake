# The OHCI controller and the USB devices, driven through the board's memory.
emu_test(emu_usb_tests dev/usb/tests/ohci_test.cpp dev/usb/tests/usb_device_test.cpp)
target_include_directories(emu_usb_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(emu_usb_tests PRIVATE USB_DESC_TOOL="${PROJECT_SOURCE_DIR}/tools/usb-desc.py"
                                                 USB_PYTHON="${Python3_EXECUTABLE}")
# The ASIX chips' commands, filter and framing.
emu_test(emu_usb_axe_tests dev/usb/tests/usb_axe_test.cpp)
target_include_directories(emu_usb_axe_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The ADMtek and CATC adapters' chip logic.
target_sources(emu_usb_tests PRIVATE dev/usb/tests/usb_aue_cue_test.cpp)
# The audio function's class requests.
target_sources(emu_usb_tests PRIVATE dev/usb/tests/usb_audio_test.cpp)
# The USB keyboard's and mouse's reports and descriptors.
emu_test(emu_hid_input_tests dev/usb/tests/hid_input_test.cpp)
target_include_directories(emu_hid_input_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The USB mass-storage device's transports over a target-core unit.
target_sources(emu_usb_tests PRIVATE dev/usb/tests/usb_msc_test.cpp)
# The USB-to-IDE adapter and the SCSI-over-USB scanner.
target_sources(emu_usb_tests PRIVATE dev/usb/tests/usb_uisd_test.cpp)
# The audio function's isochronous streams and WAV files.
emu_test(emu_usb_audio_stream_tests dev/usb/tests/usb_audio_stream_test.cpp)
target_include_directories(emu_usb_audio_stream_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The USB-MIDI function's packing, decoding and descriptors.
emu_test(emu_usb_midi_tests dev/usb/tests/usb_midi_test.cpp)
target_include_directories(emu_usb_midi_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
