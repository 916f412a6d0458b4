# The system-call table: tools/gen-syscalls.py turns kern/syscalls.master
# into the kernel's table (init_sysent.cpp), the call numbers
# (sys/syscall.h, found through dir on the quote path) and the test
# runtime's user stubs (syscall_stubs.S, and compat_stubs.S for the old
# numbers), all in dir.
function(sorvik_syscalls out_var dir)
  set(table ${CMAKE_SOURCE_DIR}/kern/syscalls.master)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-syscalls.py)
  add_custom_command(OUTPUT ${dir}/init_sysent.cpp ${dir}/sys/syscall.h ${dir}/syscall_stubs.S
    ${dir}/compat_stubs.S
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/sys
    COMMAND ${Python3_EXECUTABLE} ${gen} ${table} --kernel ${dir}/init_sysent.cpp
            --header ${dir}/sys/syscall.h --stubs ${dir}/syscall_stubs.S
            --compat-stubs ${dir}/compat_stubs.S
    DEPENDS ${table} ${gen}
    COMMENT "Generating the system-call table"
    VERBATIM)
  # The sorvik32 environment's table, from its own rows.
  set(table32 ${CMAKE_SOURCE_DIR}/compat/sorvik32/syscalls32.master)
  set(gen32 ${CMAKE_SOURCE_DIR}/tools/gen-syscalls32.py)
  add_custom_command(OUTPUT ${dir}/sorvik32_sysent.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${gen32} ${table32} --kernel ${dir}/sorvik32_sysent.cpp
    DEPENDS ${table32} ${gen32}
    COMMENT "Generating the sorvik32 system-call table"
    VERBATIM)
  set(${out_var} ${dir}/init_sysent.cpp ${dir}/sys/syscall.h ${dir}/sorvik32_sysent.cpp PARENT_SCOPE)
endfunction()
