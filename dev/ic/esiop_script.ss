; The enhanced 53c8xx driver's SCRIPTS program (dev/ic/esiop.cpp).
;
; The host and this program meet in memory: a ring of scheduler slots
; holding command-table addresses (bit 0x01: free, bit 0x02: withdrawn), a
; done ring of the T/L/Q words of finished commands, a semaphore word (0x01
; done entries posted, 0x02 a slot freed) and the target table -> LUN table
; -> tag table tree walked on reselection.  Registers:
;   SCRATCHA1  index of the data entry in progress (the host's offset byte)
;   SCRATCHA2  that entry's table offset (96 + 8 x index)
;   SCRATCHA3  a SAVE DATA POINTER seen since the last connection
;   SCRATCHC   the current T/L/Q word (0x08 in byte 0: data under way)
;   SCRATCHD   the scheduler slot's address, SCRATCHE0 its index
;   SCRATCHF   the next done-ring slot's address, SCRATCHE2 its index
; Words the host fills in at reset: the EXTERN addresses, the table offsets
; at tlq_load/saved_store, the ring bases ORed into the MOVE immediates at
; slot_reload, done_reload and ttbl_load, and the LED instructions.

PROGRAM esiop_script
EXTERN msgin_buf
EXTERN semaphore
EXTERN scntl4_reg
ABSOLUTE t_status = 32
ABSOLUTE t_id = 40
ABSOLUTE t_msgin = 48
ABSOLUTE t_ext = 56
ABSOLUTE t_extdata = 64
ABSOLUTE t_msgout = 72
ABSOLUTE t_cmd = 80
ABSOLUTE t_sts = 88
ABSOLUTE t_data = 96
ABSOLUTE t_tlq = 232
ENTRY start
ENTRY sched
ENTRY ack_cont
ENTRY send_msgout
ENTRY msgin_resume
ENTRY status_resume
ENTRY ext_data
ENTRY tlq_load
ENTRY saved_store
ENTRY slot_reload
ENTRY done_reload
ENTRY ttbl_load
ENTRY led_idle
ENTRY led_sel
ENTRY led_resel
ENTRY scntl4_byte


start:
        MOVE 0 TO SCRATCHA3
sched:
        MOVE 0 TO SCRATCHC0                     ; nothing current
led_idle:
        NOP                                     ; LED off (patched)
        STORE NOFLUSH SCRATCHD, 4, slot_load + 4
slot_load:
        LOAD SCRATCHB, 4, 0                     ; the slot's word
        MOVE SCRATCHB0 TO SFBR
        JUMP REL(idle), IF 0x01 AND MASK 0xfe
        JUMP REL(skip_slot), IF 0x02 AND MASK 0xfd
        CALL REL(b_to_dsa)
tlq_load:
        LOAD SCRATCHC, 4, FROM 0                ; the table's T/L/Q word
        MOVE 0 TO SCRATCHA1
        MOVE t_data TO SCRATCHA2
        MOVE 0 TO SCRATCHA3
        SELECT ATN FROM t_id, REL(reselected)
led_sel:
        NOP                                     ; LED on (patched)
        ; Started: the slot is free again and the pointer moves on.
        STORE NOFLUSH SCRATCHD, 4, slot_free + 8
slot_free:
        MOVE MEMORY 4, one, 0
        LOAD SCRATCHB0, 1, semaphore
        MOVE SCRATCHB0 | 0x02 TO SCRATCHB0
        STORE SCRATCHB0, 1, semaphore
        CALL REL(next_slot)
        MOVE FROM t_msgout, WHEN MSG_OUT
        JUMP REL(phases)
skip_slot:
        CALL REL(next_slot)
        JUMP REL(sched)

next_slot:
        MOVE SCRATCHE0 + 1 TO SCRATCHE0
        MOVE SCRATCHE0 TO SFBR
        JUMP REL(slot_reload), IF 0x00
        MOVE SCRATCHD0 + 4 TO SCRATCHD0
        MOVE SCRATCHD1 + 0 TO SCRATCHD1 WITH CARRY
        MOVE SCRATCHD2 + 0 TO SCRATCHD2 WITH CARRY
        MOVE SCRATCHD3 + 0 TO SCRATCHD3 WITH CARRY
        RETURN
slot_reload:
        MOVE 0 TO SCRATCHD0                     ; the ring's address
        MOVE 0 TO SCRATCHD1
        MOVE 0 TO SCRATCHD2
        MOVE 0 TO SCRATCHD3
        RETURN

b_to_dsa:
        MOVE SCRATCHB0 TO SFBR
        MOVE SFBR TO DSA0
        MOVE SCRATCHB1 TO SFBR
        MOVE SFBR TO DSA1
        MOVE SCRATCHB2 TO SFBR
        MOVE SFBR TO DSA2
        MOVE SCRATCHB3 TO SFBR
        MOVE SFBR TO DSA3
        RETURN

idle:
        WAIT RESELECT REL(signalled)
        JUMP REL(reselected)
signalled:
        MOVE CTEST2 TO SFBR                     ; takes the host's signal
        JUMP REL(sched)

; ---- Phases of a connected command.
phases:
        JUMP REL(data_in), WHEN DATA_IN
        JUMP REL(data_out), IF DATA_OUT
        JUMP REL(status), IF STATUS
        JUMP REL(msgin), IF MSG_IN
        JUMP REL(command), IF CMD
        JUMP REL(msgout), IF MSG_OUT
        INT 0xffff
command:
        MOVE FROM t_cmd, WHEN CMD
        JUMP REL(phases)
msgout:
        MOVE FROM t_msgout, WHEN MSG_OUT
        JUMP REL(phases)
status_resume:
        MOVE SCRATCHC0 & 0xf7 TO SCRATCHC0
status:
        MOVE FROM t_sts, WHEN STATUS
        JUMP REL(phases)

; The table's T/L/Q byte 0 says the one way the command's data may move
; (0x10 in, 0x20 out): a data phase the other way moves nothing.
data_in:
        LOAD SCRATCHB0, 1, FROM t_tlq
        MOVE SCRATCHB0 & 0x10 TO SFBR
        INT 0xff06, IF 0x00
        MOVE SCRATCHC0 | 0x08 TO SCRATCHC0
data_in_next:
        MOVE SCRATCHA1 TO SFBR
        JUMP REL(overrun), IF 17
        STORE NOFLUSH SCRATCHA2, 1, di_move + 4
di_move:
        CHMOV FROM t_data, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        MOVE SCRATCHA2 + 8 TO SCRATCHA2
        JUMP REL(data_in_next), WHEN DATA_IN
        MOVE SCRATCHC0 & 0xf7 TO SCRATCHC0
        JUMP REL(phases)
data_out:
        LOAD SCRATCHB0, 1, FROM t_tlq
        MOVE SCRATCHB0 & 0x20 TO SFBR
        INT 0xff06, IF 0x00
        MOVE SCRATCHC0 | 0x08 TO SCRATCHC0
data_out_next:
        MOVE SCRATCHA1 TO SFBR
        JUMP REL(overrun), IF 17
        STORE NOFLUSH SCRATCHA2, 1, do_move + 4
do_move:
        CHMOV FROM t_data, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        MOVE SCRATCHA2 + 8 TO SCRATCHA2
        JUMP REL(data_out_next), WHEN DATA_OUT
        MOVE SCRATCHC0 & 0xf7 TO SCRATCHC0
        JUMP REL(phases)
overrun:
        INT 0xffff                              ; more data than entries

; ---- Messages in.
msgin_resume:
        MOVE SCRATCHC0 & 0xf7 TO SCRATCHC0
msgin:
        MOVE FROM t_msgin, WHEN MSG_IN
        JUMP REL(complete), IF 0x00
        JUMP REL(disconnect), IF 0x04
        JUMP REL(save_dp), IF 0x02
        JUMP REL(restore_dp), IF 0x03
        JUMP REL(extended), IF 0x01
        INT 0xff01                              ; ACK held on the byte
ack_cont:
        CLEAR ACK
        JUMP REL(phases)
save_dp:
        MOVE 1 TO SCRATCHA3
        CLEAR ACK
        JUMP REL(phases)
restore_dp:
        MOVE SCRATCHA3 TO SFBR
        JUMP REL(restore_host), IF NOT 0x00
        MOVE 0 TO SCRATCHA1
        MOVE t_data TO SCRATCHA2
        CLEAR ACK
        JUMP REL(phases)
restore_host:
        MOVE 0x03 TO SFBR                       ; the saved pointer is the host's:
        INT 0xff01                              ; the message goes to it
extended:
        CLEAR ACK
        MOVE FROM t_ext, WHEN MSG_IN            ; length and code
        INT 0xff02                              ; the host sizes the rest
ext_data:
        CLEAR ACK
        MOVE FROM t_extdata, WHEN MSG_IN
        INT 0xff03
send_msgout:
        SET ATN                                 ; with ACK still held
        CLEAR ACK
        MOVE FROM t_msgout, WHEN MSG_OUT
        JUMP REL(phases)
disconnect:
        CLEAR ACK
        WAIT DISCONNECT
        MOVE SCRATCHA3 TO SFBR
        JUMP REL(sched), IF 0x00
        INT 0xff04                              ; the host saves the pointer

complete:
        CLEAR ACK
        WAIT DISCONNECT
saved_store:
        STORE NOFLUSH SCRATCHA, 4, FROM 0       ; the table's saved-offset word
        STORE NOFLUSH SCRATCHF, 4, done_put + 4
done_put:
        STORE SCRATCHC, 4, 0
        MOVE SCRATCHE2 + 1 TO SCRATCHE2
        MOVE SCRATCHE2 TO SFBR
        JUMP REL(done_reload), IF 0x00
        MOVE SCRATCHF0 + 4 TO SCRATCHF0
        MOVE SCRATCHF1 + 0 TO SCRATCHF1 WITH CARRY
        MOVE SCRATCHF2 + 0 TO SCRATCHF2 WITH CARRY
        MOVE SCRATCHF3 + 0 TO SCRATCHF3 WITH CARRY
        JUMP REL(done_sem)
done_reload:
        MOVE 0 TO SCRATCHF0                     ; the done ring's address
        MOVE 0 TO SCRATCHF1
        MOVE 0 TO SCRATCHF2
        MOVE 0 TO SCRATCHF3
done_sem:
        LOAD SCRATCHB0, 1, semaphore
        MOVE SCRATCHB0 | 0x01 TO SCRATCHB0
        STORE SCRATCHB0, 1, semaphore
        INTFLY 0xff10
        JUMP REL(sched)

; ---- Reselection: target table -> LUN table -> command or tag table.
reselected:
led_resel:
        NOP                                     ; LED on (patched)
        MOVE 0 TO SCRATCHA1
        MOVE t_data TO SCRATCHA2
        MOVE 0 TO SCRATCHA3
        MOVE SSID & 0x0f TO SFBR
        MOVE SFBR TO SCRATCHC1
        MOVE SFBR TO SCRATCHB0
        MOVE SCRATCHB0 + SFBR TO SCRATCHB0      ; 2 x target
        MOVE SCRATCHB0 TO SFBR
        MOVE SCRATCHB0 + SFBR TO SCRATCHB0      ; 4 x target
ttbl_load:
        MOVE 0 TO DSA0                          ; the target table's address
        MOVE 0 TO DSA1
        MOVE 0 TO DSA2
        MOVE 0 TO DSA3
        MOVE SCRATCHB0 TO SFBR
        CALL REL(dsa_add)
        LOAD SCRATCHB, 4, FROM 0                ; the LUN table
        CALL REL(b_nonzero)
        CALL REL(b_to_dsa)
        LOAD SCNTL3, 1, FROM 3                  ; the target's settings
        LOAD SXFER, 1, FROM 1
        LOAD SCRATCHB0, 1, FROM 0               ; SCNTL4 is out of LOAD's reach:
        STORE NOFLUSH SCRATCHB0, 1, scntl4_byte ; a memory move to the chip's
        MOVE MEMORY 1, scntl4_byte, scntl4_reg  ; own register window sets it
        MOVE 1, msgin_buf, WHEN MSG_IN          ; IDENTIFY
        JUMP REL(resel_bad), IF NOT 0x80 AND MASK 0x7f
        MOVE SFBR & 0x07 TO SFBR
        MOVE SFBR TO SCRATCHC2
        MOVE 0x03 TO SCRATCHC0
        MOVE SFBR TO SCRATCHB0
        MOVE SCRATCHB0 + SFBR TO SCRATCHB0      ; 2 x LUN
        MOVE SCRATCHB0 TO SFBR
        MOVE SCRATCHB0 + SFBR TO SCRATCHB0      ; 4 x LUN
        MOVE SCRATCHB0 TO SFBR
        MOVE SCRATCHB0 + SFBR TO SCRATCHB0      ; 8 x LUN
        MOVE SCRATCHB0 + 8 TO SFBR              ; words 2 + 2 x LUN
        CALL REL(dsa_add)
        CLEAR ACK
        JUMP REL(untagged), WHEN NOT MSG_IN
        MOVE 2, msgin_buf, WHEN MSG_IN          ; a queue tag message?
        JUMP REL(resel_bad), IF NOT 0x20 AND MASK 0x03
        LOAD SCRATCHC3, 1, msgin_buf + 1
        MOVE SCRATCHC0 | 0x04 TO SCRATCHC0
        LOAD SCRATCHB, 4, FROM 4                ; the tag table
        CALL REL(b_nonzero)
        CALL REL(b_to_dsa)
        MOVE SCRATCHC3 TO SFBR
        MOVE SFBR TO SCRATCHB0
        MOVE 0 TO SCRATCHB1
        CLEAR CARRY
        MOVE SCRATCHB0 SHL TO SCRATCHB0
        MOVE SCRATCHB1 SHL TO SCRATCHB1
        CLEAR CARRY
        MOVE SCRATCHB0 SHL TO SCRATCHB0
        MOVE SCRATCHB1 SHL TO SCRATCHB1         ; 4 x tag
        MOVE SCRATCHB0 TO SFBR
        MOVE DSA0 + SFBR TO DSA0
        MOVE SCRATCHB1 TO SFBR
        MOVE DSA1 + SFBR TO DSA1 WITH CARRY
        MOVE DSA2 + 0 TO DSA2 WITH CARRY
        MOVE DSA3 + 0 TO DSA3 WITH CARRY
        CLEAR ACK
untagged:
        LOAD SCRATCHB, 4, FROM 0                ; the command's table
        CALL REL(b_nonzero)
        CALL REL(b_to_dsa)
        JUMP REL(phases)

; DSA += SFBR, carried through.
dsa_add:
        MOVE DSA0 + SFBR TO DSA0
        MOVE DSA1 + 0 TO DSA1 WITH CARRY
        MOVE DSA2 + 0 TO DSA2 WITH CARRY
        MOVE DSA3 + 0 TO DSA3 WITH CARRY
        RETURN
; A zero table address: no such target, LUN or tag.
b_nonzero:
        MOVE SCRATCHB0 TO SFBR
        MOVE SCRATCHB1 | SFBR TO SFBR
        MOVE SCRATCHB2 | SFBR TO SFBR
        MOVE SCRATCHB3 | SFBR TO SFBR
        RETURN, IF NOT 0x00
resel_bad:
        MOVE 0 TO SCRATCHC0
        SET ATN
        CLEAR ACK
        MOVE 1, abort_msg, WHEN MSG_OUT
        WAIT DISCONNECT
        INT 0xff80

abort_msg:
        WORD 0x06                               ; ABORT
one:
        WORD 1
scntl4_byte:
        WORD 0
