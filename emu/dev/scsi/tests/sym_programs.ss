; SCRIPTS programs the 53c8xx model's tests run (tools/scripts-asm.py
; assembles them at build time).  Offsets into a command's table block:
; selection word, message-in entries, message-out, command, status, data.

PROGRAM run_cmd
ABSOLUTE t_id = 40
ABSOLUTE t_msgin = 48
ABSOLUTE t_ext = 56
ABSOLUTE t_extdata = 64
ABSOLUTE t_msgout = 72
ABSOLUTE t_cmd = 80
ABSOLUTE t_status = 88
ABSOLUTE t_data = 96
ENTRY start
ENTRY idle
ENTRY ext_data
ENTRY phases
ENTRY selected
ENTRY reject
ENTRY resume

start:
        SELECT ATN FROM t_id, REL(reselected)
selected:
        MOVE FROM t_msgout, WHEN MSG_OUT
phases:
        JUMP REL(data_in), WHEN DATA_IN
        JUMP REL(data_out), IF DATA_OUT
        JUMP REL(status), IF STATUS
        JUMP REL(msgin), IF MSG_IN
        JUMP REL(command), IF CMD
        INT 0xffff
command:
        MOVE FROM t_cmd, WHEN CMD
        JUMP REL(phases)
data_in:
        MOVE FROM t_data, WHEN DATA_IN
        JUMP REL(phases)
data_out:
        MOVE FROM t_data, WHEN DATA_OUT
        JUMP REL(phases)
status:
        MOVE FROM t_status, WHEN STATUS
        JUMP REL(phases)
msgin:
        MOVE FROM t_msgin, WHEN MSG_IN
        JUMP REL(complete), IF 0x00
        JUMP REL(disconnect), IF 0x04
        JUMP REL(ext), IF 0x01
        JUMP REL(ack), IF 0x02
        INT 0xff01
ack:
        CLEAR ACK
        JUMP REL(phases)
ext:
        MOVE FROM t_ext, WHEN MSG_IN
        INT 0xff02                      ; ACK held: the host sizes the rest
ext_data:
        MOVE FROM t_extdata, WHEN MSG_IN
        CLEAR ACK
        JUMP REL(phases)
complete:
        CLEAR ACK
        WAIT DISCONNECT
        INT 0xff00
disconnect:
        CLEAR ACK
        WAIT DISCONNECT
        INT 0xff04
idle:
        WAIT RESELECT REL(signalled)
reselected:
        MOVE SSID TO SFBR
        MOVE SFBR TO SCRATCHA0
        MOVE FROM t_msgin, WHEN MSG_IN  ; IDENTIFY, into whichever table
        MOVE SFBR & 0x07 TO SFBR
        MOVE SFBR TO SCRATCHA1
        INT 0xff81                      ; the host finds the command's table
resume:
        CLEAR ACK
        JUMP REL(phases)
signalled:
        MOVE CTEST2 TO SFBR             ; reading it takes the signal back
        INT 0xff83
reject:
        SET ATN                         ; with ACK still held on the message
        CLEAR ACK
        MOVE FROM t_msgout, WHEN MSG_OUT
        JUMP REL(phases)

PROGRAM misc
EXTERN src_buf
EXTERN dst_buf
ENTRY calls
ENTRY memory
ENTRY illegal
ENTRY zero_move
ENTRY loop
ENTRY compare

calls:
        CALL REL(sub)
        INT 0x1
sub:
        MOVE 0xff TO SCRATCHA0
        MOVE SCRATCHA0 + 1 TO SCRATCHA0 ; 0 with the carry
        RETURN, IF NOT CARRY
        MOVE SCRATCHA1 + 0x40 TO SCRATCHA1 WITH CARRY
        MOVE SCRATCHA1 SHL TO SCRATCHA1
        RETURN
memory:
        MOVE MEMORY 8, src_buf, dst_buf
        LOAD SCRATCHB, 4, src_buf
        STORE SCRATCHB, 4, FROM 4       ; DSA + 4
        INTFLY 0x77
        INT 0x2
illegal:
        WORD 0xb8000000, 0              ; no such transfer-control opcode
zero_move:
        WORD 0x09000000, 0x100          ; a block move of no bytes
loop:
        JUMP REL(loop)
compare:
        MOVE 0x0c TO SFBR
        MOVE 0x30 TO SCRATCHA2
        MOVE SCRATCHA2 | SFBR TO SCRATCHA2      ; SFBR as the operand
        MOVE 0x83 TO SFBR
        JUMP REL(cmp_bad), IF 0x80              ; all bits: no
        JUMP REL(cmp_ok), IF 0x80 AND MASK 0x7f ; bit 7 alone: yes
cmp_bad:
        INT 0xbad
cmp_ok:
        JUMP REL(cmp_bad), IF NOT 0x03 AND MASK 0xf0
        INT 0x3

; One data-out transfer from two table entries, chained and not.
PROGRAM chained
ENTRY start
start:
        SELECT ATN FROM 40, REL(fail)
        MOVE FROM 72, WHEN MSG_OUT
        MOVE FROM 80, WHEN CMD
        CHMOV FROM 96, WHEN DATA_OUT
        CHMOV FROM 104, WHEN DATA_OUT
        JUMP REL(end)
ENTRY plain
plain:
        SELECT ATN FROM 40, REL(fail)
        MOVE FROM 72, WHEN MSG_OUT
        MOVE FROM 80, WHEN CMD
        MOVE FROM 96, WHEN DATA_OUT
        MOVE FROM 104, WHEN DATA_OUT
end:
        MOVE FROM 88, WHEN STATUS
        MOVE FROM 48, WHEN MSG_IN
        CLEAR ACK
        WAIT DISCONNECT
        INT 0xff00
fail:
        INT 0xffff

; A scheduler of slots the host arms, and the per-command stub a slot
; jumps to: it loads DSA, frees its slot and selects.
PROGRAM sched
ENTRY scheduler
ENTRY idle
scheduler:
        NOP                             ; slot 0: the host arms it
        NOP                             ; slot 1
        NOP                             ; slot 2
        MOVE CTEST2 TO SFBR             ; the signal seen
idle:
        WAIT RESELECT REL(scheduler)
        INT 0xff80

PROGRAM stub
EXTERN own_data
EXTERN slot
EXTERN selected
EXTERN reselected
ENTRY go
ENTRY data
go:
        MOVE 0 TO DSA0                  ; the host writes the command's DSA
        MOVE 0 TO DSA1                  ; into these four
        MOVE 0 TO DSA2
        MOVE 0 TO DSA3
        MOVE MEMORY 4, own_data, slot   ; the slot back to jump-never
        SELECT ATN FROM 40, reselected
        JUMP selected
data:
        WORD 0x80000000

; Memory moves to and from the chip's own registers through its memory BAR.
PROGRAM regwin
EXTERN scntl4_reg
EXTERN scratcha_reg
EXTERN mem_in
EXTERN mem_out
ENTRY go
go:
        MOVE MEMORY 1, mem_in, scntl4_reg
        MOVE MEMORY 4, scratcha_reg, mem_out
        INT 0x5
