// The PC keyboard's layouts: the us map every other layout modifies, the
// national layouts and their variants.  Key codes are scan-code set 1
// codes; keys sent after 0xE0 use 128 + code and the pause key 127.
//
// Plain keysyms are Unicode code points, so characters are written as
// character literals.  The Greek layout's letters are ISO 8859-7 byte
// values (the console's Greek font and the compose rows for tonos and
// dialytika use those positions), written in hex.
//
// Every definition has a fixed size.  Where that forced choices:
// - de leaves out the micro sign on M; 2, 5 and 6 engrave what us does.
// - sg and it have no euro sign beyond AltGr+E (it also on 5); dk loses
//   AltGr+5 (euro; sv and no put it back) and the keypad comma.
// - fr leaves out the superscript-two key and the currency sign on $;
//   be keeps fr's AltGr+3 (#, identical) and its other keys override fr.
// - pt keeps us's "= +" on the key right of "' ?" (no guillemets).
// - hu leaves out AltGr on the letters other than the ASCII symbols and
//   the euro sign; cz leaves out the Polish and Croatian letters on AltGr.
// - declk gives the editing block DEC positions (Find, Insert, Remove /
//   Select, Prev, Next), the keypad top row PF1-PF4 and F17-F20 on F7-F10
//   with mode switch; it has no F13/F14.
// - The I-Opener keyboard has no function keys: F1-F8 are on 1-8 with
//   mode switch (right alt).
// - Where a definition had room left over (sg, es, uk, cz, sv without
//   dead keys), it restates keys engraved as us has them, or spells out a
//   group-2 shifted symbol that the upper-case rule would give anyway.
#include "dev/wscons/wsksymdef.h"
#include "dev/wscons/wsksymvar.h"

namespace {

// Builds the table of keyboard layouts from constant arrays of keysyms. In each array a key code
// made by K() opens a key, a command may follow, and then come up to four symbols: plain and
// shifted, then the same pair for the group chosen with mode switch. A layout holds the keys that
// override its base, so its full meaning appears only when the chain of bases is applied from us
// upwards. pckbd_keydesctab joins the arrays into rows of name, base, size and definition, and
// pckbd_keymapdata hands out the table with us as its layout. The asserted lengths are repeated in
// the layout test, so an array, its assertion and the test change together.
constexpr keysym_t K(int code) { return KS_KEYCODE(code); }

// Takes the array by reference, so the compiler works out N and a plain pointer does not compile.
// Being constexpr, it can be used in the length assertions below.
template <typename T, size_t N>
constexpr size_t length_of(const T (&)[N]) {
    return N;
}

// Keysyms with no name in the keysym header.
constexpr keysym_t KS_Delete = 0x7F;  // DEL, what backspace and remove send
// Control characters are code points like any other, so these keys need no function keysym.
constexpr keysym_t KS_Escape = 0x1B;
constexpr keysym_t KS_Tab = 0x09;
constexpr keysym_t KS_Return = 0x0D;
constexpr keysym_t KS_space = 0x20;
// Used by colemak alone, as the second group of the space bar.
constexpr keysym_t KS_nobreakspace = 0xA0;
// These four appear only in the jp definition, on keys 41, 112, 121 and 123.
constexpr keysym_t KS_Zenkaku_Hankaku = 0xF112;  // Japanese input keys
constexpr keysym_t KS_Hiragana_Katakana = 0xF113;
constexpr keysym_t KS_Henkan = 0xF114;
constexpr keysym_t KS_Muhenkan = 0xF115;
// Counts from 1, as the keys are engraved: KS_f(1) is KS_f1 itself and KS_f(11) is KS_f1 + 10. The
// range is not checked; the definitions go up to 20.
constexpr keysym_t KS_f(int n) { return static_cast<keysym_t>(KS_f1 + n - 1); }
// Counts from 0, unlike KS_f, so that the argument is the digit on the keypad key. Only 0 to 9
// make sense, and nothing checks it.
constexpr keysym_t KS_KP(int n) { return static_cast<keysym_t>(KS_KP_0 + n); }
// Follows the order of the values and not of the keys: key 138 takes KS_Edit(0), while key 137
// takes KS_Edit(8), which is 0xF396.
constexpr keysym_t KS_Edit(int n) { return static_cast<keysym_t>(0xF38E + n); }  // 0xF38E-0xF396
// Greek dead keys: tonos and dialytika, compose rows over ISO 8859-7.
constexpr keysym_t KS_dead_tonos = KS_dead_ogonek;
// An alias has the same value as its original, so once in a table the two cannot be told apart.
// That works for Greek because neither its own definition nor the us one under it uses any other
// dead key.
constexpr keysym_t KS_dead_dialytika = KS_dead_dotaccent;

// The root of every chain, with base 0, so a key that is missing here is missing from every layout
// that does not add it. Letters give only the lower-case form, since the upper-case rule supplies
// the shifted one. Keys 160, 174 and 176 have a command and no symbol. Key 184 is a plain right
// alt here; layouts that need the second group turn it into mode switch.
const keysym_t pckbd_keydesc_us[] = {
    K(1), KS_Cmd_Debugger, KS_Escape,
    K(2), '1', '!',
    K(3), '2', '@',
    K(4), '3', '#',
    K(5), '4', '$',
    K(6), '5', '%',
    K(7), '6', '^',
    K(8), '7', '&',
    K(9), '8', '*',
    K(10), '9', '(',
    K(11), '0', ')',
    K(12), '-', '_',
    K(13), '=', '+',
    K(14), KS_Cmd_ResetEmul, KS_Delete,
    K(15), KS_Tab,
    K(16), 'q',
    K(17), 'w',
    K(18), 'e',
    K(19), 'r',
    K(20), 't',
    K(21), 'y',
    K(22), 'u',
    K(23), 'i',
    K(24), 'o',
    K(25), 'p',
    K(26), '[', '{',
    K(27), ']', '}',
    K(28), KS_Return,
    K(29), KS_Cmd1, KS_Control_L,
    K(30), 'a',
    K(31), 's',
    K(32), 'd',
    K(33), 'f',
    K(34), 'g',
    K(35), 'h',
    K(36), 'j',
    K(37), 'k',
    K(38), 'l',
    K(39), ';', ':',
    K(40), '\'', '"',
    K(41), '`', '~',
    K(42), KS_Shift_L,
    K(43), '\\', '|',
    K(44), 'z',
    K(45), 'x',
    K(46), 'c',
    K(47), 'v',
    K(48), 'b',
    K(49), 'n',
    K(50), 'm',
    K(51), ',', '<',
    K(52), '.', '>',
    K(53), '/', '?',
    K(54), KS_Shift_R,
    K(55), KS_KP_Multiply,
    K(56), KS_Cmd2, KS_Alt_L,
    K(57), KS_space,
    K(58), KS_Caps_Lock,
    K(59), KS_Cmd_Screen0, KS_f(1),
    K(60), KS_Cmd_Screen0 + 1, KS_f(2),
    K(61), KS_Cmd_Screen0 + 2, KS_f(3),
    K(62), KS_Cmd_Screen0 + 3, KS_f(4),
    K(63), KS_Cmd_Screen0 + 4, KS_f(5),
    K(64), KS_Cmd_Screen0 + 5, KS_f(6),
    K(65), KS_Cmd_Screen0 + 6, KS_f(7),
    K(66), KS_Cmd_Screen0 + 7, KS_f(8),
    K(67), KS_Cmd_Screen0 + 8, KS_f(9),
    K(68), KS_Cmd_Screen0 + 9, KS_f(10),
    K(69), KS_Num_Lock,
    K(70), KS_Hold_Screen,
    K(71), KS_KP_Home, KS_KP(7),
    K(72), KS_KP_Up, KS_KP(8),
    K(73), KS_Cmd_ScrollBack, KS_KP_Prior, KS_KP(9),
    K(74), KS_KP_Subtract,
    K(75), KS_KP_Left, KS_KP(4),
    K(76), KS_KP_Begin, KS_KP(5),
    K(77), KS_KP_Right, KS_KP(6),
    K(78), KS_KP_Add,
    K(79), KS_KP_End, KS_KP(1),
    K(80), KS_KP_Down, KS_KP(2),
    K(81), KS_Cmd_ScrollFwd, KS_KP_Next, KS_KP(3),
    K(82), KS_KP_Insert, KS_KP(0),
    K(83), KS_KP_Delete, KS_KP_Decimal,
    K(87), KS_f(11),
    K(88), KS_f(12),
    K(127), KS_Pause,
    K(136), KS_Help,
    K(137), KS_Edit(8),
    K(138), KS_Edit(0),
    K(139), KS_Edit(1),
    K(140), KS_Edit(2),
    K(141), KS_Edit(3),
    K(142), KS_Edit(4),
    K(143), KS_Edit(5),
    K(144), KS_Edit(6),
    K(145), KS_Find,
    K(146), KS_Edit(7),
    K(156), KS_KP_Enter,
    K(157), KS_Control_R,
    K(160), KS_Cmd_VolumeToggle,
    K(170), KS_Print_Screen,
    K(174), KS_Cmd_VolumeDown,
    K(176), KS_Cmd_VolumeUp,
    K(181), KS_KP_Divide,
    K(183), KS_Print_Screen,
    K(184), KS_Alt_R, KS_Multi_key,
    K(199), KS_Home,
    K(200), KS_Up,
    K(201), KS_Cmd_ScrollBack, KS_Prior,
    K(203), KS_Left,
    K(205), KS_Right,
    K(207), KS_End,
    K(208), KS_Down,
    K(209), KS_Cmd_ScrollFwd, KS_Next,
    K(210), KS_Insert,
    K(211), KS_Delete,
    K(219), KS_Meta_L,
    K(220), KS_Meta_R,
    K(221), KS_Menu,
};
// Counts every keysym, key codes and commands included, so a symbol lost or added by mistake stops
// the build. It cannot see one symbol swapped for another.
static_assert(length_of(pckbd_keydesc_us) == 289);

// A third symbol can only be given after the first two, because its place decides its meaning. Key
// 16 therefore spells out q and Q to reach @ in the second group, while key 21, with no third
// symbol, needs just z. Key 184 becomes mode switch, without which no third symbol could be typed.
const keysym_t pckbd_keydesc_de[] = {
    K(3), '2', '"', u'²',
    K(4), '3', u'§', u'³',
    K(7), '6', '&',
    K(8), '7', '/', '{',
    K(9), '8', '(', '[',
    K(10), '9', ')', ']',
    K(11), '0', '=', '}',
    K(12), u'ß', '?', '\\',
    K(13), KS_dead_acute, KS_dead_grave,
    K(16), 'q', 'Q', '@',
    K(21), 'z',
    K(26), u'ü',
    K(27), '+', '*', KS_dead_tilde,
    K(39), u'ö',
    K(40), u'ä',
    K(41), KS_dead_circumflex, u'°',
    K(43), '#', '\'',
    K(44), 'y',
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(18), 'e', 'E', u'€',
    K(83), KS_KP_Delete, KS_KP_Separator,
    K(86), '<', '>', '|', u'¦',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_de) == 82);

// Replaces the three keys on which de has dead keys. A key is replaced whole, so + and * are
// written again on key 27 although only the tilde changes; left out, they would be lost.
const keysym_t pckbd_keydesc_de_nodead[] = {
    K(13), u'´', '`',
    K(27), '+', '*', '~',
    K(41), '^', u'°',
};
// Each key adds its code to its symbols: 3 for key 13, 4 for key 27 and 3 for key 41 make 10.
static_assert(length_of(pckbd_keydesc_de_nodead) == 10);

// Dead keys sit on 12, 13 and 27 and nowhere else. A dead key added on another key would also need
// an entry in the variant without dead keys, or it would show through there.
const keysym_t pckbd_keydesc_sg[] = {
    K(2), '1', '+', u'¦',
    K(3), '2', '"', '@',
    K(4), '3', '*', '#',
    K(5), '4', u'ç',
    K(7), '6', '&', u'¬',
    K(8), '7', '/', '|',
    K(9), '8', '(', u'¢',
    K(10), '9', ')',
    K(11), '0', '=',
    K(12), '\'', '?', KS_dead_acute,
    K(13), KS_dead_circumflex, KS_dead_grave, KS_dead_tilde,
    K(18), 'e', 'E', u'€',
    K(21), 'z',
    K(26), u'ü', u'è', '[',
    K(27), KS_dead_diaeresis, '!', ']',
    K(39), u'ö', u'é',
    K(40), u'ä', u'à', '{',
    K(41), u'§', u'°',
    K(43), '$', u'£', '}',
    K(44), 'y',
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(86), '<', '>', '\\', '\\',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_sg) == 88);

// Also the Swiss French layout's variant without dead keys.
const keysym_t pckbd_keydesc_sg_nodead[] = {
    K(12), '\'', '?', u'´',
    K(13), '^', '`', '~',
    K(27), u'¨', '!', ']',
};
// Two rows share this definition, one over sg and one over sf. That holds as long as sf leaves
// keys 12, 13 and 27 to sg, as it does now.
static_assert(length_of(pckbd_keydesc_sg_nodead) == 12);

// Trades the plain and shifted accented letters of sg: key 26 gives è and ü where sg has ü and è.
// The brackets and the brace are repeated because the whole key is replaced. All else, dead keys
// included, comes from sg.
const keysym_t pckbd_keydesc_sf[] = {
    K(26), u'è', u'ü', '[',
    K(39), u'é', u'ö',
    K(40), u'à', u'ä', '{',
};
static_assert(length_of(pckbd_keydesc_sf) == 11);

// The digits move to the shifted place of the top row, so key 2 gives & plain and 1 with shift.
// The letters follow the French arrangement: a and q trade places on 16 and 30, z and w on 17 and
// 44, and m moves to 39, which leaves key 50 to the comma.
const keysym_t pckbd_keydesc_fr[] = {
    K(2), '&', '1',
    K(3), u'é', '2', KS_dead_tilde,
    K(4), '"', '3', '#',
    K(5), '\'', '4', '{',
    K(6), '(', '5', '[',
    K(7), '-', '6', '|',
    K(8), u'è', '7', KS_dead_grave,
    K(9), '_', '8', '\\',
    K(10), u'ç', '9', '^',
    K(11), u'à', '0', '@',
    K(12), ')', u'°', ']',
    K(13), '=', '+', '}',
    K(16), 'a',
    K(17), 'z',
    K(18), 'e', 'E', u'€',
    K(26), KS_dead_circumflex, KS_dead_diaeresis,
    K(27), '$', u'£',
    K(30), 'q',
    K(39), 'm',
    K(40), u'ù', '%',
    K(43), '*', u'µ',
    K(44), 'w',
    K(50), ',', '?',
    K(51), ';', '.',
    K(52), ':', '/',
    K(53), '!', u'§',
    K(86), '<', '>',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_fr) == 91);

// Based on fr, from which the moved letters come. Several keys are here to take something away:
// keys 5 and 6 repeat the first two symbols of fr so that its { and [ in the second group
// disappear, since Belgian keyboards have them elsewhere, on keys 10 and 26.
const keysym_t pckbd_keydesc_be[] = {
    K(2), '&', '1', '|',
    K(3), u'é', '2', '@',
    K(5), '\'', '4',
    K(6), '(', '5',
    K(7), u'§', '6', '^',
    K(8), u'è', '7',
    K(9), '!', '8',
    K(10), u'ç', '9', '{',
    K(11), u'à', '0', '}',
    K(12), ')', u'°',
    K(13), '-', '_',
    K(26), KS_dead_circumflex, KS_dead_diaeresis, '[',
    K(27), '$', '*', ']',
    K(40), u'ù', '%', KS_dead_acute,
    K(41), u'²', u'³',
    K(43), u'µ', u'£', KS_dead_grave,
    K(53), '=', '+', KS_dead_tilde,
    K(86), '<', '>', '\\',
};
static_assert(length_of(pckbd_keydesc_be) == 65);

// Also the base of sv and no, so a change here reaches both unless they define the key themselves.
// Key 27, with dead diaeresis, circumflex and tilde, is one that both inherit.
const keysym_t pckbd_keydesc_dk[] = {
    K(3), '2', '"', '@',
    K(4), '3', '#', u'£',
    K(5), '4', u'¤', '$',
    K(7), '6', '&',
    K(8), '7', '/', '{',
    K(9), '8', '(', '[',
    K(10), '9', ')', ']',
    K(11), '0', '=', '}',
    K(12), '+', '?',
    K(13), KS_dead_acute, KS_dead_grave, '|',
    K(26), u'å',
    K(27), KS_dead_diaeresis, KS_dead_circumflex, KS_dead_tilde,
    K(39), u'æ',
    K(40), u'ø',
    K(41), u'½', u'§',
    K(43), '\'', '*',
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(86), '<', '>', '\\',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_dk) == 70);

// The bar on key 13 stays only because it is written again; the two accents before it are what
// changes.
const keysym_t pckbd_keydesc_dk_nodead[] = {
    K(13), u'´', '`', '|',
    K(27), u'¨', '^', '~',
};
static_assert(length_of(pckbd_keydesc_dk_nodead) == 8);

// Works over dk, which supplies å, the shifted digits and the dead keys on 27. Key 13 is given
// with two symbols to drop the bar of dk, which sv has on key 86.
const keysym_t pckbd_keydesc_sv[] = {
    K(6), '5', '%', u'€',
    K(12), '+', '?', '\\',
    K(13), KS_dead_acute, KS_dead_grave,
    K(39), u'ö',
    K(40), u'ä',
    K(41), u'§', u'½',
    K(86), '<', '>', '|',
};
static_assert(length_of(pckbd_keydesc_sv) == 22);

// Key 27 is not defined by sv itself; its dead keys come from dk and still have to be replaced
// here. The tilde stands in both places of the second group, so shift makes no difference to it.
const keysym_t pckbd_keydesc_sv_nodead[] = {
    K(13), u'´', '`',
    K(27), u'¨', '^', '~', '~',
};
static_assert(length_of(pckbd_keydesc_sv_nodead) == 8);

// Trades æ and ø against dk, on keys 39 and 40. The backslash moves to key 13, so key 86 is given
// without the third symbol it has in dk.
const keysym_t pckbd_keydesc_no[] = {
    K(6), '5', '%', u'€',
    K(13), '\\', KS_dead_grave, KS_dead_acute,
    K(39), u'ø',
    K(40), u'æ',
    K(41), '|', u'§',
    K(86), '<', '>',
};
// Four for each of keys 6 and 13, two for each of 39 and 40, three for each of 41 and 86: 8 + 4 +
// 6 = 18.
static_assert(length_of(pckbd_keydesc_no) == 18);

// Key 13 has its dead keys from no and key 27 from dk, so both must be covered here.
const keysym_t pckbd_keydesc_no_nodead[] = {
    K(13), '\\', '`', u'´',
    K(27), u'¨', '^', '~',
};
static_assert(length_of(pckbd_keydesc_no_nodead) == 8);

// Has no dead keys, and so no variant without them in the table. Keys 26 and 27 use all four
// places: with mode switch key 26 gives [, and with shift as well {.
const keysym_t pckbd_keydesc_it[] = {
    K(3), '2', '"',
    K(4), '3', u'£',
    K(6), '5', '%', u'€',
    K(7), '6', '&',
    K(8), '7', '/',
    K(9), '8', '(',
    K(10), '9', ')',
    K(11), '0', '=',
    K(12), '\'', '?',
    K(13), u'ì', '^',
    K(18), 'e', 'E', u'€',
    K(26), u'è', u'é', '[', '{',
    K(27), '+', '*', ']', '}',
    K(39), u'ò', u'ç', '@',
    K(40), u'à', u'°', '#',
    K(41), '\\', '|',
    K(43), u'ù', u'§',
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(86), '<', '>',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_it) == 74);

// The double quote and the at sign trade places against us, on keys 3 and 40. The accented letters
// on 18 and 22 to 24 are third symbols; key 18 also spells out its capital, while for the others
// the upper-case rule gives it.
const keysym_t pckbd_keydesc_uk[] = {
    K(2), '1', '!',
    K(3), '2', '"',
    K(4), '3', u'£',
    K(5), '4', '$', u'€',
    K(6), '5', '%',
    K(7), '6', '^',
    K(8), '7', '&',
    K(9), '8', '*',
    K(10), '9', '(',
    K(11), '0', ')',
    K(12), '-', '_',
    K(13), '=', '+',
    K(16), 'a', 'A', u'á',
    K(18), 'e', 'E', u'é', u'É',
    K(22), 'u', 'U', u'ú',
    K(23), 'i', 'I', u'í',
    K(24), 'o', 'O', u'ó',
    K(39), ';', ':',
    K(40), '\'', '@',
    K(41), '`', u'¬', u'¦',
    K(43), '#', '~',
    K(86), '\\', '|',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_uk) == 77);

// Dead keys sit in different places of a key: the tilde is in the second group of key 5, while
// keys 26 and 40 have theirs as plain and shifted symbols. Key 18 gives the euro sign with or
// without shift once mode switch is held.
const keysym_t pckbd_keydesc_es[] = {
    K(2), '1', '!', '|',
    K(3), '2', '"', '@',
    K(4), '3', u'·', '#',
    K(5), '4', '$', KS_dead_tilde,
    K(6), '5', '%',
    K(7), '6', '&', u'¬',
    K(8), '7', '/',
    K(9), '8', '(',
    K(10), '9', ')',
    K(11), '0', '=',
    K(12), '\'', '?',
    K(13), u'¡', u'¿',
    K(18), 'e', 'E', u'€', u'€',
    K(26), KS_dead_grave, KS_dead_circumflex, '[',
    K(27), '+', '*', ']',
    K(39), u'ñ',
    K(40), KS_dead_acute, KS_dead_diaeresis, '{',
    K(41), u'º', u'ª', '\\',
    K(43), u'ç', u'Ç', '}',
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(86), '<', '>',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_es) == 83);

// Dead accents are spread over keys 26, 27 and 43, and on key 26 only the second group is dead.
// Key 13 is not listed and so keeps the symbols of us.
const keysym_t pckbd_keydesc_pt[] = {
    K(3), '2', '"', '@',
    K(4), '3', '#', u'£',
    K(5), '4', '$', u'§',
    K(7), '6', '&',
    K(8), '7', '/', '{',
    K(9), '8', '(', '[',
    K(10), '9', ')', ']',
    K(11), '0', '=', '}',
    K(12), '\'', '?',
    K(18), 'e', 'E', u'€',
    K(26), '+', '*', KS_dead_diaeresis,
    K(27), KS_dead_acute, KS_dead_grave,
    K(39), u'ç',
    K(40), u'º', u'ª',
    K(41), '\\', '|',
    K(43), KS_dead_tilde, KS_dead_circumflex,
    K(51), ',', ';',
    K(52), '.', ':',
    K(53), '-', '_',
    K(86), '<', '>',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_pt) == 71);

// Letters such as ě, U+011B, lie above 0xFF; the u prefix gives their code point as a 16-bit
// value, which serves directly as the keysym. Keys 3 to 13 have the accented letters or signs
// plain, the digit or a sign shifted, and a dead accent in the second group.
const keysym_t pckbd_keydesc_cz[] = {
    K(2), '+', '1', '~',
    K(3), u'ě', '2', KS_dead_caron,
    K(4), u'š', '3', KS_dead_circumflex,
    K(5), u'č', '4', KS_dead_breve,
    K(6), u'ř', '5', KS_dead_abovering,
    K(7), u'ž', '6', KS_dead_ogonek,
    K(8), u'ý', '7', KS_dead_grave,
    K(9), u'á', '8', KS_dead_abovedot,
    K(10), u'í', '9', KS_dead_acute,
    K(11), u'é', '0', KS_dead_doubleacute,
    K(12), '=', '%', KS_dead_diaeresis,
    K(13), KS_dead_acute, KS_dead_caron, KS_dead_cedilla,
    K(16), 'q', 'Q', '\\',
    K(17), 'w', 'W', '|',
    K(18), 'e', 'E', u'€',
    K(21), 'z',
    K(26), u'ú', '/', u'÷', u'÷',
    K(27), ')', '(', u'×', u'×',
    K(33), 'f', 'F', '[',
    K(34), 'g', 'G', ']',
    K(39), u'ů', '"', '$',
    K(40), u'§', '!', u'ß',
    K(41), ';', KS_dead_abovering,
    K(43), KS_dead_diaeresis, '\'', '\\',
    K(44), 'y',
    K(45), 'x', 'X', '#',
    K(46), 'c', 'C', '&',
    K(47), 'v', 'V', '@',
    K(48), 'b', 'B', '{',
    K(49), 'n', 'N', '}',
    K(51), ',', '?', '<',
    K(52), '.', ':', '>',
    K(53), '-', '_', '*',
    K(86), '\\', '|',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_cz) == 135);

// Dead keys are on 13, 26 and 40, the three keys its variant replaces. On key 13 they are the
// second and third symbols, after a plain degree sign.
const keysym_t pckbd_keydesc_nl[] = {
    K(2), '1', '!', u'¹',
    K(3), '2', '"', u'²',
    K(4), '3', '#', u'³',
    K(5), '4', '$', u'¼',
    K(6), '5', '%', u'½',
    K(7), '6', '&', u'¾',
    K(8), '7', '_', u'£',
    K(9), '8', '(', '{',
    K(10), '9', ')', '}',
    K(11), '0', '\'',
    K(12), '/', '?', '\\',
    K(13), u'°', KS_dead_tilde, KS_dead_cedilla,
    K(18), 'e', 'E', u'€',
    K(19), 'r', 'R', u'¶',
    K(26), KS_dead_diaeresis, KS_dead_circumflex,
    K(27), '*', '|',
    K(31), 's', 'S', u'ß',
    K(39), '+', u'±',
    K(40), KS_dead_acute, KS_dead_grave,
    K(41), '@', u'§', u'¬',
    K(43), '<', '>',
    K(44), 'z', 'Z', u'«',
    K(45), 'x', 'X', u'»',
    K(46), 'c', 'C', u'¢',
    K(50), 'm', 'M', u'µ',
    K(51), ',', ';',
    K(52), '.', ':', u'·',
    K(53), '-', '=',
    K(86), ']', '[', u'¦',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_nl) == 111);

// Key 13 begins with the degree sign although that does not change: symbols are told apart by
// place, so the tilde has to stay second and the cedilla third.
const keysym_t pckbd_keydesc_nl_nodead[] = {
    K(13), u'°', '~', u'¸',
    K(26), u'¨', '^',
    K(40), u'´', '`',
};
static_assert(length_of(pckbd_keydesc_nl_nodead) == 10);

// No key has more than two symbols, so key 184 is left as the right alt of us. Key 11 is listed
// with 0 alone, to remove the parenthesis us has on it. Keys 112, 115, 121, 123 and 125 are
// additions that us does not define at all.
const keysym_t pckbd_keydesc_jp[] = {
    K(3), '2', '"',
    K(7), '6', '&',
    K(8), '7', '\'',
    K(9), '8', '(',
    K(10), '9', ')',
    K(11), '0',
    K(12), '-', '=',
    K(13), '^', '~',
    K(26), '@', '`',
    K(27), '[', '{',
    K(39), ';', '+',
    K(40), ':', '*',
    K(41), KS_Zenkaku_Hankaku,
    K(43), ']', '}',
    K(112), KS_Hiragana_Katakana,
    K(115), '\\', '_',
    K(121), KS_Henkan,
    K(123), KS_Muhenkan,
    K(125), u'¥', '|',
};
static_assert(length_of(pckbd_keydesc_jp) == 52);

// DEC terminal keyboards: the editing block is Find, Insert, Remove over
// Select, Prev, Next; the keypad's top row is PF1-PF4 and it has a comma.
const keysym_t pckbd_keydesc_declk[] = {
    K(210), KS_Find,
    K(199), KS_Insert,
    K(201), KS_Delete,
    K(211), KS_Select,
    K(207), KS_Prior,
    K(209), KS_Next,
    K(69), KS_KP_F1,
    K(181), KS_KP_F1 + 1,
    K(55), KS_KP_F1 + 2,
    K(74), KS_KP_F1 + 3,
    K(78), KS_KP_Separator,
    K(71), KS_KP(7),
    K(72), KS_KP(8),
    K(73), KS_KP(9),
    K(75), KS_KP(4),
    K(76), KS_KP(5),
    K(77), KS_KP(6),
    K(79), KS_KP(1),
    K(80), KS_KP(2),
    K(81), KS_KP(3),
    K(82), KS_KP(0),
    K(83), KS_KP_Decimal,
    K(183), KS_Help,
    K(127), KS_Execute,
    K(219), KS_Mode_switch, KS_Multi_key,
    K(65), KS_f(7), KS_F1 + 6, KS_f(17),
    K(66), KS_f(8), KS_F1 + 7, KS_f(18),
    K(67), KS_f(9), KS_F1 + 8, KS_f(19),
    K(68), KS_f(10), KS_F1 + 9, KS_f(20),
};
// 24 keys with one symbol make 48, key 219 adds 3 and the four function keys 16. Key 69 becomes
// the first PF key, which leaves no num lock in this layout, so the keypad keys have to give their
// digits directly.
static_assert(length_of(pckbd_keydesc_declk) == 67);

// Keys 30 and 50 are not listed because a and m stay where us has them. No key needs a second
// group, so key 184 stays right alt.
const keysym_t pckbd_keydesc_dvorak[] = {
    K(12), '[', '{',
    K(13), ']', '}',
    K(16), '\'', '"',
    K(17), ',', '<',
    K(18), '.', '>',
    K(19), 'p',
    K(20), 'y',
    K(21), 'f',
    K(22), 'g',
    K(23), 'c',
    K(24), 'r',
    K(25), 'l',
    K(26), '/', '?',
    K(27), '=', '+',
    K(31), 'o',
    K(32), 'e',
    K(33), 'u',
    K(34), 'i',
    K(35), 'd',
    K(36), 'h',
    K(37), 't',
    K(38), 'n',
    K(39), 's',
    K(40), '-', '_',
    K(44), ';', ':',
    K(45), 'q',
    K(46), 'j',
    K(47), 'k',
    K(48), 'x',
    K(49), 'b',
    K(51), 'w',
    K(52), 'v',
    K(53), 'z',
};
static_assert(length_of(pckbd_keydesc_dvorak) == 75);

// Colemak with its AltGr layer (right alt as mode switch); caps lock is
// a second backspace and the extra key of ISO keyboards repeats minus.
const keysym_t pckbd_keydesc_colemak[] = {
    K(2), '1', '!', u'¡', u'¹',
    K(3), '2', '@', u'º', u'²',
    K(4), '3', '#', u'ª', u'³',
    K(5), '4', '$', u'¢', u'£',
    K(6), '5', '%', u'€', u'¥',
    K(7), '6', '^', u'ħ', u'Ħ',
    K(8), '7', '&', u'ð', u'Ð',
    K(9), '8', '*', u'þ', u'Þ',
    K(10), '9', '(', u'‘', u'“',
    K(11), '0', ')', u'’', u'”',
    K(12), '-', '_', u'–', u'—',
    K(13), '=', '+', u'×', u'÷',
    K(16), 'q', 'Q', u'ä', u'Ä',
    K(17), 'w', 'W', u'å', u'Å',
    K(18), 'f', 'F', u'ã', u'Ã',
    K(19), 'p', 'P', u'ø', u'Ø',
    K(20), 'g', 'G', KS_dead_ogonek, KS_dead_ogonek,
    K(21), 'j', 'J', u'đ', u'Đ',
    K(22), 'l', 'L', u'ł', u'Ł',
    K(23), 'u', 'U', u'ú', u'Ú',
    K(24), 'y', 'Y', u'ü', u'Ü',
    K(25), ';', ':', u'ö', u'Ö',
    K(26), '[', '{', u'«', u'‹',
    K(27), ']', '}', u'»', u'›',
    K(30), 'a', 'A', u'á', u'Á',
    K(31), 'r', 'R', KS_dead_grave, KS_dead_grave,
    K(32), 's', 'S', u'ß', u'ß',
    K(33), 't', 'T', KS_dead_acute, KS_dead_acute,
    K(34), 'd', 'D', KS_dead_diaeresis, KS_dead_diaeresis,
    K(35), 'h', 'H', KS_dead_caron, KS_dead_caron,
    K(36), 'n', 'N', u'ñ', u'Ñ',
    K(37), 'e', 'E', u'é', u'É',
    K(38), 'i', 'I', u'í', u'Í',
    K(39), 'o', 'O', u'ó', u'Ó',
    K(40), '\'', '"', u'õ', u'Õ',
    K(41), '`', '~', KS_dead_tilde, '~',
    K(43), '\\', '|', KS_dead_doubleacute, KS_dead_doubleacute,
    K(44), 'z', 'Z', u'æ', u'Æ',
    K(45), 'x', 'X', KS_dead_circumflex, KS_dead_circumflex,
    K(46), 'c', 'C', u'ç', u'Ç',
    K(47), 'v', 'V', u'œ', u'Œ',
    K(48), 'b', 'B', KS_dead_breve, KS_dead_breve,
    K(49), 'k', 'K', KS_dead_abovering, KS_dead_abovering,
    K(50), 'm', 'M', u'¯', u'¯',
    K(51), ',', '<', KS_dead_cedilla, KS_dead_cedilla,
    K(52), '.', '>', KS_dead_abovedot, KS_dead_abovedot,
    K(53), '/', '?', u'¿', u'¿',
    K(57), KS_space, KS_space, KS_nobreakspace, KS_nobreakspace,
    K(58), KS_Delete,
    K(86), '-', '_', u'–', u'—',
    K(184), KS_Mode_switch, KS_Multi_key,
};
// 49 keys with all four symbols take 5 each, which is 245; caps lock adds 2 and key 184 adds 3.
// Most dead keys stand in both places of the second group, so shift does not change them; key 41
// is the exception and gives a plain tilde with shift.
static_assert(length_of(pckbd_keydesc_colemak) == 250);

// Control and caps lock trade places; control keeps its command slot.
const keysym_t pckbd_keydesc_swapctrlcaps[] = {
    K(29), KS_Caps_Lock,
    K(58), KS_Cmd1, KS_Control_L,
};
// Laid over five bases: us, jp, fr, dvorak and iopener. One definition serves them all because the
// last four leave keys 29 and 58 as us has them. Colemak puts a backspace on 58, so this on top of
// it would take that away.
static_assert(length_of(pckbd_keydesc_swapctrlcaps) == 5);

// The I-Opener keyboard has no function keys.
const keysym_t pckbd_keydesc_iopener[] = {
    K(2), '1', '!', KS_f(1),
    K(3), '2', '@', KS_f(2),
    K(4), '3', '#', KS_f(3),
    K(5), '4', '$', KS_f(4),
    K(6), '5', '%', KS_f(5),
    K(7), '6', '^', KS_f(6),
    K(8), '7', '&', KS_f(7),
    K(9), '8', '*', KS_f(8),
    K(184), KS_Mode_switch, KS_Multi_key,
};
// Eight digit keys at 4 each and key 184 at 3 make 35. The digit and its shifted sign are written
// again only to reach the third place.
static_assert(length_of(pckbd_keydesc_iopener) == 35);

// Greek letters in group 2 as ISO 8859-7 values; the key right of L is
// the tonos dead key, shifted the dialytika one.
const keysym_t pckbd_keydesc_gr[] = {
    K(16), 'q', 'Q', ';', ':',
    K(17), 'w', 'W', 0xF2, 0xB5,  // final sigma, dialytika tonos
    K(18), 'e', 'E', 0xE5, 0xC5,  // epsilon
    K(19), 'r', 'R', 0xF1, 0xD1,  // rho
    K(20), 't', 'T', 0xF4, 0xD4,  // tau
    K(21), 'y', 'Y', 0xF5, 0xD5,  // upsilon
    K(22), 'u', 'U', 0xE8, 0xC8,  // theta
    K(23), 'i', 'I', 0xE9, 0xC9,  // iota
    K(24), 'o', 'O', 0xEF, 0xCF,  // omicron
    K(25), 'p', 'P', 0xF0, 0xD0,  // pi
    K(30), 'a', 'A', 0xE1, 0xC1,  // alpha
    K(31), 's', 'S', 0xF3, 0xD3,  // sigma
    K(32), 'd', 'D', 0xE4, 0xC4,  // delta
    K(33), 'f', 'F', 0xF6, 0xD6,  // phi
    K(34), 'g', 'G', 0xE3, 0xC3,  // gamma
    K(35), 'h', 'H', 0xE7, 0xC7,  // eta
    K(36), 'j', 'J', 0xEE, 0xCE,  // xi
    K(37), 'k', 'K', 0xEA, 0xCA,  // kappa
    K(38), 'l', 'L', 0xEB, 0xCB,  // lambda
    K(39), ';', ':', KS_dead_tonos, KS_dead_dialytika,
    K(44), 'z', 'Z', 0xE6, 0xC6,  // zeta
    K(45), 'x', 'X', 0xF7, 0xD7,  // chi
    K(46), 'c', 'C', 0xF8, 0xD8,  // psi
    K(47), 'v', 'V', 0xF9, 0xD9,  // omega
    K(48), 'b', 'B', 0xE2, 0xC2,  // beta
    K(49), 'n', 'N', 0xED, 0xCD,  // nu
    K(50), 'm', 'M', 0xEC, 0xCC,  // mu
    K(86), '<', '>',
    K(184), KS_Mode_switch, KS_Multi_key,
};
// 27 keys with four symbols take 135, and keys 86 and 184 add 3 each. The capital is 0x20 below
// its small letter, as 0xC1 and 0xE1 for alpha, except on key 17: final sigma has no capital, so
// 0xB5 stands there. Read as Unicode, 0xE1 would be á, so these values must not be mixed into the
// other layouts.
static_assert(length_of(pckbd_keydesc_gr) == 141);

// Starts with key 41 because 0 is engraved left of 1 on this keyboard. The order of keys is free,
// since each opens with its own code. Key 6 is missing as us already has 5 and % there. Capitals
// such as Ö on key 11 are spelled out to make room for a third symbol, whereas key 27 has none and
// lists ú alone.
const keysym_t pckbd_keydesc_hu[] = {
    K(41), '0', u'§',
    K(2), '1', '\'', '~',
    K(3), '2', '"', KS_dead_caron,
    K(4), '3', '+', KS_dead_circumflex,
    K(5), '4', '!', KS_dead_breve,
    K(7), '6', '/', KS_dead_ogonek,
    K(8), '7', '=', KS_dead_grave,
    K(9), '8', '(', KS_dead_abovedot,
    K(10), '9', ')', KS_dead_acute,
    K(11), u'ö', u'Ö', KS_dead_doubleacute,
    K(12), u'ü', u'Ü', KS_dead_diaeresis,
    K(13), u'ó', u'Ó', KS_dead_cedilla,
    K(16), 'q', 'Q', '\\',
    K(17), 'w', 'W', '|',
    K(21), 'z',
    K(22), 'u', 'U', u'€',
    K(26), u'ő', u'Ő', u'÷',
    K(27), u'ú',
    K(33), 'f', 'F', '[',
    K(34), 'g', 'G', ']',
    K(39), u'é', u'É', '$',
    K(40), u'á', u'Á', u'ß',
    K(43), u'ű', u'Ű',
    K(44), 'y',
    K(45), 'x', 'X', '#',
    K(46), 'c', 'C', '&',
    K(47), 'v', 'V', '@',
    K(48), 'b', 'B', '{',
    K(49), 'n', 'N', '}',
    K(50), 'm', 'M', '<',
    K(51), ',', '?', ';',
    K(52), '.', ':', '>',
    K(53), '-', '_', '*',
    K(86), u'í', u'Í', '<',
    K(184), KS_Mode_switch, KS_Multi_key,
};
static_assert(length_of(pckbd_keydesc_hu) == 131);

// Takes the size from the array type, so a row cannot disagree with the length of its definition,
// and one definition can serve several rows.
template <size_t N>
constexpr wscons_keydesc row(uint32_t name, uint32_t base, const keysym_t (&map)[N]) {
    return {name, base, static_cast<int>(N), map};
}

}  // namespace

// Each base must be 0 or the name of another row, and the chains must end at us. The longest have
// four rows, such as KB_SF | KB_NODEAD over KB_SF, KB_SG and KB_US. The closing row with size 0 is
// what ends a walk through the table, so new rows go before it, and no real definition may be
// empty.
const struct wscons_keydesc pckbd_keydesctab[] = {
    row(KB_US, 0, pckbd_keydesc_us),
    row(KB_DE, KB_US, pckbd_keydesc_de),
    row(KB_DE | KB_NODEAD, KB_DE, pckbd_keydesc_de_nodead),
    row(KB_SG, KB_US, pckbd_keydesc_sg),
    row(KB_SG | KB_NODEAD, KB_SG, pckbd_keydesc_sg_nodead),
    row(KB_SF, KB_SG, pckbd_keydesc_sf),
    row(KB_SF | KB_NODEAD, KB_SF, pckbd_keydesc_sg_nodead),
    row(KB_FR, KB_US, pckbd_keydesc_fr),
    row(KB_BE, KB_FR, pckbd_keydesc_be),
    row(KB_DK, KB_US, pckbd_keydesc_dk),
    row(KB_DK | KB_NODEAD, KB_DK, pckbd_keydesc_dk_nodead),
    row(KB_IT, KB_US, pckbd_keydesc_it),
    row(KB_UK, KB_US, pckbd_keydesc_uk),
    row(KB_ES, KB_US, pckbd_keydesc_es),
    row(KB_PT, KB_US, pckbd_keydesc_pt),
    row(KB_CZ, KB_US, pckbd_keydesc_cz),
    row(KB_NL, KB_US, pckbd_keydesc_nl),
    row(KB_JP, KB_US, pckbd_keydesc_jp),
    row(KB_SV, KB_DK, pckbd_keydesc_sv),
    row(KB_SV | KB_NODEAD, KB_SV, pckbd_keydesc_sv_nodead),
    row(KB_NO, KB_DK, pckbd_keydesc_no),
    row(KB_NO | KB_NODEAD, KB_NO, pckbd_keydesc_no_nodead),
    row(KB_US | KB_DECLK, KB_US, pckbd_keydesc_declk),
    row(KB_US | KB_DVORAK, KB_US, pckbd_keydesc_dvorak),
    row(KB_US | KB_COLEMAK, KB_US, pckbd_keydesc_colemak),
    row(KB_US | KB_SWAPCTRLCAPS, KB_US, pckbd_keydesc_swapctrlcaps),
    row(KB_US | KB_IOPENER, KB_US, pckbd_keydesc_iopener),
    row(KB_JP | KB_SWAPCTRLCAPS, KB_JP, pckbd_keydesc_swapctrlcaps),
    row(KB_FR | KB_SWAPCTRLCAPS, KB_FR, pckbd_keydesc_swapctrlcaps),
    row(KB_US | KB_DVORAK | KB_SWAPCTRLCAPS, KB_US | KB_DVORAK, pckbd_keydesc_swapctrlcaps),
    row(KB_US | KB_IOPENER | KB_SWAPCTRLCAPS, KB_US | KB_IOPENER, pckbd_keydesc_swapctrlcaps),
    row(KB_GR, KB_US, pckbd_keydesc_gr),
    row(KB_HU, KB_US, pckbd_keydesc_hu),
    row(KB_NL | KB_NODEAD, KB_NL, pckbd_keydesc_nl_nodead),
    {0, 0, 0, nullptr},
};

// The layout named here has to be a row of the table; us is also the one row that needs no other.
const struct wskbd_mapdata pckbd_keymapdata = {pckbd_keydesctab, KB_US};
