# Targets that must not compile (layout.warnings_fail_the_build): one
# small source with an unused variable, with the flags of the kernel, of
# the user test programs and of the standalone ARM programs.  Never part
# of `all`.
add_library(warning_probe_kernel OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/warning_probe.cpp)
kernel_compile_setup(warning_probe_kernel)
add_library(warning_probe_kernel_c OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/warning_probe.c)
kernel_compile_setup(warning_probe_kernel_c)
add_library(warning_probe_user OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/warning_probe.c)
# The user programs' flags, as their runtime library is compiled with them.
target_compile_options(warning_probe_user PRIVATE $<TARGET_PROPERTY:sorvik_user_rt,COMPILE_OPTIONS>)
add_library(warning_probe_armprog OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/warning_probe.c)
target_compile_options(warning_probe_armprog PRIVATE ${SORVIK_ARMPROG_C_FLAGS})
