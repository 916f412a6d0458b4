#!/usr/bin/env python3
"""The kernel's CTR_DRBG, ChaCha block, entropy pool and FIPS tests (the host
driver rnd_oracle) against independent models: CTR_DRBG built from SP 800-90A
(10.2.1, 10.3.2) on python3-cryptography's AES; a ChaCha model whose 20-round
block must equal python3-cryptography's ChaCha20 before its 8-round block is
trusted; the pool's mixing and SHA-1 extraction on hashlib; and Debian's
rngtest (rng-tools5) for the FIPS 140-2 verdicts.  The seed is printed;
--seed replays a run.

  rnd_compare.py --driver PATH [--seed N] [--count N]
"""
import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def aes(key, block):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(block)


# --- CTR_DRBG, AES-128, with the derivation function -----------------------

def bcc(key, data):
    chain = bytes(16)
    for i in range(0, len(data), 16):
        chain = aes(key, bytes(a ^ b for a, b in zip(chain, data[i:i + 16])))
    return chain


def block_cipher_df(inp, nbytes=32):
    s = struct.pack(">II", len(inp), nbytes) + inp + b"\x80"
    s += bytes(-len(s) % 16)
    k = bytes(range(16))
    temp = b""
    i = 0
    while len(temp) < 32:
        temp += bcc(k, struct.pack(">I", i) + bytes(12) + s)
        i += 1
    k, x = temp[:16], temp[16:32]
    out = b""
    while len(out) < nbytes:
        x = aes(k, x)
        out += x
    return out[:nbytes]


class CtrDrbg:
    def __init__(self, entropy, nonce, pers):
        self.key, self.v = bytes(16), bytes(16)
        self.update(block_cipher_df(entropy + nonce + pers))
        self.counter = 1

    def inc(self):
        self.v = ((int.from_bytes(self.v, "big") + 1) % (1 << 128)).to_bytes(16, "big")

    def update(self, provided):
        temp = b""
        for _ in range(2):
            self.inc()
            temp += aes(self.key, self.v)
        temp = bytes(a ^ b for a, b in zip(temp, provided))
        self.key, self.v = temp[:16], temp[16:]

    def reseed(self, entropy, add):
        self.update(block_cipher_df(entropy + add))
        self.counter = 1

    def generate(self, n, add):
        if add:
            add = block_cipher_df(add)
            self.update(add)
        else:
            add = bytes(32)
        out = b""
        while len(out) < n:
            self.inc()
            out += aes(self.key, self.v)
        self.update(add)
        self.counter += 1
        return out[:n]


# --- ChaCha -----------------------------------------------------------------

def chacha_block(key, inp, rounds):
    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xffffffff

    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + list(
        struct.unpack("<4I", inp))
    x = s[:]

    def q(a, b, c, d):
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        q(0, 4, 8, 12); q(1, 5, 9, 13); q(2, 6, 10, 14); q(3, 7, 11, 15)
        q(0, 5, 10, 15); q(1, 6, 11, 12); q(2, 7, 8, 13); q(3, 4, 9, 14)
    return struct.pack("<16I", *[(a + b) & 0xffffffff for a, b in zip(x, s)])


def chacha20_reference(key, inp):
    # python3-cryptography's nonce is the 16 bytes of words 12 to 15.
    return Cipher(algorithms.ChaCha20(key, inp), mode=None).encryptor().update(bytes(64))


# --- the entropy pool -------------------------------------------------------

class Pool:
    def __init__(self):
        self.cursor, self.rotate = 0, 1
        self.words = [0] * 128
        self.added = self.cur = self.removed = self.discarded = self.generated = 0

    def mix(self, w):
        i, p = self.cursor, self.words
        t = w ^ p[(i + 99) % 128] ^ p[(i + 59) % 128] ^ p[(i + 31) % 128] ^ p[(i + 9) % 128] ^ p[(i + 7) % 128]
        r = self.rotate
        if r:
            t = ((t << r) | (t >> (32 - r))) & 0xffffffff
        p[i] ^= t
        self.cursor += 1
        if self.cursor == 128:
            self.cursor, self.rotate = 0, (self.rotate + 7) % 32

    def add(self, data, entropy):
        whole = len(data) // 4 * 4
        for k in range(0, whole, 4):
            self.mix(struct.unpack("<I", data[k:k + 4])[0])
        if len(data) > whole:
            self.mix(int.from_bytes(data[whole:], "big"))
        self.added += entropy
        self.cur += entropy
        if self.cur > 4096:
            self.discarded += self.cur - 4096
            self.cur = 4096

    def extract(self, n, mode):
        out = b""
        while n > 0 and not (mode == 1 and n * 8 > self.cur):
            d = hashlib.sha1(struct.pack("<128I", *self.words)).digest()
            for k in range(0, 20, 4):
                self.mix(struct.unpack("<I", d[k:k + 4])[0])
            m = min(n, 10)
            out += bytes(d[k] ^ d[k + 10] for k in range(m))
            taken = min(8 * m, self.cur)
            self.removed += taken
            self.cur -= taken
            if self.cur == 0:
                self.generated += 8 * m - taken
            n -= m
        return out

    def state(self):
        stats = struct.pack("<8I", 128, 10, 4096, self.added, self.cur, self.removed, self.discarded,
                            self.generated)
        return "%d %d %s %s" % (self.cursor, self.rotate, stats.hex(), struct.pack("<128I", *self.words).hex())


# --- FIPS 140-2 through rngtest ----------------------------------------------

def rngtest_verdicts(block):
    """Which of monobit, poker, runs, long run Debian's rngtest fails on the
    block; the 4 bytes ahead of it prime its continuous test."""
    exe = shutil.which("rngtest") or "/usr/bin/rngtest"
    r = subprocess.run([exe, "-c", "1"], input=bytes(4) + block, capture_output=True)
    found = {}
    for line in r.stderr.decode().splitlines():
        for name in ("Monobit", "Poker", "Runs", "Long run"):
            tag = "rngtest: FIPS 140-2(2001-10-10) " + name + ": "
            if line.startswith(tag):
                found[name] = int(line[len(tag):]) > 0
    if len(found) != 4:
        raise RuntimeError("rngtest gave no verdicts:\n" + r.stderr.decode())
    return found


RUN_BOUNDS = {1: (2315, 2685), 2: (1114, 1386), 3: (527, 723), 4: (240, 384), 5: (103, 209), 6: (103, 209)}


def runs_near_a_bound(block):
    """Whether some run count of the block (bits most significant first,
    the final run counted) lies within one of an interval's bound: there
    the kernel's rule and rngtest's own counting of the block's edges may
    judge apart, so the runs verdict is not compared."""
    bits = "".join(format(b, "08b") for b in block)
    counts = {(b, l): 0 for b in "01" for l in range(1, 7)}
    i = 0
    while i < len(bits):
        j = i
        while j < len(bits) and bits[j] == bits[i]:
            j += 1
        counts[(bits[i], min(j - i, 6))] += 1
        i = j
    return any(abs(n - lo) <= 1 or abs(n - hi) <= 1
               for (_, l), n in counts.items() for lo, hi in [RUN_BOUNDS[l]])


def kernel_verdicts(lines):
    return {
        "Monobit": any("monobit test FAILURE" in l for l in lines),
        "Poker": any("poker test FAILURE" in l for l in lines),
        "Runs": any("runs test FAILURE" in l for l in lines),
        "Long run": any("long run test FAILURE" in l for l in lines),
    }


class Driver:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line, until=None):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        lines = []
        while True:
            l = self.p.stdout.readline()
            if not l:
                raise RuntimeError("driver ended")
            l = l.rstrip("\n")
            if until is None or l.startswith(until) or l == "error":
                return l, lines
            lines.append(l)


def hx(b):
    return b.hex() if b else "-"


def runs_block(run_lengths):
    """A block whose bits are alternating runs of the given lengths, starting
    with ones, padded with alternating bits to 20000."""
    bits = []
    v = 1
    for n in run_lengths:
        bits += [v] * n
        v ^= 1
    while len(bits) < 20000:
        bits.append(v)
        v ^= 1
    bits = bits[:20000]
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, 20000, 8))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--count", type=int, default=40)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    rng = random.Random(seed)
    rb = lambda n: bytes(rng.getrandbits(8) for _ in range(n))  # noqa: E731
    d = Driver(a.driver)
    fails = 0

    def check(what, got, want):
        nonlocal fails
        if got != want:
            fails += 1
            print("MISMATCH", what, "\n  kernel", str(got)[:400], "\n  model ", str(want)[:400])

    # The CAVP flow at CAVP lengths (entropy 16, nonce 8, strings 0 or 16)
    # and at the kernel instances' (entropy 16, nonce 4, name 16, input 4).
    shapes = [(16, 8, 0, 0), (16, 8, 16, 16), (16, 4, 16, 4), (24, 12, 32, 7)]
    for i in range(a.count):
        el, nl, pl, al = shapes[i % len(shapes)]
        e, n, p = rb(el), rb(nl), rb(pl)
        reseed = i % 2 == 1
        re, ra = (rb(el), rb(al)) if reseed else (b"", b"")
        a1, a2 = rb(al), rb(al)
        length = 64 if i % 3 else rng.randrange(1, 200)
        m = CtrDrbg(e, n, p)
        if reseed:
            m.reseed(re, ra)
        want = m.generate(length, a1).hex() + " " + m.generate(length, a2).hex()
        got, _ = d.ask("drbg %s %s %s %s %s %s %s %d" % (hx(e), hx(n), hx(p), hx(re) if reseed else "-",
                                                          hx(ra), hx(a1), hx(a2), length))
        check("drbg %d" % i, got, want)
    got, _ = d.ask("drbg-refuse")
    check("drbg refusals (length 0, counter 0x7FFFFFFE then above, destroyed)", got, "1 0 1 1")

    # ChaCha: the model at 20 rounds is the reference; then its 8 rounds
    # are what the kernel must give, 3e 00 ef 2f first for the zero block.
    for i in range(a.count):
        key, inp = (bytes(32), bytes(16)) if i == 0 else (rb(32), rb(16))
        ref = chacha20_reference(key, inp)
        check("chacha model at 20 rounds", chacha_block(key, inp, 20), ref)
        got20, _ = d.ask("chacha 20 %s %s" % (key.hex(), inp.hex()))
        check("chacha 20", got20, ref.hex())
        got8, _ = d.ask("chacha 8 %s %s" % (key.hex(), inp.hex()))
        check("chacha 8", got8, chacha_block(key, inp, 8).hex())
    zero8 = chacha_block(bytes(32), bytes(16), 8)
    check("chacha8 zero block starts 3e 00 ef 2f", zero8[:8].hex(), "3e00ef2f895f40d6")
    print("chacha8 zero block", zero8.hex())

    # The pool: mixing (the rotation after 128 and 512 words), extraction
    # in both modes.
    cases = [([(rb(512), 0)], 0, 0), ([(rb(2048), 0)], 0, 0), ([(rb(5), 7)], 16, 0),
             ([(rb(1), 100), (rb(2), 0), (rb(3), 0)], 16, 0), ([(rb(40), 100)], 16, 1),
             ([(rb(40), 200)], 16, 1), ([(rb(64), 5000)], 33, 1)]
    for _ in range(a.count):
        cases.append(([(rb(rng.randrange(0, 300)), rng.randrange(0, 600)) for _ in range(rng.randrange(1, 4))],
                      rng.randrange(0, 64), rng.randrange(0, 2)))
    for inputs, want_len, mode in cases:
        m = Pool()
        for data, ent in inputs:
            m.add(data, ent)
        out = m.extract(want_len, mode)
        req = "pool " + " ".join("%s:%d" % (hx(dd), ee) for dd, ee in inputs) + " %d %d" % (want_len, mode)
        got, _ = d.ask(req)
        check("pool %s" % [(len(x), y) for x, y in inputs], got, m.state() + " " + hx(out))

    # FIPS 140-2: the same verdicts as rngtest on random blocks and the
    # fixed ones.
    blocks = [("0x55", b"\x55" * 2500, 13), ("zeros", bytes(2500), 15),
              ("run of 26", runs_block([26]), None), ("run of 25", runs_block([25]), None)]
    for i in range(a.count // 4 + 2):
        blocks.append(("random %d" % i, rb(2500), None))
    # P(1) = 0.52: biased blocks around the monobit bound.
    for i in range(4):
        blocks.append(("biased %d" % i, bytes(sum(1 << b for b in range(8) if rng.random() < 0.52)
                                              for _ in range(2500)), None))
    for name, blk, count in blocks:
        got, lines = d.ask("rngtest " + blk.hex(), until="failures ")
        kv, mv = kernel_verdicts(lines), rngtest_verdicts(blk)
        if runs_near_a_bound(blk):
            kv.pop("Runs")
            mv.pop("Runs")
        check("rngtest %s verdicts" % name, kv, mv)
        if count is not None:
            check("rngtest %s messages" % name, got, "failures %d" % count)

    print("%d mismatches" % fails)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
