#!/usr/bin/env python3
"""tools/scripts-asm.py: encodings against the chip's instruction format,
labels, entry/relocation/patch tables, errors, and the table as its one
source of the encoding."""

import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "scripts-asm.py")
spec = importlib.util.spec_from_file_location("scripts_asm", TOOL)
asm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(asm)


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def assemble(text, table=asm.DEFAULT_TABLE):
    return asm.Assembler(asm.Isa(asm.load_table(table))).assemble(text)


def words(text):
    return assemble(text)[0].words


class Encodings(unittest.TestCase):
    def test_words_the_host_writes(self):
        # The instruction words a driver writes or patches into script
        # memory, from the statements that mean them.
        cases = [
            ("NOP", [0x80000000, 0]),
            ("JUMP 0x1234", [0x80080000, 0x1234]),
            ("JUMP 0x40, IF 0x85", [0x800C0085, 0x40]),
            ("JUMP 0x40, IF 0xff", [0x800C00FF, 0x40]),
            ("JUMP 0x40, IF 3", [0x800C0003, 0x40]),
            ("INT 0xff81", [0x98080000, 0x0000FF81]),
            ("MOVE 0x35 TO SCNTL3", [0x78033500, 0]),
            ("MOVE 0x0f TO SXFER", [0x78050F00, 0]),
            ("MOVE 0xa5 TO DSA2", [0x7812A500, 0]),
            ("MOVE 0x11 TO SCRATCHF1", [0x786D1100, 0]),
            ("MOVE GPREG & 0xfe TO GPREG", [0x7C07FE00, 0]),
            ("MOVE GPREG | 0x01 TO GPREG", [0x7A070100, 0]),
        ]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(words(text), want)

    def test_instruction_classes(self):
        cases = [
            ("MOVE 36, 0x2000, WHEN DATA_IN", [0x09000024, 0x2000]),
            ("CHMOV 2, 0x2000, WHEN DATA_OUT", [0x00000002, 0x2000]),
            ("MOVE 4, PTR 0x100, WHEN CMD", [0x2A000004, 0x100]),
            ("MOVE FROM 0x60, WHEN DATA_IN", [0x19000000, 0x60]),
            ("MOVE FROM 0x48, WHEN MSG_OUT", [0x1E000000, 0x48]),
            ("SELECT ATN FROM 0x28, 0x1e0", [0x43000028, 0x1E0]),
            ("SELECT 3, 0x80", [0x40030000, 0x80]),
            ("WAIT DISCONNECT", [0x48000000, 0]),
            ("WAIT RESELECT 0x70", [0x50000000, 0x70]),
            ("SET ATN", [0x58000008, 0]),
            ("CLEAR ACK", [0x60000040, 0]),
            ("CLEAR ACK AND ATN", [0x60000048, 0]),
            ("SET CARRY", [0x58000400, 0]),
            ("MOVE SSID TO SFBR", [0x680A0000, 0]),
            ("MOVE SFBR TO SCRATCHA1", [0x70350000, 0]),
            ("MOVE SFBR & 0x07 TO SFBR", [0x6C080700, 0]),
            ("MOVE SCRATCHA0 | SFBR TO SCRATCHA0", [0x7AB40000, 0]),
            ("MOVE SCRATCHA0 + 1 TO SCRATCHA0", [0x7E340100, 0]),
            ("MOVE SCRATCHA1 + 0 TO SCRATCHA1 WITH CARRY", [0x7F350000, 0]),
            ("MOVE SCRATCHA0 SHL TO SCRATCHA0", [0x79340000, 0]),
            ("CALL 0x500", [0x88080000, 0x500]),
            ("RETURN", [0x90080000, 0]),
            ("RETURN, IF NOT CARRY", [0x90200000, 0]),
            ("JUMP 0x10, WHEN MSG_IN", [0x870B0000, 0x10]),
            ("JUMP 0x10, IF NOT STATUS", [0x83020000, 0x10]),
            ("JUMP 0x10, WHEN MSG_IN AND 0x04", [0x870F0004, 0x10]),
            ("JUMP 0x10, IF 0x80 AND MASK 0x7f", [0x800C7F80, 0x10]),
            ("INTFLY 0x10", [0x98180000, 0x10]),
            ("MOVE MEMORY 4, 0x100, 0x200", [0xC0000004, 0x100, 0x200]),
            ("MOVE MEMORY NO FLUSH 8, 0x100, 0x200", [0xC1000008, 0x100, 0x200]),
            ("LOAD DSA0, 4, FROM 0x10", [0xF1100004, 0x10]),
            ("LOAD SCRATCHA0, 1, 0x3000", [0xE1340001, 0x3000]),
            ("STORE NOFLUSH SCRATCHC0, 4, 0x3000", [0xE2600004, 0x3000]),
            ("STORE SCRATCHB, 4, FROM 0xfffffc", [0xF05C0004, 0xFFFFFC]),
        ]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual([w & 0xFFFFFFFF for w in words(text)], want)


class Tables(unittest.TestCase):
    SRC = """
PROGRAM first
EXTERN msgin
ABSOLUTE status = 0x58
ENTRY top
ENTRY done
top:    SELECT ATN FROM 40, REL(resel)      ; words 0-1, relative: no relocation
        JUMP done                           ; word 3 takes the script address
        MOVE 1, msgin, WHEN MSG_IN          ; word 5 the host's value
        MOVE FROM status, WHEN STATUS
        MOVE 1, msgin + 1, WHEN MSG_IN      ; word 9 too (with its addend)
resel:  JUMP REL(top), WHEN NOT MSG_IN
done:   INT 0xff00
PROGRAM second
ENTRY top
        NOP
top:    JUMP top
"""

    def test_entries_relocations_and_patches(self):
        first, second = assemble(self.SRC)
        self.assertEqual(first.name, "first")
        self.assertEqual({n: first.labels[n] for n, _ in first.entries}, {"top": 0, "done": 48})
        self.assertEqual(first.words[1], 40 - 8)
        self.assertEqual(first.relocs, [3])
        self.assertEqual(first.words[3], 48)
        self.assertEqual(first.patches, {"msgin": [5, 9]})
        self.assertEqual(first.words[9], 1)
        self.assertEqual(first.words[6:8], [0x1B000000, 0x58])
        self.assertEqual(first.words[11], (0 - 48) & 0xFFFFFF)
        # A second program has labels of its own.
        self.assertEqual(second.labels["top"], 8)
        self.assertEqual(second.words, [0x80000000, 0, 0x80080000, 8])
        self.assertEqual(second.relocs, [3])

    def test_cxx_output(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "p.ss")
            out = os.path.join(d, "p.h")
            write(src, self.SRC)
            r = subprocess.run([sys.executable, TOOL, src, "-o", out, "--namespace", "x"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            text = read(out)
        self.assertIn("inline constexpr uint32_t first_entry_done = 0x30;", text)
        self.assertIn("inline constexpr uint32_t first_patch_msgin[] = {5, 9};", text)
        self.assertIn("inline constexpr uint32_t first_reloc[] = {3};", text)
        self.assertIn("0x47000028, 0x00000020,", text)


class Errors(unittest.TestCase):
    def test_refused_with_line_and_reason(self):
        cases = [
            ("NOP\nFROB 1", "line 2: unknown instruction"),
            ("JUMP nowhere", "unknown name 'nowhere'"),
            ("MOVE 1 TO NOTAREG", "unknown register"),
            ("MOVE 0, 0x100, WHEN DATA_IN", "0 bytes"),
            ("MOVE 0x1000000, 0x100, WHEN DATA_IN", "does not fit"),
            ("MOVE 1, 0x100, WHEN SIDEWAYS", "unknown phase"),
            ("a: NOP\na: NOP", "line 2: label 'a' twice"),
            ("ENTRY b\nNOP", "ENTRY of unknown label 'b'"),
            ("LOAD DSA0, 5, 0x100", "1-4 bytes"),
            ("MOVE SCRATCHA0 TO SCRATCHB0", "goes through SFBR"),
            ("JUMP REL(far)\nfar: NOP", None),
            ("MOVE 0x100 TO SCNTL3", "does not fit"),
        ]
        for text, why in cases:
            with self.subTest(text):
                if why is None:
                    assemble(text)
                    continue
                with self.assertRaises(asm.AsmError) as e:
                    assemble(text)
                self.assertIn(why, str(e.exception))

    def test_command_line_failure_exits_nonzero(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "bad.ss")
            write(src, "JUMP nowhere\n")
            r = subprocess.run([sys.executable, TOOL, src], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad.ss: line 1: unknown name 'nowhere'", r.stderr)


class OneTable(unittest.TestCase):
    def test_encoding_follows_the_emulators_table(self):
        # Moving a field in the table moves it in the output: nothing of
        # the encoding lives in the assembler itself.
        text = read(asm.DEFAULT_TABLE)
        self.assertIn("X(TC_TRUE, 19, 1)", text)
        moved = re.sub(r"X\(TC_TRUE, 19, 1\)", "X(TC_TRUE, 22, 1)", text)
        with tempfile.TemporaryDirectory() as d:
            t = os.path.join(d, "isa.h")
            write(t, moved)
            self.assertEqual(assemble("JUMP 0x10", t)[0].words, [0x80400000, 0x10])
            write(t, text.replace("#define SCRIPTS_PHASES", "#define SCRIPTS_NOPHASES"))
            with self.assertRaises(asm.AsmError):
                assemble("NOP", t)


if __name__ == "__main__":
    unittest.main()
