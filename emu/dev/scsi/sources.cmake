# The SCSI target core: logical units (disk, tape, CD-ROM, other types)
# behind one command decoder, for every transport that carries SCSI commands.
set(EMU_SCSI_TARGET_SOURCES dev/scsi/target.cpp dev/scsi/disk.cpp dev/scsi/tape.cpp dev/scsi/tape_image.cpp
    dev/scsi/cdrom.cpp dev/scsi/options.cpp)
list(APPEND EMU_DEV_SOURCES ${EMU_SCSI_TARGET_SOURCES})
# The parallel SCSI bus the adapter models sit on (--scsi), its targets over the core.
list(APPEND EMU_DEV_SOURCES dev/scsi/bus.cpp)
# The 53c8xx controllers (--scsi sym) and their SCRIPTS processor, whose
# instruction table tools/scripts-asm.py shares.
list(APPEND EMU_DEV_SOURCES dev/scsi/sym.cpp dev/scsi/scripts_isa.cpp)
# The core alone (no board, no clock), sanitized, for host-side adapters in
# the kernel's tests to link.
add_library(emu_scsi_target_san STATIC EXCLUDE_FROM_ALL ${EMU_SCSI_TARGET_SOURCES})
target_include_directories(emu_scsi_target_san PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(emu_scsi_target_san PRIVATE -Wall -Wextra -Wno-unused-parameter -O1 -g)
sorvik_sanitize(emu_scsi_target_san)
# The aic7xxx SCSI adapters (--scsi ahc) with their behavioural sequencer.
list(APPEND EMU_DEV_SOURCES dev/scsi/ahc.cpp)
# The Am53c974 SCSI controller (--scsi pcscp): a 53C9x core on the SCSI bus and its MDL DMA engine.
list(APPEND EMU_DEV_SOURCES dev/scsi/pcscp.cpp)
# The AdvanSys narrow SCSI chip (--scsi adv): registers, LRAM, EEPROM and
# the queue protocol on the SCSI bus.
list(APPEND EMU_DEV_SOURCES dev/scsi/advansys.cpp dev/scsi/advansys_pci.cpp)
# The AdvanSys chip with its bus, sanitized, for the kernel's host tests of
# the chip library to drive.
add_library(emu_adv_san STATIC EXCLUDE_FROM_ALL dev/scsi/advansys.cpp dev/scsi/bus.cpp core/clock.cpp)
target_include_directories(emu_adv_san PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(emu_adv_san PRIVATE -Wall -Wextra -Wno-unused-parameter -O1 -g)
target_link_libraries(emu_adv_san PUBLIC emu_scsi_target_san)
sorvik_sanitize(emu_adv_san)
# The Initio INIC-940/950 SCSI adapter (--scsi iha) on the bus's signal side.
list(APPEND EMU_DEV_SOURCES dev/scsi/iha.cpp)
