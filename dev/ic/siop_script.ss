; The 53c8xx SCRIPTS program of the siop driver and the fragments the host
; copies (tools/scripts-asm.py assembles them at build time).  Offsets into
; a command's table block: selection word, message-in entries, message-out,
; command, status, data entries (8 bytes each).
;
; SCRATCHA0: bit 0x02 while a data phase runs, 0x04 once one has run in
; this connection (after a reselection, the target ID in the low four
; bits); SCRATCHA1: the data entry in use (after a reselection, the LUN);
; SCRATCHA2: the tag of a reselection.

PROGRAM siop_script
ABSOLUTE t_id = 40
ABSOLUTE t_msgin = 48
ABSOLUTE t_ext = 56
ABSOLUTE t_extdata = 64
ABSOLUTE t_msgout = 72
ABSOLUTE t_cmd = 80
ABSOLUTE t_status = 88
ABSOLUTE t_data = 96
EXTERN msgin_space_addr
ENTRY reselected
ENTRY led_on1
ENTRY sched
ENTRY slots
ENTRY idle
ENTRY led_off
ENTRY led_on2
ENTRY resel_slots
ENTRY lunsw_return
ENTRY get_tag
ENTRY resel_resume
ENTRY msgin
ENTRY selected
ENTRY msgin_ack
ENTRY send_msgout
ENTRY status
ENTRY get_extmsgdata
ENTRY phases
ENTRY msgin_space

; A SELECT beaten by a reselection and WAIT RESELECT both come here.
reselected:
        MOVE SSID TO SFBR               ; 0x80 | ID
        MOVE SFBR & 0x0f TO SCRATCHA0
        JUMP REL(resel_slots)
led_on1:
        WORD 0x80000000, 0              ; the LED goes on here when the chip has one
sched:
; Forty slots: a free one never jumps, an armed one jumps to its command's
; stub, which frees it once its target is selected.
slots:
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
        WORD 0x80000000, 0, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0
idle:
led_off:
        WORD 0x80000000, 0
        WAIT RESELECT REL(signalled)
led_on2:
        WORD 0x80000000, 0
        JUMP REL(reselected)
signalled:
        MOVE CTEST2 TO SFBR             ; takes the host's signal back
        JUMP REL(led_on1)

; Fifteen targets: 0x800c0080 | ID jumps to the target's LUN switch; a
; free slot compares with 0xff, which no SSID is.
resel_slots:
        WORD 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0
        WORD 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0
        WORD 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0, 0x800c00ff, 0
        INT 0xff80

; Called from a LUN switch: the IDENTIFY, its LUN left in SFBR (ACK held).
lunsw_return:
        MOVE 1, msgin_space_addr, WHEN MSG_IN
        MOVE SFBR & 0x07 TO SFBR
        MOVE SFBR TO SCRATCHA1
        MOVE 0 TO SCRATCHA2
        RETURN

; Called from a tag switch: the queue tag message, its tag left in SFBR;
; a target that sends none reconnects untagged (tag 0).
get_tag:
        CLEAR ACK
        MOVE 0 TO SFBR
        RETURN, IF NOT MSG_IN
        MOVE 1, msgin_space_addr, WHEN MSG_IN
        MOVE 1, msgin_space_addr, WHEN MSG_IN
        MOVE SFBR TO SCRATCHA2
        RETURN

; A reconnected command's stub comes back here with its DSA loaded.
resel_resume:
        MOVE 0 TO SCRATCHA0
        MOVE 0 TO SCRATCHA1
        JUMP REL(msgin_ack)

; A selected command's stub comes here, the target in message out.
selected:
        MOVE 0 TO SCRATCHA0
        MOVE 0 TO SCRATCHA1
msgin_ack:
        CLEAR ACK
phases:
        JUMP REL(data_in), WHEN DATA_IN
        JUMP REL(data_out), IF DATA_OUT
        JUMP REL(msgin), IF MSG_IN
        JUMP REL(status), IF STATUS
        JUMP REL(command), IF CMD
        JUMP REL(msgout), IF MSG_OUT
        INT 0xffff
msgout:
        MOVE FROM t_msgout, WHEN MSG_OUT
        JUMP REL(phases)
send_msgout:
        SET ATN                         ; before the held message byte is acknowledged
        CLEAR ACK
        JUMP REL(phases)
command:
        MOVE FROM t_cmd, WHEN CMD
        JUMP REL(phases)
status:
        MOVE FROM t_status, WHEN STATUS
        JUMP REL(phases)

msgin:
        MOVE FROM t_msgin, WHEN MSG_IN
        JUMP REL(complete), IF 0x00
        JUMP REL(disconnect), IF 0x04
        JUMP REL(save_dp), IF 0x02
        JUMP REL(msgin_ack), IF 0x03    ; restore pointers: the saved ones are where we stand
        JUMP REL(ext), IF 0x01
        INT 0xff01
complete:
        CLEAR ACK
        WAIT DISCONNECT
        INT 0xff00
disconnect:
        CLEAR ACK
        WAIT DISCONNECT
        MOVE SCRATCHA0 & 0x04 TO SFBR
        JUMP REL(sched), IF 0x00        ; no data moved: the pointers stand
        INT 0xff04
save_dp:
        CLEAR ACK
        INT 0xff05
ext:
        MOVE FROM t_ext, WHEN MSG_IN    ; length and code
        INT 0xff02                      ; ACK held: the host sizes the rest
get_extmsgdata:
        MOVE FROM t_extdata, WHEN MSG_IN
        INT 0xff03

; SCRATCHB0 (the command's stub sets it): bit 0x01 data may come in, 0x02
; it may go out.  A data phase the other way moves nothing.
data_in:
        MOVE SCRATCHB0 & 0x01 TO SFBR
        INT 0xff06, IF 0x00
        MOVE SCRATCHA0 | 0x06 TO SCRATCHA0
        MOVE FROM 96, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 104, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 112, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 120, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 128, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 136, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 144, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 152, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 160, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 168, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 176, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 184, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 192, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 200, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 208, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 216, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_IN
        MOVE FROM 224, WHEN DATA_IN
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
data_end:
        MOVE SCRATCHA0 & 0xfd TO SCRATCHA0
        JUMP REL(phases)
data_out:
        MOVE SCRATCHB0 & 0x02 TO SFBR
        INT 0xff06, IF 0x00
        MOVE SCRATCHA0 | 0x06 TO SCRATCHA0
        MOVE FROM 96, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 104, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 112, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 120, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 128, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 136, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 144, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 152, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 160, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 168, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 176, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 184, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 192, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 200, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 208, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 216, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end), IF NOT DATA_OUT
        MOVE FROM 224, WHEN DATA_OUT
        MOVE SCRATCHA1 + 1 TO SCRATCHA1
        JUMP REL(data_end)

; Bytes the reselection path reads before the command is known.
msgin_space:
        WORD 0, 0

; A command's private stub, copied behind its table block: DSA load, the
; reconnection entry and the selection entry.
PROGRAM load_dsa
EXTERN resel_resume_addr
EXTERN reselected_addr
EXTERN selected_addr
EXTERN data_word_addr
EXTERN slot_addr
ENTRY reload_dsa
ENTRY select
ENTRY data_word
ENTRY direction
load:
        MOVE 0 TO DSA0                  ; the host writes the four DSA bytes
        MOVE 0 TO DSA1
        MOVE 0 TO DSA2
        MOVE 0 TO DSA3
direction:
        MOVE 0 TO SCRATCHB0             ; and the command's data direction
        RETURN
reload_dsa:
        CALL REL(load)
        JUMP resel_resume_addr
select:
        CALL REL(load)
        SELECT ATN FROM 40, reselected_addr
        MOVE MEMORY 4, data_word_addr, slot_addr   ; frees the scheduler slot
        JUMP selected_addr
data_word:
        WORD 0x80000000

; A target's LUN switch: its transfer settings, the IDENTIFY, then one
; compare a LUN (added by the host in front of the closing trap).
PROGRAM lun_switch
EXTERN lunsw_return_addr
ENTRY entry
ENTRY trap
entry:
        MOVE 0 TO SCNTL3                ; the host writes the target's settings
        MOVE 0 TO SXFER
        CALL lunsw_return_addr
        WORD 0x80000000, 0
        WORD 0x80000000, 0
trap:
        INT 0xff81

; A tagged LUN's switch: the tag message, then one compare a tag, each
; pointing at the trap until the host gives it a command.
PROGRAM tag_switch
EXTERN get_tag_addr
EXTERN bad_tag_addr
ENTRY entry
ENTRY tags
ENTRY trap
entry:
        CALL get_tag_addr
tags:
        JUMP bad_tag_addr, IF 0
        JUMP bad_tag_addr, IF 1
        JUMP bad_tag_addr, IF 2
        JUMP bad_tag_addr, IF 3
        JUMP bad_tag_addr, IF 4
        JUMP bad_tag_addr, IF 5
        JUMP bad_tag_addr, IF 6
        JUMP bad_tag_addr, IF 7
        JUMP bad_tag_addr, IF 8
        JUMP bad_tag_addr, IF 9
        JUMP bad_tag_addr, IF 10
        JUMP bad_tag_addr, IF 11
        JUMP bad_tag_addr, IF 12
        JUMP bad_tag_addr, IF 13
        JUMP bad_tag_addr, IF 14
        JUMP bad_tag_addr, IF 15
trap:
        INT 0xff82

PROGRAM siop_led
ENTRY on
ENTRY off
on:
        MOVE GPREG & 0xfe TO GPREG
off:
        MOVE GPREG | 0x01 TO GPREG
