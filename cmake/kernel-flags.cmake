# The one place that says how ARM code is compiled and linked.
# The SA-110 is ARMv4 without Thumb: no BX, no BLX, no halfword-multiply
# or doubleword instructions; soft float.
set(SORVIK_ARM_ARCH_FLAGS -march=armv4 -marm -mfloat-abi=soft -mno-thumb-interwork)

# Kernel sources see only the kernel's headers and the compiler's own
# freestanding ones (stdint.h, stddef.h, stdarg.h, limits.h): never the C
# library's, whose declarations would not match the kernel's functions.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE SORVIK_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include-fixed
                OUTPUT_VARIABLE SORVIK_GCC_INCLUDE_FIXED OUTPUT_STRIP_TRAILING_WHITESPACE)
set(SORVIK_KERNEL_INCLUDE_FLAGS -nostdinc -isystem${SORVIK_GCC_INCLUDE}
    -isystem${SORVIK_GCC_INCLUDE_FIXED})

# __FILE__ relative to the source tree: test failures and panics name
# "kern/foo.cpp", not the build machine's path.
set(SORVIK_KERNEL_PATH_FLAGS -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Every kernel function keeps a frame the debugger's stack trace can walk:
# mov ip, sp; push {..., fp, ip, lr, pc}; sub fp, ip, #4.
set(SORVIK_KERNEL_FRAME_FLAGS -mapcs-frame -fno-omit-frame-pointer)

# Freestanding C++20 for the kernel.  The vector page lives at virtual
# address 0, so null-pointer checks must not be optimised away.
set(SORVIK_KERNEL_CXX_FLAGS
    ${SORVIK_ARM_ARCH_FLAGS} ${SORVIK_KERNEL_INCLUDE_FLAGS} ${SORVIK_KERNEL_PATH_FLAGS} ${SORVIK_KERNEL_FRAME_FLAGS}
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-delete-null-pointer-checks -fno-strict-aliasing
    -fno-common -fno-builtin -nostdinc++ -fno-use-cxa-atexit
    -O2 -g -Wall -Wextra -Wno-unused-parameter)
set(SORVIK_KERNEL_C_FLAGS
    ${SORVIK_ARM_ARCH_FLAGS} ${SORVIK_KERNEL_INCLUDE_FLAGS} ${SORVIK_KERNEL_PATH_FLAGS} ${SORVIK_KERNEL_FRAME_FLAGS}
    -std=gnu11 -ffreestanding -fno-delete-null-pointer-checks -fno-strict-aliasing
    -fno-common -fno-builtin -O2 -g -Wall -Wextra -Wno-unused-parameter)
set(SORVIK_KERNEL_ASM_FLAGS ${SORVIK_ARM_ARCH_FLAGS} -g)

# The kernel's own memcpy/memset family: without this the compiler turns
# their loops back into calls to memcpy and memset, i.e. into themselves.
set(SORVIK_KERNEL_LIBKERN_FLAGS -fno-tree-loop-distribute-patterns)

# Kernel base and entry.
set(SORVIK_KERNEL_BASE 0xf0000000)
set(SORVIK_KERNEL_LINK_FLAGS
    ${SORVIK_ARM_ARCH_FLAGS} -nostdlib -static -Wl,--fix-v4bx -Wl,--build-id=none
    -Wl,-e,start -Wl,-z,max-page-size=4096 -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
set(SORVIK_KERNEL_LIBS gcc)

# Standalone ARM test programs run in user mode under qemu-arm and under the
# emulator's user-mode harness: same architecture flags, ordinary hosted-free C.
set(SORVIK_ARMPROG_C_FLAGS ${SORVIK_ARM_ARCH_FLAGS} -std=gnu11 -ffreestanding
    -fno-builtin -O2 -g -Wall)
set(SORVIK_ARMPROG_LINK_FLAGS ${SORVIK_ARM_ARCH_FLAGS} -nostdlib -static
    -Wl,--fix-v4bx -Wl,--build-id=none -Wl,-e,_start -Wl,-Ttext=0x10000
    -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
