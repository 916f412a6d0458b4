#!/usr/bin/env python3
"""The kernel's PCI configuration printer against lspci on the same dumps.

For each dump (files in the lspci -x text form, and the emulator's own
functions from emu-pci-dump), runs `lspci -vvv -nn -F DUMP` and the host
build of the printer (pci_conf_peer_tool DUMP), and checks that both decode
the same values: identification, class and revision, command and status
bits, latency and cache line, interrupt pin and line, BAR bases and kinds,
bridge bus numbers and windows, the capability offsets and ids, and the
power-management, MSI, MSI-X and PCI Express fields.

Skips (exit 77) only when lspci is not installed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


class Mismatch(Exception):
    pass


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def split_lspci(text):
    devs = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]) ", line)
        if m:
            cur = m.group(1)
            devs[cur] = [line]
        elif cur is not None and line.strip():
            devs[cur].append(line)
    return devs


def split_kernel(text):
    devs = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"^=== ([0-9a-f]{2}:[0-9a-f]{2}\.[0-7])$", line)
        if m:
            cur = m.group(1)
            devs[cur] = []
        elif cur is not None:
            devs[cur].append(line)
    return devs


# ---- The kernel's text.

class Kernel:
    def __init__(self, lines):
        self.lines = lines

    def find(self, pattern, start=0):
        rx = re.compile(pattern)
        for i in range(start, len(self.lines)):
            m = rx.search(self.lines[i])
            if m:
                return i, m
        raise Mismatch(f"kernel output has no line matching {pattern!r}")

    def value(self, pattern, start=0, base=16):
        return int(self.find(pattern, start)[1].group(1), base)

    def flags(self, start, labels):
        """The on/off flag lines that follow line `start`, by label."""
        out = {}
        for line in self.lines[start + 1:start + 1 + 200]:
            m = re.match(r"^      (.+): (on|off)$", line)
            if m and m.group(1) in labels and m.group(1) not in out:
                out[m.group(1)] = m.group(2) == "on"
        missing = [l for l in labels if l not in out]
        if missing:
            raise Mismatch(f"kernel output lacks flag lines {missing} after {self.lines[start]!r}")
        return out

    def caps(self):
        found = []
        for i, line in enumerate(self.lines):
            m = re.match(r"^  Capability register at 0x([0-9a-f]{2})$", line)
            if m:
                t = re.match(r"^    type: 0x([0-9a-f]{2}) ", self.lines[i + 1])
                found.append((int(m.group(1), 16), int(t.group(1), 16)))
        return found

    def section(self, title, nth=0):
        """The index of the nth line equal to the decoder title."""
        idx = [i for i, l in enumerate(self.lines) if l == title]
        if len(idx) <= nth:
            raise Mismatch(f"kernel output has no section {title!r}")
        return idx[nth]


# ---- lspci's text.

class Lspci:
    def __init__(self, lines):
        self.lines = lines
        self.text = "\n".join(lines)

    def field(self, pattern, flags=0):
        m = re.search(pattern, self.text, flags)
        if not m:
            raise Mismatch(f"lspci output has no match for {pattern!r}")
        return m

    def bits(self, line_pattern, names):
        """+/- flags of one lspci line, by name."""
        line = self.field(line_pattern).group(0)
        out = {}
        for n in names:
            m = re.search(r"(?:^|[\s,(:])" + re.escape(n) + r"([+-])", line)
            if not m:
                raise Mismatch(f"lspci line {line!r} has no flag {n}")
            out[n] = m.group(1) == "+"
        return out

    def cap_block(self, off):
        """The lines of the capability at offset off."""
        start = None
        for i, l in enumerate(self.lines):
            if re.match(rf"^\tCapabilities: \[{off:02x}\] ", l):
                start = i
                break
        if start is None:
            raise Mismatch(f"lspci shows no capability at 0x{off:02x}")
        block = [self.lines[start]]
        for l in self.lines[start + 1:]:
            if l.startswith("\t\t"):
                block.append(l)
            else:
                break
        return Lspci(block)


def expect(what, kernel_value, lspci_value, errors):
    if kernel_value != lspci_value:
        errors.append(f"{what}: kernel {kernel_value!r}, lspci {lspci_value!r}")


def compare_flags(what, kflags, lflags, pairs, errors):
    for klabel, llabel in pairs:
        expect(f"{what} {klabel}", kflags[klabel], lflags[llabel], errors)


LSPCI_CAP_IDS = [
    (r"Power Management version", 0x01), (r"AGP version", 0x02), (r"Vital Product Data", 0x03),
    (r"Slot ID", 0x04), (r"MSI:", 0x05), (r"CompactPCI hot-swap", 0x06), (r"PCI-X", 0x07),
    (r"HyperTransport", 0x08), (r"Vendor Specific", 0x09), (r"Debug port", 0x0a),
    (r"Express", 0x10), (r"MSI-X:", 0x11), (r"SATA", 0x12), (r"PCI Advanced Features", 0x13),
    (r"Subsystem:", 0x0d),
]


def lspci_caps(l):
    found = []
    for line in l.lines:
        m = re.match(r"^\tCapabilities: \[([0-9a-f]{2})\] (.*)$", line)
        if not m:
            continue
        cid = None
        for pat, i in LSPCI_CAP_IDS:
            if m.group(2).startswith(pat):
                cid = i
                break
        found.append((int(m.group(1), 16), cid))
    return found


def check_device(name, klines, llines):
    k, l = Kernel(klines), Lspci(llines)
    errors = []

    head = l.lines[0]
    m = re.search(r"\[([0-9a-f]{4})\]: .*\[([0-9a-f]{4}):([0-9a-f]{4})\]", head)
    if not m:
        raise Mismatch(f"lspci header line {head!r} without numbers")
    lclass, lvendor, ldevice = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)
    rev = re.search(r"\(rev ([0-9a-f]{2})\)", head)
    lrev = int(rev.group(1), 16) if rev else 0
    pif = re.search(r"\(prog-if ([0-9a-f]{2})", head)
    lpif = int(pif.group(1), 16) if pif else 0

    expect("vendor", k.value(r"^    Vendor (?:ID: |Name: .*\()0x([0-9a-f]{4})"), lvendor, errors)
    expect("device", k.value(r"^    Device (?:ID: |Name: .*\()0x([0-9a-f]{4})"), ldevice, errors)
    kclass = k.value(r"^    Class (?:ID: |Name: .*\()0x([0-9a-f]{2})")
    ksub = k.value(r"^    Subclass (?:ID: |Name: .*\()0x([0-9a-f]{2})")
    expect("class", kclass << 8 | ksub, lclass, errors)
    expect("interface", k.value(r"^    Interface: 0x([0-9a-f]{2})$"), lpif, errors)
    expect("revision", k.value(r"^    Revision ID: 0x([0-9a-f]{2})$"), lrev, errors)

    # Command and status.
    i, _ = k.find(r"^    Command register: 0x")
    kc = k.flags(i, ["I/O space accesses", "Memory space accesses", "Bus mastering", "Special cycles",
                     "MWI transactions", "Palette snooping", "Parity error checking", "Address/data stepping",
                     "System error (SERR)", "Fast back-to-back transactions", "Interrupt disable"])
    lc = l.bits(r"\tControl: .*", ["I/O", "Mem", "BusMaster", "SpecCycle", "MemWINV", "VGASnoop", "ParErr",
                                    "Stepping", "SERR", "FastB2B", "DisINTx"])
    compare_flags("command", kc, lc, [
        ("I/O space accesses", "I/O"), ("Memory space accesses", "Mem"), ("Bus mastering", "BusMaster"),
        ("Special cycles", "SpecCycle"), ("MWI transactions", "MemWINV"), ("Palette snooping", "VGASnoop"),
        ("Parity error checking", "ParErr"), ("Address/data stepping", "Stepping"),
        ("System error (SERR)", "SERR"), ("Fast back-to-back transactions", "FastB2B"),
        ("Interrupt disable", "DisINTx")], errors)
    i, _ = k.find(r"^    Status register: 0x")
    ks = k.flags(i, ["Capability List support", "66 MHz capable", "User Definable Features (UDF) support",
                     "Fast back-to-back capable", "Data parity error detected", "Slave signaled Target Abort",
                     "Master received Target Abort", "Master received Master Abort",
                     "Asserted System Error (SERR)", "Parity error detected"])
    ls = l.bits(r"\tStatus: .*", ["Cap", "66MHz", "UDF", "FastB2B", "ParErr", ">TAbort", "<TAbort", "<MAbort",
                                   ">SERR", "<PERR", "INTx"])
    compare_flags("status", ks, ls, [
        ("Capability List support", "Cap"), ("66 MHz capable", "66MHz"),
        ("User Definable Features (UDF) support", "UDF"), ("Fast back-to-back capable", "FastB2B"),
        ("Data parity error detected", "ParErr"), ("Slave signaled Target Abort", ">TAbort"),
        ("Master received Target Abort", "<TAbort"), ("Master received Master Abort", "<MAbort"),
        ("Asserted System Error (SERR)", ">SERR"), ("Parity error detected", "<PERR")], errors)
    expect("interrupt status", k.find(r"^      Interrupt status: (\w+)$")[1].group(1) == "active", ls["INTx"], errors)
    expect("DEVSEL", k.find(r"^      DEVSEL timing: (\w+)")[1].group(1),
           l.field(r"\tStatus: .*DEVSEL=(\w+)").group(1), errors)

    lat = l.field(r"\tLatency: (\d+)")
    expect("latency timer", k.value(r"^    Latency Timer: 0x([0-9a-f]{2})$"), int(lat.group(1)), errors)
    cls = re.search(r"Cache Line Size: (\d+) bytes", l.text)
    kcls = k.value(r"^    Cache Line Size: (\d+)bytes", base=10)
    expect("cache line size", kcls, int(cls.group(1)) if cls else 0, errors)

    kpin = k.value(r"^    Interrupt pin: 0x([0-9a-f]{2}) ")
    kline = k.value(r"^    Interrupt line: 0x([0-9a-f]{2})$")
    intr = re.search(r"\tInterrupt: pin (\S) routed to IRQ (\d+)", l.text)
    if intr:
        expect("interrupt pin", kpin, " ABCD".index(intr.group(1)) if intr.group(1) in "ABCD" else kpin, errors)
        expect("interrupt line", kline, int(intr.group(2)), errors)
    elif kpin != 0:
        errors.append(f"lspci shows no interrupt for pin {kpin}")

    # Base-address registers the kernel prints, against lspci's regions.
    for idx, line in enumerate(k.lines):
        m = re.match(r"^    Base address register at 0x([0-9a-f]{2})$", line)
        if not m:
            continue
        off = int(m.group(1), 16)
        if off > 0x24:
            continue
        region = (off - 0x10) // 4
        detail = k.lines[idx + 1]
        lr = re.search(rf"\tRegion {region}: (Memory at|I/O ports at) ([0-9a-f]+|<\w+>)(?: \(([^)]*)\))?", l.text)
        if "not implemented" in detail:
            if lr and lr.group(2) not in ("<unassigned>", "<ignored>"):
                errors.append(f"BAR 0x{off:02x}: kernel unimplemented, lspci {lr.group(0)!r}")
            continue
        if not lr:
            errors.append(f"BAR 0x{off:02x}: lspci shows no region {region}")
            continue
        kbase = int(re.search(r"base: 0x([0-9a-f]+)", k.lines[idx + 2]).group(1), 16)
        lbase = int(lr.group(2), 16) if not lr.group(2).startswith("<") else 0
        expect(f"BAR 0x{off:02x} base", kbase, lbase, errors)
        if "i/o" in detail:
            expect(f"BAR 0x{off:02x} kind", "i/o", "i/o" if lr.group(1) == "I/O ports at" else "memory", errors)
        else:
            expect(f"BAR 0x{off:02x} kind", "memory", "memory" if lr.group(1) == "Memory at" else "i/o", errors)
            attrs = lr.group(3) or ""
            expect(f"BAR 0x{off:02x} prefetchable", " prefetchable" in detail, attrs.endswith(" prefetchable"),
                   errors)
            expect(f"BAR 0x{off:02x} 64-bit", "64-bit" in detail, "64-bit" in attrs, errors)

    if re.search(r"^  Type 1 \(PCI-PCI bridge\) header:$", "\n".join(k.lines), re.M):
        check_bridge(k, l, errors)

    # Capabilities: the same offsets and ids in the same order.
    kcaps, lcaps = k.caps(), lspci_caps(l)
    expect("capability offsets", [o for o, _ in kcaps], [o for o, _ in lcaps], errors)
    for (ko, kid), (lo, lid) in zip(kcaps, lcaps):
        if lid is not None and ko == lo:
            expect(f"capability 0x{ko:02x} id", kid, lid, errors)
    seen = {}
    for off, cid in kcaps:
        nth = seen.get(cid, 0)
        seen[cid] = nth + 1
        if cid == 0x01:
            check_pm(k, k.section("  PCI Power Management Capabilities Register", nth), l.cap_block(off), errors)
        elif cid == 0x05:
            check_msi(k, k.section("  PCI Message Signaled Interrupt", nth), l.cap_block(off), errors)
        elif cid == 0x11:
            check_msix(k, k.section("  MSI-X Capability Register", nth), l.cap_block(off), errors)
        elif cid == 0x10:
            check_pcie(k, k.section("  PCI Express Capabilities Register", nth), l.cap_block(off), errors)
    return errors


def check_bridge(k, l, errors):
    bus = l.field(r"\tBus: primary=([0-9a-f]+), secondary=([0-9a-f]+), subordinate=([0-9a-f]+), "
                  r"sec-latency=(\d+)")
    expect("primary bus", k.value(r"^    Primary bus number: 0x([0-9a-f]{2})$"), int(bus.group(1), 16), errors)
    expect("secondary bus", k.value(r"^    Secondary bus number: 0x([0-9a-f]{2})$"), int(bus.group(2), 16), errors)
    expect("subordinate bus", k.value(r"^    Subordinate bus number: 0x([0-9a-f]{2})$"), int(bus.group(3), 16),
           errors)
    expect("secondary latency", k.value(r"^    Secondary bus latency timer: 0x([0-9a-f]{2})$"),
           int(bus.group(4)), errors)
    for title, lname in (("    I/O region:", "I/O behind bridge"), ("    Memory region:", "Memory behind bridge"),
                         ("    Prefetchable memory region:", "Prefetchable memory behind bridge")):
        i = k.section(title)
        kr = None
        for line in k.lines[i + 1:i + 12]:
            m = re.match(r"^      range:  (?:0x([0-9a-f]+)-0x([0-9a-f]+)|not set)$", line)
            if m:
                kr = (int(m.group(1), 16), int(m.group(2), 16)) if m.group(1) else None
                break
        lm = re.search(rf"\t{lname}: ([0-9a-f]+)-([0-9a-f]+)", l.text)
        lr = (int(lm.group(1), 16), int(lm.group(2), 16)) if lm else None
        expect(lname, kr, lr, errors)
    i, _ = k.find(r"^    Secondary status register: 0x")
    kf = k.flags(i, ["66 MHz capable", "Fast back-to-back capable", "Data parity error detected",
                     "Signalled target abort", "Received target abort", "Received master abort",
                     "Received system error", "Detected parity error"])
    lf = l.bits(r"\tSecondary status: .*", ["66MHz", "FastB2B", "ParErr", ">TAbort", "<TAbort", "<MAbort",
                                             "<SERR", "<PERR"])
    compare_flags("secondary status", kf, lf, [
        ("66 MHz capable", "66MHz"), ("Fast back-to-back capable", "FastB2B"),
        ("Data parity error detected", "ParErr"), ("Signalled target abort", ">TAbort"),
        ("Received target abort", "<TAbort"), ("Received master abort", "<MAbort"),
        ("Received system error", "<SERR"), ("Detected parity error", "<PERR")], errors)
    expect("secondary DEVSEL", k.find(r"^      DEVSEL timing: (\w+)", i)[1].group(1),
           l.field(r"\tSecondary status: .*DEVSEL=(\w+)").group(1), errors)
    i, _ = k.find(r"^    Bridge control register: 0x")
    kf = k.flags(i, ["Parity error response", "Secondary SERR forwarding", "ISA enable", "VGA enable",
                     "Master abort reporting", "Secondary bus reset", "Fast back-to-back capable"])
    lf = l.bits(r"\tBridgeCtl: .*", ["Parity", "SERR", "NoISA", "VGA", "MAbort", ">Reset", "FastB2B"])
    compare_flags("bridge control", kf, lf, [
        ("Parity error response", "Parity"), ("Secondary SERR forwarding", "SERR"), ("ISA enable", "NoISA"),
        ("VGA enable", "VGA"), ("Master abort reporting", "MAbort"), ("Secondary bus reset", ">Reset"),
        ("Fast back-to-back capable", "FastB2B")], errors)


def check_pm(k, i, l, errors):
    pmc = k.value(r"^    Capabilities register: 0x([0-9a-f]{4})$", i)
    ver = pmc & 7
    expect("PM version", ver, int(l.field(r"Power Management version (\d+)").group(1)), errors)
    kf = k.flags(i, ["PME# clock", "Device specific initialization", "D1 power management state support",
                     "D2 power management state support", "PME# support D0", "PME# support D1", "PME# support D2",
                     "PME# support D3 hot", "PME# support D3 cold", "No soft reset", "PME# status"])
    lf = l.bits(r"Flags: .*", ["PMEClk", "DSI", "D1", "D2", "D0", "D3hot", "D3cold"])
    pme = l.field(r"PME\(D0([+-]),D1([+-]),D2([+-]),D3hot([+-]),D3cold([+-])\)")
    expect("PM PME# clock", kf["PME# clock"], lf["PMEClk"], errors)
    expect("PM device specific init", kf["Device specific initialization"], lf["DSI"], errors)
    expect("PM D1", kf["D1 power management state support"],
           bool(re.search(r"\sD1\+", l.field(r"Flags: .*").group(0))), errors)
    expect("PM D2", kf["D2 power management state support"],
           bool(re.search(r"\sD2\+", l.field(r"Flags: .*").group(0))), errors)
    for n, label in enumerate(["PME# support D0", "PME# support D1", "PME# support D2", "PME# support D3 hot",
                               "PME# support D3 cold"]):
        expect(f"PM {label}", kf[label], pme.group(n + 1) == "+", errors)
    aux = k.find(r"^      3.3V auxiliary current: (.*)$", i)[1].group(1)
    laux = l.field(r"AuxCurrent=(\d+)mA").group(1)
    expect("PM aux current", 0 if aux == "self-powered" else int(aux.split()[0]), int(laux), errors)
    st = l.field(r"Status: D(\d) NoSoftRst([+-]) PME-Enable([+-]) .* PME([+-])$", re.M)
    expect("PM power state", k.value(r"^      Power state: D(\d)$", i, 10), int(st.group(1)), errors)
    expect("PM no soft reset", kf["No soft reset"], st.group(2) == "+", errors)
    expect("PM PME enable", k.find(r"^      PME# assertion: (\w+)abled$", i)[1].group(1) == "en",
           st.group(3) == "+", errors)
    expect("PM PME status", kf["PME# status"], st.group(4) == "+", errors)


def check_msi(k, i, l, errors):
    kf = k.flags(i, ["MSI Enabled", "64 Bit Address Capable", "Per-Vector Masking Capable"])
    head = l.field(r"MSI: Enable([+-]) Count=(\d+)/(\d+) Maskable([+-]) 64bit([+-])")
    expect("MSI enable", kf["MSI Enabled"], head.group(1) == "+", errors)
    expect("MSI enabled vectors", k.value(r"^      Multiple Message Enabled: \w+ \((\d+) vector", i, 10),
           int(head.group(2)), errors)
    expect("MSI capable vectors", k.value(r"^      Multiple Message Capable: \w+ \((\d+) vector", i, 10),
           int(head.group(3)), errors)
    expect("MSI maskable", kf["Per-Vector Masking Capable"], head.group(4) == "+", errors)
    expect("MSI 64-bit", kf["64 Bit Address Capable"], head.group(5) == "+", errors)
    if kf["64 Bit Address Capable"]:
        addr = k.value(r"^    Message Address \(upper\) register: 0x([0-9a-f]{8})$", i) << 32 | k.value(
            r"^    Message Address \(lower\) register: 0x([0-9a-f]{8})$", i)
    else:
        addr = k.value(r"^    Message Address register: 0x([0-9a-f]{8})$", i)
    la = l.field(r"Address: ([0-9a-f]+)\s+Data: ([0-9a-f]+)")
    expect("MSI address", addr, int(la.group(1), 16), errors)
    expect("MSI data", k.value(r"^    Message Data register: 0x([0-9a-f]{8})$", i) & 0xffff, int(la.group(2), 16),
           errors)
    if kf["Per-Vector Masking Capable"]:
        lm = l.field(r"Masking: ([0-9a-f]+)\s+Pending: ([0-9a-f]+)")
        expect("MSI mask", k.value(r"^    Vector Mask register: 0x([0-9a-f]{8})$", i), int(lm.group(1), 16), errors)
        expect("MSI pending", k.value(r"^    Vector Pending register: 0x([0-9a-f]{8})$", i), int(lm.group(2), 16),
               errors)


def check_msix(k, i, l, errors):
    kf = k.flags(i, ["Function Mask", "MSI-X Enable"])
    head = l.field(r"MSI-X: Enable([+-]) Count=(\d+) Masked([+-])")
    expect("MSI-X enable", kf["MSI-X Enable"], head.group(1) == "+", errors)
    expect("MSI-X table size", k.value(r"^      Table Size: (\d+)$", i, 10), int(head.group(2)), errors)
    expect("MSI-X masked", kf["Function Mask"], head.group(3) == "+", errors)
    t = l.field(r"Vector table: BAR=(\d+) offset=([0-9a-f]+)")
    p = l.field(r"PBA: BAR=(\d+) offset=([0-9a-f]+)")
    expect("MSI-X table offset", k.value(r"^      Table offset: ([0-9a-f]{8})$", i), int(t.group(2), 16), errors)
    expect("MSI-X table BIR", k.value(r"^      BIR: 0x([0-9a-f]+)$", i), int(t.group(1)), errors)
    j, _ = k.find(r"^    Pending bit array register:", i)
    expect("MSI-X PBA offset", k.value(r"^      Pending bit array offset: ([0-9a-f]{8})$", j), int(p.group(2), 16),
           errors)
    expect("MSI-X PBA BIR", k.value(r"^      BIR: 0x([0-9a-f]+)$", j), int(p.group(1)), errors)


PCIE_TYPES = {
    "PCI Express Endpoint device": "Endpoint", "Legacy PCI Express Endpoint device": "Legacy Endpoint",
    "Root Port of PCI Express Root Complex": "Root Port", "Upstream Port of PCI Express Switch": "Upstream Port",
    "Downstream Port of PCI Express Switch": "Downstream Port", "PCI Express to PCI/PCI-X Bridge": "PCI-Express to PCI",
    "PCI/PCI-X to PCI Express Bridge": "PCI/PCI-X to PCI-Express", "Root Complex Integrated Endpoint":
    "Root Complex Integrated Endpoint", "Root Complex Event Collector": "Root Complex Event Collector",
}


def speed_value(text):
    m = re.match(r"([\d.]+)GT/s", text)
    return float(m.group(1)) if m else None


def check_pcie(k, i, l, errors):
    head = l.field(r"Express \(v(\d+)\) (.*?), MSI ([0-9a-f]+)")
    expect("PCIe version", k.value(r"^      Capability version: (\d+)$", i, 10), int(head.group(1)), errors)
    ktype = k.find(r"^      Device type: (.*)$", i)[1].group(1)
    expect("PCIe device type", PCIE_TYPES.get(ktype, ktype), head.group(2), errors)
    expect("PCIe interrupt message number", k.value(r"^      Interrupt Message Number: ([0-9a-f]+)$", i),
           int(head.group(3), 16), errors)
    expect("PCIe max payload supported", k.value(r"^      Max Payload Size Supported: (\d+) bytes", i, 10),
           int(l.field(r"DevCap:\s+MaxPayload (\d+) bytes").group(1)), errors)
    ctl = l.field(r"MaxPayload (\d+) bytes, MaxReadReq (\d+) bytes")
    expect("PCIe max payload", k.value(r"^      Max Payload Size: (\d+) byte$", i, 10), int(ctl.group(1)), errors)
    expect("PCIe max read request", k.value(r"^      Max Read Request Size: (\d+) byte$", i, 10), int(ctl.group(2)),
           errors)
    kd = k.flags(i, ["Enable Relaxed Ordering", "Enable No Snoop", "Aux Power Detected", "Transaction Pending",
                     "Role-Based Error Report", "Function-Level Reset Capability"])
    lctl = l.bits(r"RlxdOrd.*", ["RlxdOrd", "NoSnoop"])
    expect("PCIe relaxed ordering", kd["Enable Relaxed Ordering"], lctl["RlxdOrd"], errors)
    expect("PCIe no snoop", kd["Enable No Snoop"], lctl["NoSnoop"], errors)
    lsta = l.bits(r"DevSta:.*", ["AuxPwr", "TransPend"])
    expect("PCIe aux power detected", kd["Aux Power Detected"], lsta["AuxPwr"], errors)
    expect("PCIe transaction pending", kd["Transaction Pending"], lsta["TransPend"], errors)
    lcap = l.bits(r"ExtTag.*RBE.*", ["RBE", "FLReset"])
    expect("PCIe role-based errors", kd["Role-Based Error Report"], lcap["RBE"], errors)
    expect("PCIe FLR capable", kd["Function-Level Reset Capability"], lcap["FLReset"], errors)
    if "LnkCap:" not in l.text:
        return
    lc = l.field(r"LnkCap:\s+Port #(\d+), Speed ([\d.]+)GT/s, Width x(\d+)")
    expect("PCIe port", k.value(r"^      Port Number: (\d+)$", i, 10), int(lc.group(1)), errors)
    expect("PCIe max speed", speed_value(k.find(r"^      Maximum Link Speed: (.*)$", i)[1].group(1)),
           float(lc.group(2)), errors)
    expect("PCIe max width", k.value(r"^      Maximum Link Width: x(\d+) lanes$", i, 10), int(lc.group(3)), errors)
    ls = l.field(r"LnkSta:\s+Speed ([\d.]+)GT/s[^,]*, Width x(\d+)")
    expect("PCIe link speed", speed_value(k.find(r"^      Negotiated Link Speed: (.*)$", i)[1].group(1)),
           float(ls.group(1)), errors)
    expect("PCIe link width", k.value(r"^      Negotiated Link Width: x(\d+) lanes$", i, 10), int(ls.group(2)), errors)
    kl = k.flags(i, ["Common Clock Configuration", "Slot Clock Configuration", "Link Training"])
    expect("PCIe common clock", kl["Common Clock Configuration"], l.bits(r"LnkCtl:.*", ["CommClk"])["CommClk"],
           errors)
    lst = l.bits(r"TrErr.*", ["SlotClk", "Train"])
    expect("PCIe slot clock", kl["Slot Clock Configuration"], lst["SlotClk"], errors)
    expect("PCIe link training", kl["Link Training"], lst["Train"], errors)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--emu-dump", required=True)
    ap.add_argument("--lspci", default="lspci")
    ap.add_argument("dumps", nargs="+")
    args = ap.parse_args()

    lspci = shutil.which(args.lspci)
    if lspci is None:
        print("SKIP: lspci (Debian package pciutils) is not installed; tools/setup.sh installs it")
        return SKIP

    with tempfile.TemporaryDirectory() as tmp:
        emu = os.path.join(tmp, "emulator.dump")
        run([args.emu_dump, "-o", emu])
        failures = 0
        checked = 0
        for dump in list(args.dumps) + [emu]:
            ldevs = split_lspci(run([lspci, "-vvv", "-nn", "-F", dump]))
            kdevs = split_kernel(run([args.tool, dump]))
            if set(ldevs) != set(kdevs) or not kdevs:
                print(f"FAIL {dump}: functions differ: kernel {sorted(kdevs)}, lspci {sorted(ldevs)}")
                failures += 1
                continue
            for name in sorted(kdevs):
                try:
                    errors = check_device(name, kdevs[name], ldevs[name])
                except Mismatch as e:
                    errors = [str(e)]
                checked += 1
                label = f"{os.path.basename(dump)} {name}"
                if errors:
                    failures += 1
                    print(f"FAIL {label}")
                    for e in errors:
                        print(f"  {e}")
                else:
                    print(f"ok {label}")
        print(f"{checked} functions compared, {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
