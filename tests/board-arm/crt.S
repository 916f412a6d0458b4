/* Entry, vectors and the machine reset of the board test programs. */
    .section .vectors, "ax"
    .arm
    /* First in the image, so at physical 0: the programs map VA 0 to
       physical 0 to take exceptions here.  Absolute handler addresses, so
       the table works at either address. */
    .global vectors
vectors:
    ldr pc, v_reset
    ldr pc, v_undef
    ldr pc, v_swi
    ldr pc, v_pabt
    ldr pc, v_dabt
    ldr pc, v_addr
    ldr pc, v_irq
    ldr pc, v_fiq
v_reset: .word exc_unexpected
v_undef: .word exc_unexpected
v_swi:   .word exc_unexpected
v_pabt:  .word exc_unexpected
v_dabt:  .word dabt_entry
v_addr:  .word exc_unexpected
v_irq:   .word irq_entry
v_fiq:   .word exc_unexpected

    .text
    .global start
start:
    /* r0 = boot-information block; SVC mode, interrupts masked, MMU on. */
    ldr sp, =svc_stack_top
    mov r4, r0
    msr cpsr_c, #0xd2          /* IRQ mode */
    ldr sp, =irq_stack_top
    msr cpsr_c, #0xd7          /* abort mode */
    ldr sp, =abt_stack_top
    msr cpsr_c, #0xd3          /* back to SVC */
    mov r0, r4
    bl initarm
    b .

irq_entry:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r12, lr}
    bl irq_handler
    ldmfd sp!, {r0-r3, r12, pc}^

    /* Data aborts are recorded and the faulting load is skipped. */
dabt_entry:
    sub lr, lr, #4
    stmfd sp!, {r0-r3, r12, lr}
    mrc p15, 0, r0, c5, c0, 0
    mrc p15, 0, r1, c6, c0, 0
    bl dabt_handler
    ldmfd sp!, {r0-r3, r12, pc}^

exc_unexpected:
    mov r0, lr
    mrs r1, cpsr
    bl unexpected
    b .

    .global enable_irq
enable_irq:
    mrs r0, cpsr
    bic r0, r0, #0x80
    msr cpsr_c, r0
    mov pc, lr

    .global tlb_flush
tlb_flush:
    mov r0, #0
    mcr p15, 0, r0, c8, c7, 0
    mov pc, lr

    /* The machine reset, done the way the kernel does it: physical 0 holds
       "add pc, pc, #0x41000000", so with the MMU off a jump to 0 lands in
       the boot ROM.  The MMU goes off in a trampoline run at its physical
       address, which the program maps one to one. */
    .global board_reset
board_reset:
    ldr r0, =0xe28ff441
    ldr r1, =0xf0000000
    str r0, [r1]
    ldr r0, =trampoline
    sub r0, r0, #0xf0000000
    mov pc, r0
trampoline:
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #1
    mcr p15, 0, r0, c1, c0, 0
    mov r0, #0
    mov r0, r0
    mov pc, r0
