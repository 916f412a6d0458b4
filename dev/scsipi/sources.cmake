# Registered beside the code; included from cmake/kernel-sources.cmake.
# scsipi: the SCSI/ATAPI midlayer: transfers, queues, completion and error
# decisions; sense interpretation and the built-in module "scsiverbose"; the
# common commands and the SCSI and ATAPI bus types' routines.
list(APPEND KERNEL_MI_SOURCES
  dev/scsipi/scsipi_base.cpp
  dev/scsipi/scsipi_sense.cpp
  dev/scsipi/scsipi_verbose.cpp
  dev/scsipi/scsipi_cmds.cpp
  dev/scsipi/scsi_base.cpp
  dev/scsipi/atapi_base.cpp)
# cd: the CD-ROM driver (rows "cd* at scsibus" and "cd* at atapibus"):
# block I/O with bounce passes, labels, control, MMC and DVD requests.  It
# reads labels through the buffer cache, so like the disk stack it is built
# into the kernel images only; its host tests have a program of their own.
list(APPEND KERNEL_CD_SOURCES dev/scsipi/cd.cpp dev/scsipi/cd_ioctl.cpp dev/scsipi/cd_mmc.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNEL_CD_SOURCES})
# The driver on the emulated ATAPI drive (suite cd_board; runs only when
# named, with its image: tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/cd_board_test.cpp)
# The work per 4 KiB raw read by Ultra-DMA (bench.cd_raw_read).
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/cd_bench.cpp)
# The work per 4 KiB raw read of sd0 behind an adapter (bench.sd_raw_read).
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/sd_bench.cpp)
# scsiconf, atapiconf: probing shared by the buses (quirk tables, type
# names, printable identification) and the ATAPI bus (the row "atapibus*
# at atapi") with the attachment of its drives.
list(APPEND KERNEL_MI_SOURCES dev/scsipi/scsiconf.cpp dev/scsipi/atapiconf.cpp)
# scsipi_ioctl: the user pass-through of every peripheral (group 'Q').
list(APPEND KERNEL_MI_SOURCES dev/scsipi/scsipi_ioctl.cpp)
# sd: the SCSI disk driver (the rows "sd* at scsibus" and "sd* at atapibus"):
# block I/O, sizing, labels, sense, ioctls and cache flushes.  Like the
# rest of the disk stack it is built into the kernel images only; its host
# tests have a program of their own.
list(APPEND KERNEL_MD_SOURCES dev/scsipi/sd.cpp dev/scsipi/sd_ioctl.cpp)
# sd_board: a packet drive of type disk as sd0 (suite sd_board).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/sd_board_test.cpp)
# sd_board on a parallel SCSI bus: 16 tagged commands at once and a crash dump.
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/sd_scsi_board_test.cpp)
# st: the tape driver (majors 25) and its SCSI bus front end (the row "st*
# at scsibus"); uk: the unknown-device driver (major 28, the rows "uk* at
# atapibus" and "uk* at scsibus").
list(APPEND KERNEL_MI_SOURCES dev/scsipi/st.cpp dev/scsipi/st_scsi.cpp dev/scsipi/uk.cpp)
# An ATAPI tape as uk0, written by a user program (tests/user/uk_tape_tar.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/uk_tape_board_test.cpp)
# st, uk and scsibus on a parallel SCSI bus, through user programs
# (tests/user/st_tape_tar.c, uk_scsi_calls.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/scsipi/tests/scsi_periph_board_test.cpp)
# scsipi_bench: the completion of an error-free asynchronous command.
list(APPEND KERNEL_BENCH_SOURCES dev/scsipi/tests/scsipi_bench.cpp)
