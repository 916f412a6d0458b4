# Registered beside the code; included from tests/host/tests.cmake.
add_test(NAME kernel.elf_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/kern/tests/elf_fixtures.py
          --image ${SORVIK_ARM_BINARY_DIR}/tests/user/user-fork-wait --out ${ELF_FIXTURES_DIR})
set_tests_properties(kernel.elf_fixtures PROPERTIES FIXTURES_SETUP elf_images)

# Random dates through the calendar conversions, checked both ways against
# Python's calendar (the seed is printed; --seed replays it).
add_executable(subr_clock_dates
  ${CMAKE_SOURCE_DIR}/kern/tests/subr_clock_dates.cpp ${CMAKE_SOURCE_DIR}/kern/subr_clock.cpp)
target_include_directories(subr_clock_dates PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(subr_clock_dates PRIVATE -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -O1 -g -Wall -Wextra)
sorvik_sanitize(subr_clock_dates)
add_test(NAME kernel.calendar_random_dates
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/subr_clock_dates_check.py
          --program $<TARGET_FILE:subr_clock_dates>)
set_tests_properties(kernel.calendar_random_dates PROPERTIES LABELS kernel TIMEOUT 120)
add_test(NAME kernel.autoconf_properties_plistlib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/autoconf_props_check.py
          --tool $<TARGET_FILE:autoconf_props_tool>)
set_tests_properties(kernel.autoconf_properties_plistlib PROPERTIES LABELS kernel TIMEOUT 120)
add_test(NAME crypto.rnd_compare
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/kern/tests/rnd_compare.py
          --driver $<TARGET_FILE:rnd_oracle>)
kernel_host_program(kern_auth_host_tests kernel "${KERN_AUTH_KERNEL_SOURCES}"
  kern/tests/kern_auth_host_test.cpp kern/tests/kern_auth_console.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# Signal delivery over hand-made processes and LWPs: the real posting,
# choosing, stopping and exec reset in place of the recording doubles.
kernel_host_program(kern_sig_host_tests kernel "${HOST_SIG_KERNEL_SOURCES}"
  kern/tests/kern_sig_host_test.cpp kern/tests/sys_sig_pending_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Disk labels and partition tables over an in-memory disk and the buffer
# cache, with the partitioning tools as peers (tools/mkdiskimage.py makes
# their images).
kernel_host_program(disklabel_host_tests disklabel "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  kern/tests/subr_disklabel_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(disklabel_host_tests PRIVATE
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PYTHON3="${Python3_EXECUTABLE}")
# ---- kevent: knotes, filters, queues and the kevent body over a test
# process's table, fake objects and the virtual clock.
kernel_host_program(kevent_host_tests kevent "${HOST_KERNEL_SOURCES}"
  kern/tests/kern_event_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- select: select and poll with sleeping pollers on host threads.
kernel_host_program(select_host_tests select "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_select_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- pipe: pipes through the descriptor calls of a test process, with
# real memory for their pageable buffers.
kernel_host_program(pipe_host_tests pipe "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_pipe_host_test.cpp kern/tests/sys_pipe_stat_probe.cpp
  ${IPC_HOST_SUPPORT})
# ---- aio: the asynchronous I/O calls on a test process without a worker.
kernel_host_program(aio_host_tests aio "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_aio_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- mqsem: POSIX message queues and semaphores through their handlers,
# with a recording signal post (kern_sig.cpp is not in this program).
kernel_host_program(mqsem_host_tests mqsem "${HOST_KERNEL_SOURCES}"
  kern/tests/sys_mqueue_host_test.cpp kern/tests/uipc_sem_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- sysvmsg: the System V access check, the table export and the
# message queues through their handlers.
kernel_host_program(sysvmsg_host_tests sysvmsg "${HOST_KERNEL_SOURCES}"
  kern/tests/sysv_ipc_host_test.cpp kern/tests/sysv_msg_host_test.cpp vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
# ---- sysvsemshm: System V semaphores and shared memory through their
# handlers, with threads of the host stand-in for the sleepers.
kernel_host_program(sysvsemshm_host_tests sysvsemshm "${HOST_KERNEL_SOURCES}"
  kern/tests/sysv_semshm_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- tty: character queues, terminal lifecycle and signals, the
# discipline registry and output, over a loopback line with host threads.
kernel_host_program(tty_host_tests kernel.tty "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ttyinput: terminal input, line editing, echo and reads over a
# loopback line, with host threads and a clock that follows the ticks.
kernel_host_program(ttyinput_host_tests kernel.ttyinput "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_input_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ttyioctl: terminal control requests, the status line and readiness,
# over the loopback line and hand-made sessions.
kernel_host_program(ttyioctl_host_tests kernel.ttyioctl "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_ioctl_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- pty: pseudo-terminals through their device entries, the table and
# the multiplexer's names.
kernel_host_program(pty_host_tests kernel.pty "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_pty_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- ttybench: the plain-text scan of terminal writes against ttyoutput.
kernel_host_program(tty_write_scan_host_tests kernel.tty_write_scan "${HOST_KERNEL_SOURCES}"
  kern/tests/tty_write_scan_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# ---- sd: the SCSI disk driver over the target adapter's disk units, with
# the label, wedge and buffer-cache code it reads labels through.
kernel_host_program(sd_host_tests kernel.sd "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp
  dev/dkwedge/dk.cpp dev/dksubr.cpp dev/scsipi/sd.cpp dev/scsipi/sd_ioctl.cpp
  dev/scsipi/tests/sd_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(sd_host_tests)
add_dependencies(kernel_host_tests sd_host_tests)
