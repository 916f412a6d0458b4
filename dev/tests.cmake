# Registered beside the code; included from tests/host/tests.cmake.
add_test(NAME pci.lspci_peer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/pci/tests/pci_conf_peer_check.py
          --tool $<TARGET_FILE:pci_conf_peer_tool> --emu-dump $<TARGET_FILE:emu-pci-dump>
          ${CMAKE_SOURCE_DIR}/dev/pci/tests/dumps/endpoint.dump
          ${CMAKE_SOURCE_DIR}/dev/pci/tests/dumps/bridge.dump)
set_tests_properties(pci.lspci_peer PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
# The ATA transfer queue, drive probing and modes, the atabus device and
# the SATA PHY routines over fake controllers, drives and register files.
kernel_host_program(ata_host_tests ata "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/ata_headers_host_test.cpp dev/ata/tests/ata_queue_host_test.cpp dev/ata/tests/ata_modes_host_test.cpp dev/ata/tests/sata_host_test.cpp
  dev/ata/tests/atabus_host_test.cpp
  kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The task-file controller core and the ATA disk commands over it, against
# the recording fake task file.
kernel_host_program(wdc_host_tests wdc "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/fake_taskfile.cpp dev/ic/tests/wdc_host_test.cpp dev/ata/tests/ata_wdc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The ATA disk driver over a fake bus-method table and weak doubles of the
# label and wedge routines (dev/ata/tests).
kernel_host_program(wd_host_tests wd "${HOST_KERNEL_SOURCES}"
  dev/ata/wd.cpp dev/ata/wd_ioctl.cpp dev/ata/tests/wd_host_test.cpp dev/ata/tests/wd_host_doubles.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
kernel_host_program(pciide_host_tests pciide "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/pciide_host_test.cpp
  dev/pci/tests/pdcsii_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
kernel_host_program(tlp_host_tests kernel "${TLP_HOST_KERNEL_SOURCES}"
  ${KERNEL_TLP_PCI_SOURCES}
  dev/pci/tests/tlp_host_doubles.cpp
  dev/pci/tests/tlp_pci_host_test.cpp
  dev/ic/tests/tulip_nway_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Built with the kernel's host tests, whose ctest prefix (kernel.) it shares.
add_dependencies(kernel_host_tests tlp_host_tests)
kernel_host_program(fxp_pci_host_tests kernel "${FXP_PCI_HOST_KERNEL_SOURCES}"
  dev/pci/if_fxp_pci.cpp
  dev/pci/tests/fxp_pci_host_doubles.cpp
  dev/pci/tests/fxp_pci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests fxp_pci_host_tests)
# ---- mem: the memory and clock-control devices alone, over the doubles in
# their test file.
add_executable(mm_host_tests
  ${CMAKE_SOURCE_DIR}/dev/mm.cpp
  ${CMAKE_SOURCE_DIR}/dev/clockctl.cpp
  ${CMAKE_SOURCE_DIR}/compat/common/clockctl_compat.cpp
  ${CMAKE_SOURCE_DIR}/dev/tests/mm_host_test.cpp)
target_include_directories(mm_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(mm_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(mm_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(mm_host_tests)
gtest_discover_tests(mm_host_tests TEST_PREFIX kernel.mm. DISCOVERY_MODE PRE_TEST)
# ---- viaide: the VIA, AMD and NVIDIA chip driver over the PCI IDE
# layer's fakes and doubles.
kernel_host_program(viaide_host_tests viaide "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} dev/pci/viaide.cpp arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/viaide_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# atapi: the ATAPI adapter over a scripted packet device on the wdc rig.
kernel_host_program(atapi_host_tests atapi "${HOST_KERNEL_SOURCES}"
  dev/ata/tests/fake_taskfile.cpp dev/ata/tests/atapi_wdc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
kernel_host_program(wsswitch_host_tests kernel.wsdisplay "${WSSWITCH_HOST_SOURCES}"
  dev/wscons/tests/wsdisplay_switch_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests wsswitch_host_tests)
# ---- vga: the VGA text driver, the PC display helpers and the PCI
# attachment over a fake adapter (dev/ic/tests/vga_fake_bus.cpp); code
# page 437 checked against python3's codec.
kernel_host_program(vga_host_tests kernel.vga "${HOST_KERNEL_SOURCES}"
  dev/ic/tests/vga_fake_bus.cpp
  dev/ic/tests/vga_host_test.cpp
  dev/pci/tests/vga_pci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(vga_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}")
add_dependencies(kernel_host_tests vga_host_tests)
# The same driver over the emulator's VGA model on a board of its own,
# reached through a bus-space adapter (dev/ic/tests/vga_model_bus.cpp, the
# one file that sees the emulator's headers).
kernel_host_program(vga_model_host_tests kernel.vga_model "${HOST_KERNEL_SOURCES}"
  dev/ic/tests/vga_model_bus.cpp
  dev/ic/tests/vga_model_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(vga_model_host_tests PRIVATE emu_core_san)
add_dependencies(kernel_host_tests vga_model_host_tests)
add_executable(wsemul_host_tests
  $<TARGET_OBJECTS:wsemul_host_objs>
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_host_test.cpp
  ${CMAKE_SOURCE_DIR}/dev/wscons/tests/wsemul_vt100_host_test.cpp)
target_include_directories(wsemul_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(wsemul_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(wsemul_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(wsemul_host_tests)
gtest_discover_tests(wsemul_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests wsemul_host_tests)
# The emulation's screens beside an independent terminal's (pyte, from
# Debian's python3-pyte), for the edge cases and seeded random streams.
add_executable(vt100_dump $<TARGET_OBJECTS:wsemul_host_objs> ${CMAKE_SOURCE_DIR}/dev/wscons/tests/vt100_dump.cpp)
target_include_directories(vt100_dump PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(vt100_dump PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
sorvik_sanitize(vt100_dump)
add_dependencies(kernel_host_tests vt100_dump)
# ---- wsdisplay: the display layer's screens, console screen, device and
# requests over a display driver double and an emulation double.
kernel_host_program(wsdisplay_host_tests kernel.wsdisplay "${HOST_KERNEL_SOURCES}"
  dev/wscons/tests/wsdisplay_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})

# The parallel printer port driver and its ISA front end over a port fake
# with a printer behind it.
kernel_host_program(lpt_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/lpt.cpp dev/isa/lpt_isa.cpp dev/ic/tests/lpt_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- wskbdmap: the PC keyboard's layout table alone (kernel.wskbdmap.*):
# rows, base chains and every definition read by the test's own reader.
add_executable(wskbdmap_host_tests
  ${CMAKE_SOURCE_DIR}/dev/pckbport/wskbdmap_mfii.cpp
  ${CMAKE_SOURCE_DIR}/dev/pckbport/tests/wskbdmap_host_test.cpp)
target_include_directories(wskbdmap_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(wskbdmap_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(wskbdmap_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(wskbdmap_host_tests)
gtest_discover_tests(wskbdmap_host_tests TEST_PREFIX kernel.wskbdmap. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests wskbdmap_host_tests)
kernel_host_program(pckbd_host_tests kernel "${PCKBD_HOST_KERNEL_SOURCES}"
  dev/pckbport/tests/pckbport_fake.cpp dev/pckbport/tests/pckbd_host_test.cpp
  dev/pckbport/tests/pms_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- wsmouse: the mouse layer and the input multiplexer over fake mouse
# drivers and fake event sources (kernel.wsmouse.*, kernel.wsmux.*).
kernel_host_program(wsmouse_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/wscons/tests/wsmouse_host_test.cpp dev/wscons/tests/wsmux_host_test.cpp
  dev/wscons/tests/wsinput_test_support.cpp ${IPC_HOST_SUPPORT})
# ---- pckbc: the keyboard port layer and the i8042 controller with its ISA
# front end, over a controller double and a model of the controller's
# ports, with fixture slot drivers.
kernel_host_program(pckbc_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/pckbc.cpp dev/isa/pckbc_isa.cpp dev/pckbport/tests/pckbc_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- ubsec: the key unit's operand arithmetic, and the board tests' known
# answers held to their generator (python3-cryptography, hmac, pow).
add_executable(ubsec_kmath_host_tests
  ${CMAKE_SOURCE_DIR}/dev/pci/ubsec_kmath.cpp
  ${CMAKE_SOURCE_DIR}/dev/pci/tests/ubsec_kmath_host_test.cpp)
target_compile_options(ubsec_kmath_host_tests PRIVATE -iquote${CMAKE_SOURCE_DIR} -O1 -g -Wall -Wextra)
target_link_libraries(ubsec_kmath_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ubsec_kmath_host_tests)
gtest_discover_tests(ubsec_kmath_host_tests TEST_PREFIX ubsec_kmath. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests ubsec_kmath_host_tests)
kernel_host_program(siop_host_tests kernel.siop "${HOST_KERNEL_SOURCES};${SIOP_COMMON_HOST_SOURCES}"
  dev/ic/tests/siop_common_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests siop_host_tests)
add_test(NAME kernel.ahc.download_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ahc-seq-check.py
          --image ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.cpp --manifest ${AHC_DUMP_DIR}/ahc_download.manifest
          --min-classes 7)
set_tests_properties(kernel.ahc.download_check PROPERTIES FIXTURES_REQUIRED ahc_prog_dump)
kernel_host_program(ahc_host_tests kernel "${AHC_HOST_KERNEL_SOURCES}"
  dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp
  dev/ic/tests/ahc_fake_chip.cpp
  dev/ic/tests/ahc_core_doubles.cpp
  dev/ic/tests/ahc_core_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests ahc_host_tests)
# ---- ahc: initialisation, the download, stepping and negotiation over the
# fake chip, with the real core and glue under them and doubles of the
# midlayer only (dev/ic/tests/ahc_midlayer_doubles.cpp).
kernel_host_program(ahc_init_host_tests kernel "${AHC_HOST_KERNEL_SOURCES}"
  dev/ic/aic7xxx.cpp dev/ic/aic7xxx_osm.cpp
  dev/ic/aic7xxx_init.cpp dev/ic/aic7xxx_msg.cpp dev/ic/aic7xxx_seq.cpp
  dev/ic/tests/ahc_fake_chip.cpp
  dev/ic/tests/ahc_midlayer_doubles.cpp
  dev/ic/tests/ahc_init_host_test.cpp
  dev/ic/tests/ahc_msg_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests ahc_init_host_tests)
# ---- ahcpci: the 93Cx6 reader against the emulator's EEPROM model
# (kernel.seeprom.*).
kernel_host_program(seeprom_host_tests kernel "${HOST_KERNEL_SOURCES}"
  dev/ic/smc93cx6.cpp
  dev/ic/tests/smc93cx6_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests seeprom_host_tests)
kernel_host_program(ahc_pci_host_tests kernel "${AHC_PCI_HOST_KERNEL_SOURCES}"
  ${KERNEL_AHC_PCI_SOURCES}
  dev/ic/tests/ahc_fake_chip.cpp
  dev/pci/tests/ahc_pci_host_doubles.cpp
  dev/pci/tests/ahc_pci_host_test.cpp
  dev/ic/tests/ahc_seeprom_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(ahc_pci_host_tests PRIVATE
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PYTHON3="${Python3_EXECUTABLE}")
add_dependencies(kernel_host_tests ahc_pci_host_tests)
kernel_host_program(ncr53c9x_host_tests kernel.ncr53c9x "${HOST_KERNEL_SOURCES};${NCR53C9X_HOST_SOURCES}"
  dev/ic/tests/ncr53c9x_host_test.cpp dev/pci/tests/pcscp_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests ncr53c9x_host_tests)
# ---- adv: the AdvanSys chip library against the emulator's chip and bus
# (kernel.adv): bring-up, EEPROM rules, clamps, queue blocks, completions,
# halts, abort and reset; the glue's completion of a CCB not in use.
kernel_host_program(adv_host_tests kernel.adv "${HOST_KERNEL_SOURCES}"
  dev/ic/adv.cpp dev/ic/advlib.cpp dev/ic/advmcode_standin.cpp dev/ic/tests/adv_host_test.cpp
  kern/tests/kern_auth_console.cpp ${IPC_HOST_SUPPORT})
target_link_libraries(adv_host_tests PRIVATE emu_adv_san)
add_dependencies(kernel_host_tests adv_host_tests)
# ---- iha: the Initio INIC-940/950 driver over the emulator's Initio model
# and its SCSI bus (dev/ic/tests/iha_model_bus.cpp, the one file that sees
# the emulator's headers), through a DMA tag that checks every sync.
kernel_host_program(iha_host_tests kernel.iha "${HOST_KERNEL_SOURCES}"
  dev/ic/iha.cpp
  dev/ic/tests/iha_model_bus.cpp
  dev/ic/tests/iha_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_libraries(iha_host_tests PRIVATE emu_core_san)
add_dependencies(kernel_host_tests iha_host_tests)
# ---- The 53c8xx SCRIPTS driver (kernel.siop.*) on a fake register file,
# the midlayer's entry points captured.
set(SIOP_HOST_SOURCES ${KERNEL_SIOP_COMMON_SOURCES} dev/ic/siop.cpp)
list(TRANSFORM SIOP_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(siop_drv_host_tests kernel.siop "${HOST_KERNEL_SOURCES};${SIOP_HOST_SOURCES}"
  dev/ic/tests/siop_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(siop_drv_host_tests PRIVATE -Wl,--wrap=scsipi_done -Wl,--wrap=scsipi_channel_freeze
  -Wl,--wrap=scsipi_channel_thaw -Wl,--wrap=scsipi_async_event)
add_dependencies(kernel_host_tests siop_drv_host_tests)
kernel_host_program(esiop_host_tests kernel.esiop "${HOST_KERNEL_SOURCES};${ESIOP_HOST_SOURCES}"
  dev/ic/tests/esiop_host_test.cpp dev/usb/tests/usb_host_dma.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(esiop_host_tests PRIVATE -Wl,--wrap=scsipi_done -Wl,--wrap=scsipi_channel_freeze
  -Wl,--wrap=scsipi_channel_thaw -Wl,--wrap=scsipi_async_event -Wl,--wrap=config_found
  -Wl,--wrap=scsi_print_addr -Wl,--wrap=scsipi_lookup_periph)
add_dependencies(kernel_host_tests esiop_host_tests)
# The committed SCRIPTS words are what the assembler makes of their source.
add_test(NAME kernel.esiop.script_matches_source
  COMMAND sh ${CMAKE_SOURCE_DIR}/dev/ic/tests/esiop_script_check.sh ${CMAKE_SOURCE_DIR} ${Python3_EXECUTABLE})
# ---- audio format conversion (kernel.audio.*): the filter list, converter
# selection, encoding sets, the byte-level, rate/channel and G.711
# converters over real rings; the G.711 tables against sox.
set(AUCONV_HOST_SOURCES ${AUCONV_SOURCES} dev/audio_double.cpp dev/audio_if.cpp)
list(TRANSFORM AUCONV_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(auconv_host_tests kernel.audio "${HOST_KERNEL_SOURCES};${AUCONV_HOST_SOURCES}"
  dev/tests/auconv_host_test.cpp dev/tests/aurateconv_host_test.cpp dev/tests/mulaw_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests auconv_host_tests)
# The AD1848 codec driver and the WSS card's entries over the emulator's
# codec model (kernel.audio.Ad1848.*): naming, rates, formats, commit,
# mixer, interrupts and playback into the model's WAV end.
set(WSS_HOST_SOURCES dev/ic/ad1848.cpp dev/isa/ad1848_isa.cpp dev/isa/wss.cpp)
list(TRANSFORM WSS_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(wss_host_tests kernel.audio "${HOST_KERNEL_SOURCES};${WSS_HOST_SOURCES}"
  dev/isa/tests/wss_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(wss_host_tests PRIVATE emu_core_san)
target_link_options(wss_host_tests PRIVATE -Wl,--wrap=delay -Wl,--wrap=_isa_dmastart -Wl,--wrap=_isa_dmaabort)
add_dependencies(kernel_host_tests wss_host_tests)
# The synthesizer layer and the FM driver over recording fakes of a
# synthesizer and of the chip's two register banks.
kernel_host_program(midisyn_host_tests kernel.midi "${HOST_KERNEL_SOURCES}"
  dev/midisyn.cpp dev/ic/opl.cpp dev/ic/opl_instrs.cpp dev/tests/midictl_doubles.cpp dev/audio_double.cpp dev/audio_if.cpp
  dev/midi.cpp dev/midi_fst.cpp dev/sequencer.cpp
  dev/tests/midisyn_host_test.cpp dev/ic/tests/opl_host_test.cpp dev/isa/midi_pcppi.cpp
  dev/isa/tests/midi_pcppi_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- sb: the SoundBlaster DSP driver over a fake card (kernel.audio.Sb*):
# model by version, the card's set-up checks, mode rows and time constants,
# conversions, mixer registers and the interrupt's acknowledges.
kernel_host_program(sb_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  dev/isa/sbdsp.cpp dev/isa/sb_isapnp.cpp dev/auconv.cpp dev/aurateconv.cpp dev/mulaw.cpp
  dev/audio.cpp dev/audio_if.cpp dev/audio_settings.cpp dev/audio_io.cpp dev/audio_double.cpp
  dev/isa/tests/sb_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(sb_host_tests PRIVATE -Wl,--wrap=_isa_dmastart -Wl,--wrap=_isa_dmaabort)
# ---- speaker: the tone timer, the speaker port's bell, the speaker music
# device and the joystick over a port fake (kernel.audio.*).
kernel_host_program(speaker_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  dev/isa/attimer.cpp dev/isa/attimer_isa.cpp dev/isa/pcppi.cpp dev/isa/spkr.cpp dev/isa/spkr_play.cpp
  dev/isa/joy.cpp dev/isa/joy_isapnp.cpp dev/isa/tests/speaker_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- audio: the audio device core over the recording test driver
# (dev/tests/audio_test_hw.*), the settings and data paths as doubles in the
# test (kernel.audio.*).
kernel_host_program(audio_core_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  dev/audio.cpp dev/audio_if.cpp dev/audio_double.cpp dev/tests/audio_test_hw.cpp dev/tests/audio_host_test.cpp
  ${HOST_SUPPORT_SOURCES})
add_dependencies(kernel_host_tests audio_core_host_tests)
# ---- audio settings, mixer arithmetic, requests and data paths over a
# test driver with a format table, a mixer register file and one block per
# simulated interrupt (kernel.audio.paths_*).
kernel_host_program(audio_paths_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  dev/audio.cpp dev/audio_settings.cpp dev/audio_io.cpp dev/auconv.cpp dev/aurateconv.cpp dev/mulaw.cpp
  dev/audio_double.cpp dev/audio_if.cpp dev/tests/audio_paths_host_test.cpp
  ${HOST_SUPPORT_SOURCES})
add_dependencies(kernel_host_tests audio_paths_host_tests)
# ---- midi: the MIDI device over a fake driver and its parser
# (kernel.midi.*); the controller store (kernel.midictl.*).
kernel_host_program(midi_host_tests kernel.midi "${HOST_KERNEL_SOURCES}"
  dev/midi.cpp dev/midi_fst.cpp dev/audio_double.cpp dev/audio_if.cpp dev/tests/midi_host_test.cpp ${IPC_HOST_SUPPORT})
# ---- seq: the sequencer over the MIDI device and fake polled ports, in
# virtual time (kernel.midi.Sequencer*).
kernel_host_program(sequencer_host_tests kernel.midi "${HOST_KERNEL_SOURCES}"
  dev/sequencer.cpp dev/midi.cpp dev/midi_fst.cpp dev/audio_double.cpp dev/audio_if.cpp
  dev/tests/sequencer_host_test.cpp
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp vfs/tests/ramblk.cpp vfs/tests/spec_env_host.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(sequencer_host_tests PRIVATE -Wl,--wrap=microuptime)
target_link_options(midisyn_host_tests PRIVATE -Wl,--wrap=pcppi_bell_locked)
# The synthesizer layer over the real controller store (kernel.midi.SynthStore.*).
kernel_host_program(midisyn_store_host_tests kernel.midi "${HOST_KERNEL_SOURCES}"
  dev/midisyn.cpp dev/midictl.cpp dev/midi.cpp dev/midi_fst.cpp dev/sequencer.cpp
  dev/audio_double.cpp dev/audio_if.cpp dev/tests/midisyn_store_host_test.cpp ${IPC_HOST_SUPPORT})
kernel_host_program(midictl_host_tests kernel.midictl "${HOST_KERNEL_SOURCES}"
  dev/midictl.cpp dev/tests/midictl_host_test.cpp ${IPC_HOST_SUPPORT})
target_link_options(midictl_host_tests PRIVATE -Wl,--wrap=kthread_create)
# The parser's message boundaries against mido's over random streams
# (kernel.midi.mido_boundaries); mido is the system Python's.
add_executable(midi_fst_dump ${CMAKE_SOURCE_DIR}/dev/tests/midi_fst_dump.cpp ${CMAKE_SOURCE_DIR}/dev/midi_fst.cpp)
target_include_directories(midi_fst_dump PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(midi_fst_dump PRIVATE -iquote${CMAKE_SOURCE_DIR} -funsigned-char)
add_dependencies(kernel_host_tests midi_fst_dump)
find_program(MIDI_PEER_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME kernel.midi.mido_boundaries
  COMMAND ${MIDI_PEER_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/tests/midi_mido_check.py --dump $<TARGET_FILE:midi_fst_dump>)
set_tests_properties(kernel.midi.mido_boundaries PROPERTIES TIMEOUT 120)
# ---- audio: the device core with the real settings, data paths and
# conversions over the recording test driver (kernel.audio.audio_stack.*).
kernel_host_program(audio_stack_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  ${AUDIO_CORE_SOURCES} ${AUDIO_PATHS_SOURCES} ${AUCONV_SOURCES}
  dev/tests/audio_test_hw.cpp dev/tests/audio_stack_host_test.cpp ${HOST_SUPPORT_SOURCES})
add_dependencies(kernel_host_tests audio_stack_host_tests)
# ---- ess: the ESS AudioDrive driver over the emulator's chip model
# (kernel.audio.EssHost.*): naming, resource checks, rates, Audio 1 and 2,
# polling, mixer.
kernel_host_program(ess_host_tests kernel.audio "${HOST_KERNEL_SOURCES}"
  dev/isa/ess.cpp dev/auconv.cpp dev/aurateconv.cpp dev/mulaw.cpp dev/audio_if.cpp
  dev/isa/tests/ess_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(ess_host_tests PRIVATE emu_core_san)
target_link_options(ess_host_tests PRIVATE -Wl,--wrap=delay -Wl,--wrap=_isa_dmastart -Wl,--wrap=_isa_dmaabort
  -Wl,--wrap=_isa_dmacount -Wl,--wrap=_isa_drq_isfree -Wl,--wrap=_isa_drq_alloc -Wl,--wrap=_isa_dmamaxsize
  -Wl,--wrap=_isa_dmamap_create -Wl,--wrap=_Z15config_found_iaP6devicePKcPvPFiS3_S2_E)
# ---- speaker: the board runs of the speaker, its bell and the joystick
# (kernel.audio.board_*).
include(${CMAKE_CURRENT_LIST_DIR}/isa/tests/speaker_board.cmake)
# ---- speaker: the music language's player under libFuzzer (audio.fuzz.spkr_play).
include(${CMAKE_CURRENT_LIST_DIR}/isa/fuzz/fuzz.cmake)
# Running status in received bytes against midicsv's reading of the
# Standard MIDI Files csvmidi writes (kernel.midi.midicsv_running_status).
add_test(NAME kernel.midi.midicsv_running_status
  COMMAND ${MIDI_PEER_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/tests/midi_csv_check.py --dump $<TARGET_FILE:midi_fst_dump>)
set_tests_properties(kernel.midi.midicsv_running_status PROPERTIES TIMEOUT 120)
