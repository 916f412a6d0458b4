#!/usr/bin/env python3
"""Runs sorvik-emu end to end: command-line errors, and the ARM board test
programs booted through the real loader.  Table-driven; prints one line per
case and a closing "N passed, N failed"."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77


def run(emu, args, stdin=subprocess.DEVNULL, timeout=120):
    t0 = time.monotonic()
    if isinstance(stdin, bytes):
        p = subprocess.run([emu] + args, input=stdin, capture_output=True, timeout=timeout)
    else:
        p = subprocess.run([emu] + args, stdin=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"), time.monotonic() - t0


def elf_header(ei_class=1, ei_data=1, machine=40, etype=2):
    """A bare ELF header with no program headers."""
    end = "<" if ei_data == 1 else ">"
    ident = b"\x7fELF" + bytes([ei_class, ei_data, 1]) + bytes(9)
    return ident + struct.pack(end + "HHIIIIIHHHHHH", etype, machine, 1, 0xf0000000, 52, 0, 0, 52, 32, 0, 0, 0, 0)


def cli_cases(tmp):
    """(name, args, stderr pattern): each must fail with status 2 and one line."""
    text = os.path.join(tmp, "notes.txt")
    with open(text, "w") as f:
        f.write("this is not a kernel\n")
    be = os.path.join(tmp, "be.elf")
    with open(be, "wb") as f:
        f.write(elf_header(ei_data=2))
    x86 = os.path.join(tmp, "x86.elf")
    with open(x86, "wb") as f:
        f.write(elf_header(machine=3))
    short = os.path.join(tmp, "short.elf")
    with open(short, "wb") as f:
        f.write(elf_header()[:30])
    nophdr = os.path.join(tmp, "nophdr.elf")
    with open(nophdr, "wb") as f:
        f.write(elf_header())
    missing = os.path.join(tmp, "no-such-kernel")
    return [
        ("unknown-option", ["--frobnicate", text], r"unknown option '--frobnicate'"),
        ("no-kernel", [], r"no kernel"),
        ("missing-file", [missing], re.escape(missing) + r": No such file"),
        ("not-elf", [text], r"notes.txt: not a 32-bit little-endian ARM executable"),
        ("big-endian", [be], r"not a 32-bit little-endian ARM executable"),
        ("wrong-machine", [x86], r"not a 32-bit little-endian ARM executable"),
        ("truncated", [short], r"truncated"),
        ("no-segments", [nophdr], r"no program headers"),
        ("directory", [tmp], r": not a regular file"),
        ("ram-too-small", ["--ram", "15", text], r"bad RAM size '15'"),
        ("ram-too-big", ["--ram", "257", text], r"bad RAM size '257'"),
        ("ram-not-mib", ["--ram", "64.5", text], r"bad RAM size"),
        ("ram-missing-value", ["--ram"], r"needs a value"),
        ("bad-budget", ["--budget", "-3", text], r"bad instruction budget"),
        ("bad-console", ["--console", "serial", text], r"bad console"),
        ("bad-gdb", ["--gdb", "localhost", text], r"bad debugger address"),
        ("profile-empty-end", ["--profile", "start:", text], r"bad profile spec 'start:'"),
        ("profile-two-ranges", ["--profile", "a:b:c", text], r"bad profile spec"),
        ("irq-at-no-source", ["--irq-at", "start", text], r"bad --irq-at 'start'"),
        ("irq-at-big-source", ["--irq-at", "start:32", text], r"bad --irq-at 'start:32'"),
        ("reboots-negative", ["--reboots", "-1", text], r"bad reboot count '-1'"),
        ("console-input-escape", ["--console-input", r"a\q", text], r"unknown escape"),
        ("profile-file-alone", ["--profile-file", os.path.join(tmp, "p.txt"), text], r"--profile-file needs --profile"),
        ("disk-bad-option", ["--disk", "d.img,rw", text], r"unknown disk option 'rw'"),
        ("disk-ro-and-cow", ["--disk", "d.img,ro,cow", text], r"ro and cow exclude each other"),
        ("device-no-name", ["--device", ",disk=0", text], r"has no name"),
        ("device-key-twice", ["--device", "ide,disk=0,disk=1", text], r"key 'disk' given twice"),
        ("nic-no-name", ["--nic", ",net=echo", text], r"has no name"),
        ("nic-unknown-model", ["--nic", "frob,net=echo", text], r"unknown NIC model 'frob'"),
        ("nic-unknown-key", ["--nic", "tulip,frobnicate=1", text],
         r"--nic tulip: unknown key 'frobnicate'|unknown NIC model 'tulip' \(this build has no NIC models yet\)"),
        ("nic-bad-backend", ["--nic", "tulip,net=wire", text], r"--nic tulip: unknown network backend 'wire'"),
        ("scsi-unknown-model", ["--scsi", "frob,dev=9", text], r"unknown SCSI adapter model 'frob'"),
        ("scsi-disk-without-bus", ["--disk", text + ",scsi=0,target=1", text], r"scsi=0 names no --scsi \(0 given\)"),
        ("scsi-disk-bad-bus-key", ["--disk", text + ",scsi=0,target=1,disconnect=sometimes", text],
         r"disconnect is never, data or always"),
        ("scsi-ahc-disk-at-its-id", ["--scsi", "ahc,id=3", "--disk", text + ",scsi=0,target=3", text],
         r"target 3 is the adapter's own ID"),
        ("nic-bad-link", ["--nic", "tulip,link=sideways", text], r"--nic tulip: link must be up or down"),
        ("nic-bad-phy", ["--nic", "tulip,phy=ukphy@40", text], r"--nic tulip: phy ukphy@40: the address must be 0-31"),
        ("nic-rx-without-pcap", ["--nic", "tulip,net=echo,rx=in.pcap", text], r"rx= goes with net=pcap"),
        ("vga-snapshot-at-alone", ["--vga-snapshot-at", "start", text], r"--vga-snapshot-at needs --vga-snapshot FILE"),
        ("vga-bad-view", ["--vga-view", "stdio", text], r"bad --vga-view 'stdio'"),
        ("i8042-bad-mouse", ["--i8042", "mouse=trackball", text], r"--i8042: bad mouse='trackball'"),
        ("i8042-aux-no-mouse", ["--i8042", "aux=no,mouse=wheel", text], r"aux=no leaves no port for mouse=wheel"),
        ("input-bad-where", ["--input", "script.txt", text], r"bad --input 'script.txt' \(file:SCRIPT or unix:PATH\)"),
    ]


def check_cli(emu, tmp):
    results = []
    for name, args, pattern in cli_cases(tmp):
        code, out, err, _ = run(emu, args)
        lines = err.splitlines()
        why = None
        if code != 2:
            why = f"status {code}, want 2"
        elif len(lines) != 1:
            why = f"{len(lines)} lines on stderr, want 1: {err!r}"
        elif not lines[0].startswith("sorvik-emu: ") or not re.search(pattern, lines[0]):
            why = f"stderr {lines[0]!r} does not match {pattern!r}"
        elif out:
            why = f"unexpected stdout {out!r}"
        results.append((name, why))
    return results


def program_cases(arm, tmp):
    """(name, args, stdin, status, stdout patterns, extra check)."""
    hello = os.path.join(arm, "board-hello")
    timer = os.path.join(arm, "board-timer")
    mapp = os.path.join(arm, "board-map")
    wedge = os.path.join(arm, "board-wedge")
    echo = os.path.join(arm, "board-echo")
    count = os.path.join(arm, "board-count")
    reboot = os.path.join(arm, "board-reboot")
    irqat = os.path.join(arm, "board-irqat")
    profile = os.path.join(tmp, "profile.txt")
    typed = os.path.join(tmp, "typed.txt")
    with open(typed, "w") as f:
        f.write("from a file\nreset\nnot read\n")
    trace = os.path.join(tmp, "trace.txt")

    def trace_has(*pats):
        def check(out, err):
            with open(trace) as f:
                text = f.read()
            for p in pats:
                if not re.search(p, text, re.M):
                    return f"trace lacks {p!r}"
            return None
        return check

    def profile_is(*want):
        def check(out, err):
            with open(profile) as f:
                got = f.read().splitlines()
            return None if got == list(want) else f"profile file {got!r}, want {list(want)!r}"
        return check

    def irq_profile(path):
        def check(out, err):
            with open(path) as f:
                text = f.read()
            m = re.match(r"profile @irq: calls=3 instructions=\d+ mean=[\d.]+ min=(\d+) max=(\d+)\n$", text)
            if not m or m.group(1) != m.group(2) or int(m.group(1)) < 8:
                return f"profile {text!r}: want 3 IRQs of one fixed cost"
            return None
        return check

    def stderr_has(pat):
        def check(out, err):
            return None if re.search(pat, err, re.M) else f"stderr lacks {pat!r}: {err!r}"
        return check

    snap = os.path.join(tmp, "vga.snap")

    def snapshots(*files):
        # Each file: (suffix, the row 0 it must show).
        def check(out, err):
            for suffix, row0 in files:
                try:
                    with open(snap + suffix) as f:
                        text = f.read()
                except OSError as e:
                    return f"no snapshot {snap + suffix}: {e}"
                want = "|" + row0.ljust(80) + "|\n"
                if not text.startswith("vga snapshot\n") or want not in text or not text.endswith("end\n"):
                    return f"snapshot {snap + suffix} lacks {want!r}: {text[:400]!r}"
            return None
        return check

    return [
        ("vga-snapshot", ["--device", "vga,banner=Firmware ready", "--vga-snapshot", snap,
                          "--vga-snapshot-at", "start", hello], None, 0, [r"^bye$"],
         snapshots(("", "Firmware ready"), (".1", "Firmware ready"))),
        # One snapshot per arrival: an interrupt taken right at the address
        # and the return to it are one arrival.
        ("vga-snapshot-at-irq", ["--device", "vga", "--vga-snapshot", snap + "-irq", "--vga-snapshot-at", "irq_marker",
                                 "--irq-at", "irq_marker:12", irqat], None, 0, [r"^board-irqat: irqs 3 other 0$"],
         lambda out, err: None if os.path.exists(snap + "-irq.3") and not os.path.exists(snap + "-irq.4")
         else "want exactly 3 snapshots at irq_marker"),
        ("vga-bad-key", ["--device", "vga,probe=crtc", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: device 'vga': probe must be mem or atc$")),
        # The crypto accelerators: on the board, their keys checked, a
        # stats line each (a guest that never touches them does no work).
        ("crypto-stats", ["--device", "hifn,model=7811", "--device", "ubsec,model=5823", "--stats", hello], None, 0,
         [r"^bye$"], stderr_has(r"^sorvik-emu: hifn 7811: 0 commands, .* 0 burst-rule writes\n"
                                r"sorvik-emu: ubsec 14e4:5823: 0 packets, 0 key operations, 0 DMA errors")),
        # The USB controller and devices: on the board, their keys and
        # places checked, a stats line each (an idle guest runs no frames).
        ("usb-stats", ["--usb", "ohci,pcap=" + os.path.join(tmp, "usb.pcap"), "--usb-device", "hub,at=1,ports=4",
                       "--usb-device", "test,at=1.2", "--usb-device", "ezusb,at=2", "--stats", hello], None, 0,
         [r"^bye$"], stderr_has(r"^sorvik-emu: ohci0: 0 frames, 0 transactions, 0 capture records$")),
        ("usb-no-hub", ["--usb", "ohci", "--usb-device", "test,at=1.2", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: --usb-device test: no hub at 1 \(add it first\)$")),
        ("usb-bad-key", ["--usb", "ohci,colour=red", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: --usb ohci: unknown key 'colour'$")),
        ("usb-no-controller", ["--usb-device", "hub,at=1", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: --usb-device hub: no --usb controller to plug into$")),
        ("hifn-bad-key", ["--device", "hifn,ram-test=maybe", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: device 'hifn': ram-test must be ok, stuck or bad$")),
        ("ubsec-bad-model", ["--device", "ubsec,model=5830", hello], None, 2, [],
         stderr_has(r"^sorvik-emu: device 'ubsec': model must be 5501, ")),
        ("vga-snapshot-no-vga", ["--vga-snapshot", snap, hello], None, 2, [],
         stderr_has(r"^sorvik-emu: --vga-snapshot needs --device vga$")),
        ("vga-snapshot-unwritable", ["--device", "vga", "--vga-snapshot", os.path.join(tmp, "no", "dir"), hello],
         None, 2, [r"^bye$"], stderr_has(r"^sorvik-emu: vga snapshot: .*No such file or directory$")),
        ("profile", ["--profile", "count_100", "--profile", "count_twice", "--profile-file", profile, count],
         None, 0, [r"^board-count: done$"],
         profile_is("profile count_100: calls=7 instructions=1414 mean=202.0 min=202 max=202",
                    "profile count_twice: calls=1 instructions=205 mean=205.0 min=205 max=205")),
        ("profile-unknown", ["--profile", "no_such_function", count], None, 2, [],
         stderr_has(r"^sorvik-emu: unknown symbol 'no_such_function' in --profile$")),
        ("reboots", ["--reboots", "2", reboot], None, 0, [r"^board-reboot: boot 1 image 7 irq-enable 00000000 timer1 00000000$", r"^board-reboot: boot 2 image 7 irq-enable 00000000 timer1 00000000$", r"^board-reboot: boot 3 image 7 irq-enable 00000000 timer1 00000000$", ],
         stderr_has(r"after 2 warm reboots\)?$")),
        ("reboots-none", [reboot], None, 0, [r"^board-reboot: boot 1 image 7 "],
         lambda out, err: None if "boot 2" not in out else "rebooted without --reboots"),
        # The kernel entry is where the run, and each warm reboot, starts.
        ("profile-from-entry", ["--reboots", "1", "--profile", "start:initarm", "--profile-file", profile, reboot],
         None, 0, [r"^board-reboot: boot 2 "],
         profile_is("profile start:initarm: calls=2 instructions=18 mean=9.0 min=9 max=9")),
        ("reboots-budget", ["--reboots", "1000000", "--budget", "2M", reboot], None, 124,
         [r"^board-reboot: boot 20 image 7 "], None),
        # MMU on, by symbol: one IRQ per call, none for a source left disabled.
        ("irq-at", ["--irq-at", "irq_marker:12", "--irq-at", "irq_marker+4:13", irqat], None, 0,
         [r"^board-irqat: irqs 3 other 0$"], None),
        ("irq-at-none", [irqat], None, 0, [r"^board-irqat: irqs 0 other 0$"], None),
        ("irq-profile", ["--irq-at", "irq_marker:12", "--profile", "@irq", "--profile-file", profile, irqat], None, 0,
         [r"^board-irqat: irqs 3 "], irq_profile(profile)),
        ("console-input", ["--console-input", r"typed\x20at boot\nreset\n", echo], None, 0,
         [r"^got: typed at boot$"], None),
        ("echo-pipe", [echo], b"hello there\nreset\n", 0,
         [r"^board-echo: ready$", r"^got: hello there$"], None),
        ("echo-file", [echo], "file:" + typed, 0, [r"^got: from a file$"], None),
        ("echo-eof", ["--timeout", "2", echo], b"no newline", 125, [r"^no newline$"], None),
        ("hello", [hello, "-s", "root=wd0a"], None, 0,
         [r"^board-hello: entered$", r"^magic 43415453$", r"^args board-hello -s root=wd0a console=fcom$",
          r"^mem 00000000-04000000$", r"^fclk 50000000$", r"^cpsr 000000d3$", r"^bye$"], None),
        ("hello-options", ["--ram", "16", "--fclk", "60000000", "--bootfile", "sorvik.old", "--boot-magic",
                           "0x45425341", hello, "console=diag"], None, 0,
         [r"^magic 45425341$", r"^args sorvik.old console=diag$", r"^mem 00000000-01000000$", r"^fclk 60000000$"], None),
        ("hello-256m", ["--ram", "256", hello], None, 0, [r"^mem 00000000-10000000$", r"^bye$"], None),
        ("hello-long-cmdline", [hello, "x" * 300], None, 2, [], None),
        ("timer", ["--timeout", "60", timer], None, 0,
         [r"^board-timer: 10 ticks$", r"^delay 30 s took (2999|300[01]) ticks$"], None),
        ("map", [mapp], None, 0,
         [r"^bridge-id 10651011$", r"^cache-clean 00000000$", r"^rom 00000000$", r"^cfg-absent ffffffff$",
          r"^cfg-isa-bridge 153310b9$", r"^hole abort far fd601234$", r"^past-ram abort far fd700000$",
          r"^ram-top 00000000$", r"^isa-float 000000ff$", r"^done$"], None),
        ("wedge", [wedge], None, 4, [r"^board-wedge: no vectors$"], None),
        ("budget", ["--budget", "1000", timer], None, 124, [], None),
        ("timeout", ["--timeout", "0.5", "--no-fast-forward", timer], None, 125, [], None),
        ("stats", ["--stats", hello], None, 0, [r"^bye$"],
         stderr_has(r"^sorvik-emu: [1-9]\d* instructions, \d+\.\d{6} s virtual time \([1-9]\d* cycles\), "
                    r"\d+\.\d{3} s host time \([\d.]+ M instructions/s\), exit status 0 \(reset\)$")),
        ("stats-budget", ["--stats", "--budget", "1000", timer], None, 124, [],
         stderr_has(r"^sorvik-emu: 1000 instructions, .* exit status 124 \(budget\)$")),
        ("option-after-kernel", [hello, "--budget", "5"], None, 0, [r"^args board-hello --budget 5 console=fcom$"],
         stderr_has(r"^sorvik-emu: warning: '--budget' after the kernel file is a boot argument")),
        ("strict-caches", ["--cache", "strict", hello], None, 0, [r"^bye$"], None),
        # The program never turns its caches on: a runner must see that.
        ("strict-caches-stats", ["--cache", "strict", "--stats", hello], None, 0, [r"^bye$"],
         stderr_has(r"^sorvik-emu: strict caches: D-cache on 0 of 0, write buffer on 0 of 0, "
                    r"I-cache on 0 of 0 instructions since each was first enabled$")),
        ("trace", ["--trace", "exceptions,devices,unmodelled", "--trace-file", trace, timer], None, 0,
         [r"^board-timer: 10 ticks$"], trace_has(r"^exc irq ", r"^dev W 42000308/4 000000c0 ")),
    ]


def check_programs(emu, arm, tmp):
    results = []
    for name, args, stdin, status, pats, extra in program_cases(arm, tmp):
        if stdin is None:
            stdin = subprocess.DEVNULL
        elif isinstance(stdin, str):
            stdin = open(stdin[5:], "rb")
        code, out, err, secs = run(emu, args, stdin)
        why = None
        if code != status:
            why = f"status {code}, want {status}; stderr {err.strip()!r}"
        else:
            for p in pats:
                if not re.search(p, out, re.M):
                    why = f"stdout lacks {p!r}: {out!r}"
                    break
        if why is None and extra:
            why = extra(out, err)
        closing = [l for l in err.splitlines()
                   if not l.startswith(("sorvik-emu: warning:", "sorvik-emu: strict caches: ", "sorvik-emu: hifn ",
                                        "sorvik-emu: ubsec ", "sorvik-emu: ohci"))
                   and not re.match(r"sorvik-emu: \d+ instructions, ", l)]
        if why is None and status in (0, 4, 124, 125) and len(closing) != 1:
            why = f"want one closing line on stderr, got {err!r}"
        results.append((name, why))
    # The same image and options give the same run, instruction for
    # instruction.
    traces = []
    for i in range(2):
        path = os.path.join(tmp, f"det{i}.txt")
        run(emu, ["--trace", "exceptions", "--trace-file", path, os.path.join(arm, "board-timer")])
        with open(path) as f:
            traces.append(f.read())
    same = traces[0] == traces[1] and traces[0].count("exc irq") > 3000
    results.append(("deterministic", None if same else "two runs traced differently"))
    for kind in ("unix", "pty"):
        results.append(("console-" + kind, interactive(emu, arm, tmp, kind)))
        results.append(("console-wait-" + kind, console_wait(emu, arm, tmp, kind)))
    results.append(("idle-at-real-time", idle_at_real_time(emu, arm, tmp)))
    for kind in ("unix", "pty"):
        results.append(("realtime-idle-" + kind, realtime_idle(emu, arm, tmp, kind)))
    return results


def open_client(p, kind, path):
    """Connects to the console named on the emulator's first stderr line:
    (send, recv, close) or an error string."""
    line = p.stderr.readline().decode()
    if kind == "pty":
        m = re.search(r"console on (/dev/\S+)", line)
        if not m:
            return f"no pty name in {line!r}"
        fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
        return (lambda b: os.write(fd, b)), (lambda: os.read(fd, 4096)), (lambda: os.close(fd))
    if "unix socket" not in line:
        return f"no socket in {line!r}"
    import socket
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    c.settimeout(10)
    return c.sendall, (lambda: c.recv(4096)), c.close


def console_wait(emu, arm, tmp, kind):
    """--console-wait: the guest starts only when a client attaches, so
    even a guest that prints and resets at once loses nothing."""
    path = os.path.join(tmp, "wait.sock")
    where = "pty" if kind == "pty" else "unix:" + path
    p = subprocess.Popen([emu, "--console", where, "--console-wait", "--timeout", "30",
                          os.path.join(arm, "board-hello")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1.0)
        if p.poll() is not None:
            return f"ran without a client (status {p.returncode})"
        client = open_client(p, kind, path)
        if isinstance(client, str):
            return client
        send, recv, close = client
        got = b""
        deadline = time.monotonic() + 10
        while b"bye" not in got and time.monotonic() < deadline:
            try:
                b = recv()
            except OSError:
                break
            if not b:
                break
            got += b
        close()
        code = p.wait(timeout=20)
        if b"board-hello: entered" not in got or b"bye" not in got:
            return f"output lost: {got!r}"
        return None if code == 0 else f"status {code}"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def idle_wait(emu, arm, tmp, kind, options):
    """board-echo waiting two seconds for a key on a console client of
    `kind`, then told to reset: (exit status, wall seconds, rusage) or an
    error string."""
    path = os.path.join(tmp, "idle.sock")
    where = "pty" if kind == "pty" else "unix:" + path
    p = subprocess.Popen([emu, *options, "--console", where, "--timeout", "30", os.path.join(arm, "board-echo")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        client = open_client(p, kind, path)
        if isinstance(client, str):
            return client
        send, recv, close = client
        start = time.monotonic()
        time.sleep(2.0)
        send(b"reset\r")
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        close()
        return os.waitstatus_to_exitcode(status), wall, usage
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def idle_at_real_time(emu, arm, tmp):
    """A guest waiting for console input with a client attached costs the
    host little: idle time passes at real time."""
    r = idle_wait(emu, arm, tmp, "unix", [])
    if isinstance(r, str):
        return r
    code, wall, usage = r
    cpu = usage.ru_utime + usage.ru_stime
    if code != 0:
        return f"status {code}"
    return None if cpu < 0.25 * wall else f"{cpu:.2f} s of host CPU in {wall:.2f} s idle"


# A guest under --realtime waiting for a key with nothing on its clock
# wakes the host a few times a second at most; looking at the console
# every millisecond (and sleeping a couple of them at a time) is hundreds.
MAX_REALTIME_WAKES_PER_S = 100


def realtime_idle(emu, arm, tmp, kind):
    """Under --realtime, a guest waiting for console input sleeps until the
    input comes (or a limit is due), not once a millisecond; the key it
    waits for still reaches it."""
    r = idle_wait(emu, arm, tmp, kind, ["--realtime"])
    if isinstance(r, str):
        return r
    code, wall, usage = r
    if code != 0:
        return f"status {code}"
    rate = usage.ru_nvcsw / wall
    return None if rate <= MAX_REALTIME_WAKES_PER_S else (
        f"{usage.ru_nvcsw} sleeps in {wall:.2f} s idle ({rate:.0f}/s, at most {MAX_REALTIME_WAKES_PER_S})")


def interactive(emu, arm, tmp, kind):
    """The console on a Unix socket or a pseudo-terminal, driven by a client
    that connects after the guest has already printed."""
    echo = os.path.join(arm, "board-echo")
    path = os.path.join(tmp, "console.sock")
    where = "pty" if kind == "pty" else "unix:" + path
    p = subprocess.Popen([emu, "--console", where, "--timeout", "30", echo], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = p.stderr.readline().decode()
        time.sleep(0.3)  # the guest prints its banner with nobody listening
        if kind == "pty":
            m = re.search(r"console on (/dev/\S+)", line)
            if not m:
                return f"no pty name in {line!r}"
            fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
            send = lambda b: os.write(fd, b)
            recv = lambda: os.read(fd, 4096)
        else:
            if "unix socket" not in line:
                return f"no socket in {line!r}"
            import socket
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(path)
            c.settimeout(10)
            send = c.sendall
            recv = lambda: c.recv(4096)
        got = b""
        send(b"hi\r")
        deadline = time.monotonic() + 10
        while b"got: hi" not in got and time.monotonic() < deadline:
            got += recv()
        send(b"reset\r")
        code = p.wait(timeout=20)
        if b"board-echo: ready" not in got:
            return f"banner printed before the client came was lost: {got!r}"
        if b"got: hi" not in got:
            return f"no echo: {got!r}"
        if code != 0:
            return f"status {code}"
        if kind != "pty" and os.path.exists(path):
            return "socket left behind"
        return None
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--arm", help="directory of the ARM board test programs")
    ap.add_argument("what", choices=["cli", "programs"])
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if a.what == "cli":
            results = check_cli(a.emu, tmp)
        else:
            if not os.path.exists(os.path.join(a.arm, "board-hello")):
                print(f"skipped: no ARM board programs in {a.arm}")
                return SKIP
            results = check_programs(a.emu, a.arm, tmp)
    failed = 0
    for name, why in results:
        print(f"{'ok' if why is None else 'FAIL'} {name}" + ("" if why is None else f": {why}"))
        failed += why is not None
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
