# Kernel images, all at the top of the ARM build directory: `sorvik`;
# `sorvik-test`, the same kernel with the in-kernel test framework, every
# in-kernel test case and the allocators' free checks (KERNEL_ALLOC_CHECK,
# sys/pool.h); and `sorvik-bench`, the production kernel with the framework
# and the benchmarks only, so that tools/bench-kernel.sh measures the paths
# `sorvik` runs (and those of the test configuration's extra rows).
#
# Headers: machine-independent code includes <machine/...>, which the
# include path resolves here to the board's arch/cats/include/machine/
# first and then to the processor's arch/arm/include/machine/, and to
# tests/host/machine/ in the host test build.  Everything else is included
# relative to the source tree with quotes ("sys/...", "lib/libkern/..."),
# the tree being on the quote path only, so kernel headers never shadow or
# are shadowed by a C library's <sys/...>.

set(KERNEL_GEN_DIR ${CMAKE_BINARY_DIR}/kernel-gen)
set(KERNEL_LDSCRIPT ${CMAKE_SOURCE_DIR}/arch/arm/kernel.ld)

function(kernel_compile_setup target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${SORVIK_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${SORVIK_KERNEL_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${SORVIK_KERNEL_ASM_FLAGS} ${SORVIK_KERNEL_INCLUDE_FLAGS}>
    -iquote${CMAKE_SOURCE_DIR} -iquote${KERNEL_GEN_DIR})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/arch/cats/include
                             ${CMAKE_SOURCE_DIR}/arch/arm/include)
endfunction()

# Structure offsets for assembly (assym.h), generated from the C++ types.
add_library(kernel_genassym OBJECT arch/arm/genassym.cpp)
kernel_compile_setup(kernel_genassym)
add_custom_command(OUTPUT ${KERNEL_GEN_DIR}/assym.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KERNEL_GEN_DIR}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/arch/arm/genassym.py
          --nm ${CMAKE_NM} -o ${KERNEL_GEN_DIR}/assym.h $<TARGET_OBJECTS:kernel_genassym>
  DEPENDS kernel_genassym $<TARGET_OBJECTS:kernel_genassym> ${CMAKE_SOURCE_DIR}/arch/arm/genassym.py
  COMMENT "Generating assym.h"
  VERBATIM)
add_custom_target(kernel_assym DEPENDS ${KERNEL_GEN_DIR}/assym.h)

include(${CMAKE_SOURCE_DIR}/cmake/kernel-sources.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/ioconf.cmake)
sorvik_ioconf(KERNEL_IOCONF ${KERNEL_GEN_DIR})
sorvik_ioconf(KERNEL_TEST_IOCONF ${KERNEL_GEN_DIR} TEST)
include(${CMAKE_SOURCE_DIR}/cmake/pcidevs.cmake)
sorvik_pcidevs(KERNEL_PCIDEVS ${KERNEL_GEN_DIR})
include(${CMAKE_SOURCE_DIR}/cmake/syscalls.cmake)
sorvik_syscalls(KERNEL_SYSCALLS ${KERNEL_GEN_DIR})
# The device configuration is each image's own (below), not the shared objects'.
set(KERNEL_SOURCES ${KERNEL_MD_SOURCES} ${KERNEL_MI_SOURCES} ${KERNEL_NIC_SOURCES} ${KERNEL_PCIDEVS} ${KERNEL_SYSCALLS})

# In-kernel test cases.  The machine-independent ones also run on the host
# from the same sources (tests/host/tests.cmake); each suite is one CTest
# group (tests/ktest/tests.cmake).
set(KERNEL_TEST_SOURCES ${KERNEL_SHARED_TEST_SOURCES} ${KERNEL_TARGET_TEST_SOURCES})

set_source_files_properties(lib/libkern/string.cpp PROPERTIES
  COMPILE_OPTIONS "${SORVIK_KERNEL_LIBKERN_FLAGS}")

# The kernel twice: as shipped, and with the free checks that the inline
# pool-cache paths compile in wherever they are used.
add_library(kernel_common OBJECT ${KERNEL_SOURCES})
kernel_compile_setup(kernel_common)
add_dependencies(kernel_common kernel_assym)
add_library(kernel_common_checked OBJECT ${KERNEL_SOURCES})
kernel_compile_setup(kernel_common_checked)
target_compile_definitions(kernel_common_checked PRIVATE KERNEL_ALLOC_CHECK)
add_dependencies(kernel_common_checked kernel_assym)

# Room for each image's own symbol table (arch/arm/kernel.ld), with about
# a fifth to spare; the post-link step fails, naming the variable, when
# the table outgrows it.
set(KERNEL_SYMTAB_SIZE_sorvik 0xf0000)
set(KERNEL_SYMTAB_SIZE_sorvik-test 0x148000)
set(KERNEL_SYMTAB_SIZE_sorvik-bench 0xe0000)

function(kernel_image name common)
  add_executable(${name} $<TARGET_OBJECTS:${common}> ${ARGN})
  kernel_compile_setup(${name})
  target_link_options(${name} PRIVATE ${SORVIK_KERNEL_LINK_FLAGS}
    -T ${KERNEL_LDSCRIPT} -Wl,--defsym,KERNEL_BASE=${SORVIK_KERNEL_BASE}
    -Wl,--defsym,KERNEL_SYMTAB_SIZE=${KERNEL_SYMTAB_SIZE_${name}}
    -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE ${SORVIK_KERNEL_LIBS})
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS "${KERNEL_LDSCRIPT};${CMAKE_SOURCE_DIR}/tools/kernel-symtab.py"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The image's symbols into its reserved section, before anything reads
  # the image.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/kernel-symtab.py
            --size-variable KERNEL_SYMTAB_SIZE_${name} $<TARGET_FILE:${name}>
    COMMENT "Writing ${name}'s symbol table into its image"
    VERBATIM)
  sorvik_armv4_check(${name})
endfunction()

# The test and bench images take the test configuration, whose test rows
# (gsip) the shipped kernel never attaches; the bench measures those rows'
# drivers too.
# `main` is built with each image: only the images with tests call the
# test points.
kernel_image(sorvik kernel_common kern/init_main.cpp kern/ktest_none.cpp ${KERNEL_IOCONF})
kernel_image(sorvik-test kernel_common_checked kern/init_main.cpp kern/ktest.cpp ${KERNEL_TEST_IOCONF}
             ${KERNEL_TEST_SOURCES})
target_compile_definitions(sorvik-test PRIVATE KERNEL_ALLOC_CHECK KERNEL_TEST_POINTS)
# The test cases are many and each runs once: built for size, they leave
# the image room below the first slot of the kernel's virtual memory.
target_compile_options(sorvik-test PRIVATE -Os)
kernel_image(sorvik-bench kernel_common kern/init_main.cpp kern/ktest.cpp ${KERNEL_TEST_IOCONF}
             ${KERNEL_BENCH_SOURCES})
target_compile_definitions(sorvik-bench PRIVATE KERNEL_TEST_POINTS)
# The filter benchmark's program, as tcpdump compiles it on the build host.
find_program(SORVIK_TCPDUMP tcpdump PATHS /usr/bin /usr/sbin REQUIRED)
add_custom_command(OUTPUT ${KERNEL_GEN_DIR}/bpf_dns53.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KERNEL_GEN_DIR}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/net/tests/gen_bpf_program.py --tcpdump ${SORVIK_TCPDUMP}
          --name BPF_DNS53 --expr "udp dst port 53" -o ${KERNEL_GEN_DIR}/bpf_dns53.h
  DEPENDS ${CMAKE_SOURCE_DIR}/net/tests/gen_bpf_program.py
  COMMENT "Compiling the filter benchmark's program with tcpdump"
  VERBATIM)
set_source_files_properties(net/tests/bpf_bench.cpp PROPERTIES OBJECT_DEPENDS ${KERNEL_GEN_DIR}/bpf_dns53.h)
# The test images carry a small linked program's ELF file for the symbol
# table's tests (kern/tests/ksyms_test_elf.S).
set(KSYMS_TEST_ELF ${CMAKE_BINARY_DIR}/tests/board-arm/board-hello)
set_source_files_properties(kern/tests/ksyms_test_elf.S PROPERTIES
  COMPILE_DEFINITIONS "KSYMS_TEST_ELF=\"${KSYMS_TEST_ELF}\""
  OBJECT_DEPENDS ${KSYMS_TEST_ELF})
add_dependencies(sorvik-test board-hello)
# And the user test programs (tests/user) for the launcher: each program
# user-NAME is embedded by kern/tests/user_programs.S under the macro
# USER_<NAME>_ELF (upper case, '-' as '_').
set(USER_LAUNCHED_PROGRAMS syscall-abi fork-wait fork-bench mmap-calls identity vm-fault vm-pressure rnd-urandom pread-bench
  core-dump spawn-parent spawn-child
  hello exec-run exec-layout exec-bench
  sig-bench
  ktrace-self
  lwp-create lwp-kill syscall-bench
  ptrace-calls ptrace-lwpinfo
  acct-child
  fstest-init
  select-calls select-bench
  pipe-calls pipe-bench
  aio-calls
  mqsem-calls
  ipc-fuzz
  sysv-calls
  sysvshm-calls)
list(APPEND USER_LAUNCHED_PROGRAMS kevent-calls kevent-bench)  # kevent
list(APPEND USER_LAUNCHED_PROGRAMS bpf-calls)  # bpf
list(APPEND USER_LAUNCHED_PROGRAMS itimer-calls)  # itimer
list(APPEND USER_LAUNCHED_PROGRAMS memdev-calls)  # mem
list(APPEND USER_LAUNCHED_PROGRAMS klog-calls)  # klog
list(APPEND USER_LAUNCHED_PROGRAMS kernfs-calls)  # kernfs
list(APPEND USER_LAUNCHED_PROGRAMS pty-calls)  # pty
list(APPEND USER_LAUNCHED_PROGRAMS ptyfs-calls)  # ptyfs on /dev/pts
list(APPEND USER_LAUNCHED_PROGRAMS tty-fuzz)  # tty_fuzz
list(APPEND USER_LAUNCHED_PROGRAMS extattr-calls)  # extattr
list(APPEND USER_LAUNCHED_PROGRAMS md-serve)  # md
list(APPEND USER_LAUNCHED_PROGRAMS puffs-serve coda-venus puffs-cases coda-cases)  # the rows on user-space file servers
list(APPEND USER_LAUNCHED_PROGRAMS userfs-bench)  # the user-space file servers' bench
list(APPEND USER_LAUNCHED_PROGRAMS vnd-calls)  # vnd
list(APPEND USER_LAUNCHED_PROGRAMS swap-calls)  # swap
list(APPEND USER_LAUNCHED_PROGRAMS route-calls)  # rtsock
list(APPEND USER_LAUNCHED_PROGRAMS if-clone-calls)  # ether
list(APPEND USER_LAUNCHED_PROGRAMS tuntap-calls tun-echo tap-host)  # tun and tap
list(APPEND USER_LAUNCHED_PROGRAMS bpf-capture)  # bpf peers
list(APPEND USER_LAUNCHED_PROGRAMS link-addr-calls)  # link addresses
list(APPEND USER_LAUNCHED_PROGRAMS link-frames)  # frames over a real interface (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS inet-peer)  # IPv4 sockets over a real interface (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS atalk-peer)  # AppleTalk sockets over a real interface (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS tcp-peer)  # TCP sockets over a real interface (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS vlan-fixture)  # VLAN interfaces over a real interface (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS nfs-mount)  # the NFS client against the host's servers (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS nfs-exports nfs-serve)  # the NFS server for the host's clients (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS ddb-nodes)  # the debugger's control nodes and a process for it
list(APPEND USER_LAUNCHED_PROGRAMS cryptodev-calls)  # cryptodev
list(APPEND USER_LAUNCHED_PROGRAMS usb-calls)  # usbxfer
list(APPEND USER_LAUNCHED_PROGRAMS wss-play)  # wss
list(APPEND USER_LAUNCHED_PROGRAMS uk-tape-tar)  # uk on an ATAPI tape
list(APPEND USER_LAUNCHED_PROGRAMS st-tape-tar)  # st on a SCSI bus's tape
list(APPEND USER_LAUNCHED_PROGRAMS uk-scsi-calls)  # uk and scsibus on a SCSI bus
list(APPEND USER_LAUNCHED_PROGRAMS procfs-calls)  # procfs per-process files
list(APPEND USER_LAUNCHED_PROGRAMS l2-fixture)  # bridges over cloned Ethernet interfaces
list(APPEND USER_LAUNCHED_PROGRAMS stp-bridge)  # a spanning-tree bridge for Linux's (tests/net)
list(APPEND USER_LAUNCHED_PROGRAMS midi-sense)  # midi over the test image's MIDI cable
list(APPEND USER_LAUNCHED_PROGRAMS exec32)  # the launcher of the sorvik32 programs
list(APPEND USER_LAUNCHED_PROGRAMS oldfs-bench)  # the old status and directory calls' bench
list(APPEND USER_LAUNCHED_PROGRAMS compat-oldret)  # old-frame handlers returning through the native trampoline
list(APPEND USER_LAUNCHED_PROGRAMS abi-bench)  # the calls timed beside their sorvik32 build
set(USER_PROGRAM_DEFINES)
set(USER_PROGRAM_FILES)
set(USER_PROGRAM_TARGETS)
# The image carries each program without its symbols (the files beside it
# keep them for the host's tools): the image must end below the first slot
# of the kernel's virtual memory.
foreach(prog ${USER_LAUNCHED_PROGRAMS})
  string(TOUPPER "${prog}" macro)
  string(REPLACE "-" "_" macro "${macro}")
  set(file ${CMAKE_BINARY_DIR}/tests/user/user-${prog})
  set(carried ${CMAKE_BINARY_DIR}/tests/user/carried/user-${prog})
  add_custom_command(OUTPUT ${carried}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/user/carried
    COMMAND ${CMAKE_OBJCOPY} --strip-all ${file} ${carried}
    DEPENDS user-${prog} ${file}
    VERBATIM)
  list(APPEND USER_PROGRAM_DEFINES "USER_${macro}_ELF=\"${carried}\"")
  list(APPEND USER_PROGRAM_FILES ${carried})
  list(APPEND USER_PROGRAM_TARGETS user-${prog})
endforeach()
add_custom_target(carried-user-programs DEPENDS ${USER_PROGRAM_FILES})
set_source_files_properties(kern/tests/user_programs.S PROPERTIES
  COMPILE_DEFINITIONS "${USER_PROGRAM_DEFINES}"
  OBJECT_DEPENDS "${USER_PROGRAM_FILES}")
# The programs the exec tests write into a file and run.
set_source_files_properties(kern/tests/exec_programs.S PROPERTIES
  COMPILE_DEFINITIONS "${USER_PROGRAM_DEFINES}"
  OBJECT_DEPENDS "${USER_PROGRAM_FILES}")
add_dependencies(sorvik-test ${USER_PROGRAM_TARGETS} carried-user-programs)
# The compatibility module's program, written into a file and exec'ed.
set_source_files_properties(compat/tests/compat_programs.S PROPERTIES
  COMPILE_DEFINITIONS "${USER_PROGRAM_DEFINES}"
  OBJECT_DEPENDS "${USER_PROGRAM_FILES}")
# rootinit: the file-system test init, run on the test root.
set_source_files_properties(kern/tests/fstest_programs.S PROPERTIES
  COMPILE_DEFINITIONS "${USER_PROGRAM_DEFINES}"
  OBJECT_DEPENDS "${USER_PROGRAM_FILES}")
# sysvsemshm: the System V semaphore and shared-memory program.
set_source_files_properties(kern/tests/sysv_semshm_programs.S PROPERTIES
  COMPILE_DEFINITIONS "${USER_PROGRAM_DEFINES}"
  OBJECT_DEPENDS "${USER_PROGRAM_FILES}")
# The rows programs (tests/user/rows.cmake), embedded with their names in
# the table kern/tests/user_rows_board_test.cpp runs from.
include(${CMAKE_SOURCE_DIR}/tests/user/rows.cmake)
set(rows_asm "    .section .rodata\n")
set(rows_table "    .balign 4\n    .global user_rows_images\nuser_rows_images:\n")
set(rows_files)
set(rows_targets)
list(LENGTH USER_ROWS_PROGRAMS rows_count)
foreach(name ${USER_ROWS_PROGRAMS})
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(file ${CMAKE_BINARY_DIR}/tests/user/user-rows-${name})
  string(APPEND rows_asm "    .balign 4\nrows_${id}_start:\n    .incbin \"${file}\"\nrows_${id}_end:\n"
         "rows_${id}_name:\n    .asciz \"${name}\"\n")
  string(APPEND rows_table "    .word rows_${id}_name, rows_${id}_start, rows_${id}_end\n")
  list(APPEND rows_files ${file})
  list(APPEND rows_targets user-rows-${name})
endforeach()
string(APPEND rows_table "    .global user_rows_count\nuser_rows_count:\n    .word ${rows_count}\n")
file(WRITE ${KERNEL_GEN_DIR}/user_rows_images.S.new "${rows_asm}${rows_table}")
file(COPY_FILE ${KERNEL_GEN_DIR}/user_rows_images.S.new ${KERNEL_GEN_DIR}/user_rows_images.S ONLY_IF_DIFFERENT)
set_source_files_properties(${KERNEL_GEN_DIR}/user_rows_images.S PROPERTIES OBJECT_DEPENDS "${rows_files}")
target_sources(sorvik-test PRIVATE ${KERNEL_GEN_DIR}/user_rows_images.S)
add_dependencies(sorvik-test ${rows_targets})
# The ELF loader's board tests: patched copies of a runtime image
# (kern/tests/elf_fixtures.py), embedded with their names.
set(ELF_FIXTURE_NAMES good phnum0 phnum128 phnum129 no_os_note os_note_desc5 interp_nonul interp_early_nul
    machine41 eabi3 segment_wraps shoff_past_end data_bss dyn64k)
set(ELF_FIXTURE_DIR ${CMAKE_BINARY_DIR}/elf-fixtures)
set(ELF_FIXTURE_IMAGE ${CMAKE_BINARY_DIR}/tests/user/user-fork-wait)
set(elf_asm "    .section .rodata\n")
set(elf_table "    .balign 4\n    .global exec_elf32_fixtures\nexec_elf32_fixtures:\n")
set(elf_files)
list(LENGTH ELF_FIXTURE_NAMES elf_count)
foreach(name ${ELF_FIXTURE_NAMES})
  list(APPEND elf_files ${ELF_FIXTURE_DIR}/${name})
  string(APPEND elf_asm "    .balign 4\nelf_${name}_start:\n    .incbin \"${ELF_FIXTURE_DIR}/${name}\"\nelf_${name}_end:\n"
         "elf_${name}_name:\n    .asciz \"${name}\"\n")
  string(APPEND elf_table "    .word elf_${name}_name, elf_${name}_start, elf_${name}_end\n")
endforeach()
string(APPEND elf_table "    .global exec_elf32_fixture_count\nexec_elf32_fixture_count:\n    .word ${elf_count}\n")
file(WRITE ${KERNEL_GEN_DIR}/elf_fixtures.S.new "${elf_asm}${elf_table}")
file(COPY_FILE ${KERNEL_GEN_DIR}/elf_fixtures.S.new ${KERNEL_GEN_DIR}/elf_fixtures.S ONLY_IF_DIFFERENT)
add_custom_command(OUTPUT ${elf_files}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/kern/tests/elf_fixtures.py --no-check
          --image ${ELF_FIXTURE_IMAGE} --out ${ELF_FIXTURE_DIR}
  DEPENDS user-fork-wait ${CMAKE_SOURCE_DIR}/kern/tests/elf_fixtures.py)
add_custom_target(elf_fixtures DEPENDS ${elf_files})
set_source_files_properties(${KERNEL_GEN_DIR}/elf_fixtures.S PROPERTIES OBJECT_DEPENDS "${elf_files}")
target_sources(sorvik-test PRIVATE ${KERNEL_GEN_DIR}/elf_fixtures.S)
add_dependencies(sorvik-test elf_fixtures)
set(USER_RAS_RESTART_ELF ${CMAKE_BINARY_DIR}/tests/user/user-ras-restart)
set_source_files_properties(kern/tests/ras_user_program.S PROPERTIES
  COMPILE_DEFINITIONS "USER_RAS_RESTART_ELF=\"${USER_RAS_RESTART_ELF}\""
  OBJECT_DEPENDS ${USER_RAS_RESTART_ELF})
add_dependencies(sorvik-test user-ras-restart)
set(USER_SIG_FRAME_ELF ${CMAKE_BINARY_DIR}/tests/user/user-sig-frame)
set_source_files_properties(arch/arm/tests/sig_frame_program.S PROPERTIES
  COMPILE_DEFINITIONS "USER_SIG_FRAME_ELF=\"${USER_SIG_FRAME_ELF}\""
  OBJECT_DEPENDS ${USER_SIG_FRAME_ELF})
add_dependencies(sorvik-test user-sig-frame)
add_dependencies(sorvik-bench board-hello)
include(${CMAKE_SOURCE_DIR}/ufs/mfs/miniroot.cmake)  # mfs: the kernel variant booting from a miniroot
include(${CMAKE_SOURCE_DIR}/compat/sorvik32/tests/board.cmake)  # the sorvik32 programs in the test image
include(${CMAKE_SOURCE_DIR}/compat/sorvik32/tests/board_sig.cmake)  # the sorvik32 signal and time checks
