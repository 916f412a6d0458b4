// Keysyms: the 16-bit symbols keymaps give keys, and the layout codes that
// name keymaps.
#pragma once

#include <stdint.h>

typedef uint16_t keysym_t;

// Groups, decided in this order: dead, key code, function, else plain.
#define KS_GROUP_Dead 0x0300
#define KS_GROUP_Keycode 0xE000
#define KS_GROUP_Function 0xF000

static inline bool KS_IS_DEAD(keysym_t k) { return k >= 0x0300 && k <= 0x036F; }
static inline bool KS_IS_KEYCODE(keysym_t k) { return k >= 0xE000 && k <= 0xEFFF; }
static inline bool KS_IS_FUNCTION(keysym_t k) { return k >= 0xF000 && k <= 0xF7FF; }
static inline bool KS_IS_PLAIN(keysym_t k) { return !KS_IS_DEAD(k) && !KS_IS_KEYCODE(k) && !KS_IS_FUNCTION(k); }
// The byte a plain keysym sends to a terminal, whose character set is ISO
// Latin-1 (keysyms 0x00-0xFF): the keysym itself; -1 for any other keysym,
// whose low byte would be some other character or a control.
static inline int KS_LATIN1_BYTE(keysym_t k) { return k <= 0xFF ? k : -1; }
// The high byte of a function keysym: 0xF1 modifiers, 0xF2 keypad, 0xF3
// function and editing keys, 0xF4 commands, 0xF5 internal.
static inline unsigned KS_FUNCTION_GROUP(keysym_t k) { return k >> 8; }

#define KS_KEYCODE(n) ((keysym_t)(0xE000 + (n)))  // marks a key in a definition
#define KS_VALUE(k) ((k) & 0x0FFF)                // the code of a key-code keysym

// Dead accents (the Unicode combining marks).
#define KS_dead_grave 0x0300
#define KS_dead_acute 0x0301
#define KS_dead_circumflex 0x0302
#define KS_dead_tilde 0x0303
#define KS_dead_breve 0x0306
#define KS_dead_abovedot 0x0307
#define KS_dead_diaeresis 0x0308
#define KS_dead_abovering 0x030A
#define KS_dead_doubleacute 0x030B
#define KS_dead_caron 0x030C
#define KS_dead_cedilla 0x0327
#define KS_dead_ogonek 0x0328
#define KS_dead_dotaccent 0x0329  // further mark (Greek dialytika positions)
#define KS_dead_slash 0x0337      // further mark (stroke)

// Modifiers and specials.
#define KS_Shift_L 0xF101
#define KS_Shift_R 0xF102
#define KS_Control_L 0xF103
#define KS_Control_R 0xF104
#define KS_Caps_Lock 0xF105
#define KS_Shift_Lock 0xF106
#define KS_Alt_L 0xF107
#define KS_Alt_R 0xF108
#define KS_Multi_key 0xF109
#define KS_Mode_switch 0xF10A
#define KS_Num_Lock 0xF10B
#define KS_Hold_Screen 0xF10C
#define KS_Cmd 0xF10D
#define KS_Cmd1 0xF10E
#define KS_Cmd2 0xF10F
#define KS_Meta_L 0xF110
#define KS_Meta_R 0xF111
// 0xF112-0xF116: further modifier-group keys (Japanese input); no output.

// Keypad.
#define KS_KP_Tab 0xF209
#define KS_KP_Enter 0xF20D
#define KS_KP_Multiply 0xF22A
#define KS_KP_Add 0xF22B
#define KS_KP_Separator 0xF22C
#define KS_KP_Subtract 0xF22D
#define KS_KP_Decimal 0xF22E
#define KS_KP_Divide 0xF22F
#define KS_KP_0 0xF230  // through KS_KP_0 + 9
#define KS_KP_F1 0xF291  // through 0xF294
#define KS_KP_Home 0xF295
#define KS_KP_Left 0xF296
#define KS_KP_Up 0xF297
#define KS_KP_Right 0xF298
#define KS_KP_Down 0xF299
#define KS_KP_Prior 0xF29A
#define KS_KP_Next 0xF29B
#define KS_KP_End 0xF29C
#define KS_KP_Begin 0xF29D
#define KS_KP_Insert 0xF29E
#define KS_KP_Delete 0xF29F

// Function and editing keys.
#define KS_f1 0xF300   // unshifted function keys 1-20: KS_f1 + n - 1
#define KS_F1 0xF340   // shifted forms
#define KS_Home 0xF381
#define KS_Prior 0xF382
#define KS_Next 0xF383
#define KS_Up 0xF384
#define KS_Down 0xF385
#define KS_Left 0xF386
#define KS_Right 0xF387
#define KS_End 0xF388
#define KS_Insert 0xF389
#define KS_Help 0xF38A
#define KS_Execute 0xF38B  // "do"
#define KS_Find 0xF38C
#define KS_Select 0xF38D
// 0xF38E-0xF396: further editing keys without a terminal sequence.
#define KS_Menu 0xF3C0
#define KS_Pause 0xF3C1
#define KS_Print_Screen 0xF3C2

// Commands.
#define KS_Cmd_Screen0 0xF400  // through KS_Cmd_Screen0 + 9
#define KS_Cmd_Debugger 0xF420
#define KS_Cmd_ResetEmul 0xF421
#define KS_Cmd_ResetClose 0xF422
#define KS_Cmd_BrightnessUp 0xF423  // display parameter 1 up, down, up with wrap-around
#define KS_Cmd_BrightnessDown 0xF424
#define KS_Cmd_BrightnessRotate 0xF425
#define KS_Cmd_ContrastUp 0xF426  // parameter 2
#define KS_Cmd_ContrastDown 0xF427
#define KS_Cmd_ContrastRotate 0xF428
#define KS_Cmd_BacklightOn 0xF429  // parameter 3
#define KS_Cmd_BacklightOff 0xF42A
#define KS_Cmd_BacklightToggle 0xF42B
#define KS_Cmd_ScrollBack 0xF42C
#define KS_Cmd_ScrollFwd 0xF42D
#define KS_Cmd_VolumeUp 0xF430
#define KS_Cmd_VolumeDown 0xF431
#define KS_Cmd_VolumeToggle 0xF432

#define KS_voidSymbol 0xF500

// Layout codes: the national layout in bits 8-15, variants below and in
// bit 16.
#define KB_ENC(l) ((l) & 0x0000FF00)
#define KB_VARIANT(l) ((l) & 0xFFFF00FF)
#define KB_USER 0x0100
#define KB_US 0x0200
#define KB_DE 0x0300
#define KB_DK 0x0400
#define KB_IT 0x0500
#define KB_FR 0x0600
#define KB_UK 0x0700
#define KB_JP 0x0800
#define KB_SV 0x0900
#define KB_NO 0x0A00
#define KB_ES 0x0B00
#define KB_HU 0x0C00
#define KB_SG 0x0F00
#define KB_SF 0x1000
#define KB_PT 0x1100
#define KB_BE 0x1300
#define KB_GR 0x1400
#define KB_CZ 0x1500
#define KB_NL 0x1600
#define KB_NODEAD 0x01
#define KB_DECLK 0x02
#define KB_SWAPCTRLCAPS 0x08
#define KB_DVORAK 0x10
#define KB_METAESC 0x20  // never part of a table name
#define KB_IOPENER 0x40
#define KB_COLEMAK 0x10000
