// Assembly helpers.
#pragma once

#define _C_LABEL(x) x
#define ENTRY(name)     \
    .global name;       \
    .type name, %function; \
    .balign 4;          \
name:
#define END(name) .size name, . - name

// Return: ARMv4 has no BX.
#define RET mov pc, lr
