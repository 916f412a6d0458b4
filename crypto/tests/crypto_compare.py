#!/usr/bin/env python3
"""Random inputs through the kernel's digests and ciphers (the host driver
crypto_oracle) against independent implementations: hashlib, `openssl dgst
-md4` with the legacy provider, python3-cryptography's AES, TripleDES,
Blowfish, CAST5, ARC4 and AESGCM, and RFC 3566's XCBC built on its AES.  Lengths
0 to 1100, every key size.  The seed is printed; --seed replays a run.

  crypto_compare.py --driver PATH [--seed N] [--count N]
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

MAXLEN = 1100


def aes_ecb(key, data):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(data)


def pad(data, block):
    return data + bytes(-len(data) % block)


def xcbc(key, msg):
    k1, k2, k3 = (aes_ecb(key, bytes([i]) * 16) for i in (1, 2, 3))
    blocks = [msg[i:i + 16] for i in range(0, len(msg), 16)] or [b""]
    e = bytes(16)
    for b in blocks[:-1]:
        e = aes_ecb(k1, bytes(x ^ y for x, y in zip(e, b)))
    last = blocks[-1]
    if len(last) == 16:
        last = bytes(x ^ y for x, y in zip(last, k2))
    else:
        last = bytes(x ^ y for x, y in zip(last + b"\x80" + bytes(15 - len(last)), k3))
    return aes_ecb(k1, bytes(x ^ y for x, y in zip(e, last)))


def hx(b):
    return b.hex() if b else "-"


def md4_all(messages):
    """MD4 of each message through one openssl run over temporary files."""
    if not messages:
        return []
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, m in enumerate(messages):
            p = os.path.join(d, "m%d" % i)
            with open(p, "wb") as f:
                f.write(m)
            names.append(p)
        out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r"]
                             + names, check=True, capture_output=True, text=True).stdout
    got = {}
    for line in out.splitlines():
        digest, name = line.split(" ", 1)
        got[name.lstrip("*")] = digest
    return [got[n] for n in names]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--count", type=int, default=60, help="cases per algorithm and key size")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("seed %d" % seed)
    rng = random.Random(seed)
    rb = lambda n: bytes(rng.getrandbits(8) for _ in range(n))  # noqa: E731

    def length():
        # Mostly uniform, with the block edges and the ends made likely.
        if rng.random() < 0.3:
            return rng.choice([0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, MAXLEN])
        return rng.randrange(MAXLEN + 1)

    requests, expected, md4_slots, md4_msgs = [], [], [], []
    digests = {"md5": "md5", "sha1": "sha1", "rmd160": "ripemd160", "sha224": "sha224",
               "sha256": "sha256", "sha384": "sha384", "sha512": "sha512"}
    for name in ["md4"] + list(digests):
        for _ in range(args.count):
            m = rb(length())
            requests.append("digest %s %d %s" % (name, rng.randrange(len(m) + 1), hx(m)))
            if name == "md4":
                md4_slots.append(len(expected))
                md4_msgs.append(m)
                expected.append(None)
            else:
                expected.append(hashlib.new(digests[name], m).hexdigest())
    for klen in (16, 24, 32):
        for _ in range(args.count):
            k, iv, m = rb(klen), rb(16), rb(length())
            requests.append("aes-ecb %s %s" % (hx(k), hx(m)))
            expected.append(hx(Cipher(algorithms.AES(k), modes.ECB()).encryptor().update(pad(m, 16))))
            requests.append("aes-cbc %s %s %s" % (hx(k), hx(iv), hx(m)))
            expected.append(hx(Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor().update(pad(m, 16))))
            requests.append("xcbc %s %s" % (hx(k), hx(m)))
            expected.append(hx(xcbc(k, m)))
            salt, giv, aad = rb(4), rb(8), rb(length())
            requests.append("gmac %s %s %s %s" % (hx(k), hx(salt), hx(giv), hx(aad)))
            expected.append(hx(AESGCM(k).encrypt(salt + giv, b"", aad)))
    for klen in (8, 24):
        for _ in range(args.count):
            k, iv, m = rb(klen), rb(8), rb(length())
            requests.append("des-cbc %s %s %s" % (hx(k), hx(iv), hx(m)))
            key3 = k * 3 if klen == 8 else k
            expected.append(hx(Cipher(algorithms.TripleDES(key3), modes.CBC(iv)).encryptor().update(pad(m, 8))))
    for _ in range(args.count * 2):
        klen = rng.choice([4, 5, 8, 16, 32, 56]) if rng.random() < 0.5 else rng.randrange(4, 57)
        k, iv, m = rb(klen), rb(8), rb(length())
        requests.append("bf-cbc %s %s %s" % (hx(k), hx(iv), hx(m)))
        expected.append(hx(Cipher(algorithms.Blowfish(k), modes.CBC(iv)).encryptor().update(pad(m, 8))))
    for _ in range(args.count * 2):
        # Every CAST-128 key length, 5 to 16 bytes: 12 rounds up to 10.
        k, m = rb(rng.randrange(5, 17)), rb(length())
        requests.append("cast-ecb %s %s" % (hx(k), hx(m)))
        expected.append(hx(Cipher(algorithms.CAST5(k), modes.ECB()).encryptor().update(pad(m, 8))))
    for _ in range(args.count * 2):
        # The key sizes python3-cryptography's ARC4 takes (40 to 256 bits).
        klen = rng.choice([5, 7, 8, 10, 16, 20, 24, 32])
        k, m = rb(klen), rb(length())
        requests.append("rc4 %s %s" % (hx(k), hx(m)))
        expected.append(hx(Cipher(algorithms.ARC4(k), mode=None).encryptor().update(m)))
    for slot, d in zip(md4_slots, md4_all(md4_msgs)):
        expected[slot] = d

    run = subprocess.run([args.driver], input="\n".join(requests) + "\n", capture_output=True, text=True)
    if run.returncode != 0:
        print("driver failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
        return 1
    answers = run.stdout.splitlines()
    if len(answers) != len(requests):
        print("driver answered %d of %d requests" % (len(answers), len(requests)))
        return 1
    bad = 0
    for req, want, got in zip(requests, expected, answers):
        if want != got:
            bad += 1
            if bad <= 5:
                print("MISMATCH %s\n  want %s\n  got  %s" % (req[:200], want[:200], got[:200]))
    print("%d cases, %d mismatches (seed %d)" % (len(requests), bad, seed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
