# The test image carries the old-convention programs (tests/user32) its
# board tests (sorvik32_exec_board_test.cpp) write into files and run:
# symbol NAME and NAME_end around each file's bytes.
set(USER32_BUILD_DIR ${CMAKE_BINARY_DIR}/tests/user32)
set(user32_images
  "user32_abi32=user32-abi32" "user32_interp_main=user32-interp-main" "user32_interp_oabi=user32-interp-oabi"
  "user32_interp_cats=user32-interp-cats" "user32_interp_plain=user32-interp-plain"
  "user32_sigcode=user32-sigcode" "user32_stubs=user32-stubs")
set(user32_rows basic fd fs2 wait exec spawn)
list(APPEND user32_rows select sysv sysvsem sysctl old)
list(APPEND user32_rows sig time lwp)  # the signal, time and thread families
list(APPEND user32_rows vio fs1 mount)  # the vector, file-system and mount families
list(APPEND user32_rows ioctl)
list(APPEND user32_rows old13 old30 old50)  # the older-release rows
list(APPEND user32_rows socket mqsem)  # sockets with control messages; queues and semaphores
list(APPEND user32_rows pipe)
foreach(name ${user32_rows})
  list(APPEND user32_images "user32_rows_${name}=user32-rows-${name}")
endforeach()
foreach(f zmagic nmagic omagic magic109 mid142 short31 past)
  list(APPEND user32_images "user32_hello_${f}=aout/user32-hello.${f}")
endforeach()
list(APPEND user32_images "user32_core_zmagic=aout/user32-core.zmagic")
# Rows programs as a.out images of each kind (rows32=NAME.KIND).
foreach(name basic fd fs1 sig)
  foreach(kind zmagic nmagic omagic)
    list(APPEND user32_images "user32_rows_${name}_${kind}=aout/user32-rows-${name}.${kind}")
  endforeach()
endforeach()
# The vector, status and mount calls (sorvik32_fs_board_test.cpp).
list(APPEND user32_images "user32_fs32=user32-fs32")
# The calls timed against their native build (sorvik32_bench_board_test.cpp).
list(APPEND user32_images "user32_abi_bench=user32-abi-bench")
# Traced, and holding the module in (sorvik32_trace_board_test.cpp).
list(APPEND user32_images "user32_trace32=user32-trace32")
set(user32_asm "    .section .rodata\n")
set(user32_files)
foreach(entry ${user32_images})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 sym)
  list(GET pair 1 file)
  string(APPEND user32_asm "    .balign 4\n    .global ${sym}\n    .global ${sym}_end\n${sym}:\n"
         "    .incbin \"${USER32_BUILD_DIR}/${file}\"\n${sym}_end:\n")
  list(APPEND user32_files ${USER32_BUILD_DIR}/${file})
endforeach()
file(WRITE ${KERNEL_GEN_DIR}/sorvik32_programs.S.new "${user32_asm}")
file(COPY_FILE ${KERNEL_GEN_DIR}/sorvik32_programs.S.new ${KERNEL_GEN_DIR}/sorvik32_programs.S ONLY_IF_DIFFERENT)
set_source_files_properties(${KERNEL_GEN_DIR}/sorvik32_programs.S PROPERTIES OBJECT_DEPENDS "${user32_files}")
target_sources(sorvik-test PRIVATE ${KERNEL_GEN_DIR}/sorvik32_programs.S)
add_dependencies(sorvik-test user32-abi32 user32-interp-main user32-interp-oabi user32-interp-cats
  user32-interp-plain user32-aout user32-sigcode user32-stubs)
add_dependencies(sorvik-test user32-fs32)
add_dependencies(sorvik-test user32-rows-aout)
add_dependencies(sorvik-test user32-abi-bench)
add_dependencies(sorvik-test user32-trace32)
foreach(name ${user32_rows})
  add_dependencies(sorvik-test user32-rows-${name})
endforeach()
