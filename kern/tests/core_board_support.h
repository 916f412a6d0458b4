// The board tests' shared helpers for cores of the test program
// tests/user/core_dump.c (kern/tests/kern_core_board_test.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/param.h>

#include "sys/kauth.h"

struct user_result;
struct vattr;

namespace core_test {

// The program's memory: kPatternBytes of pattern at kArea, the rest of its
// four pages zero; two pages of zeros at kZeros.
constexpr vaddr_t kArea = 0x30000000;
constexpr size_t kAreaBytes = 4 * PAGE_SIZE;
constexpr size_t kPatternBytes = 4196;
constexpr vaddr_t kZeros = 0x30100000;
constexpr size_t kZeroBytes = 2 * PAGE_SIZE;
inline uint8_t pattern_at(size_t i) { return i < kPatternBytes ? static_cast<uint8_t>(i % 251 + 1) : 0; }

// Runs the program with argv[1] = mode as uid, its core call established.
int launch(const char* mode, uid_t uid, struct user_result* r);
// A file of the superuser holding text; a file's attributes and first
// len bytes (into a buffer of at least len).
int make_file(const char* path, int mode, const char* text);
// The buffer the checks read.
extern uint8_t file_buf[256 * 1024];
// The checks of an ELF core of the program (ELF flags as given) and of a
// native one, the file in file_buf.
void check_elf_core(size_t size, uint32_t flags);
void check_native_core(size_t size);

}  // namespace core_test
