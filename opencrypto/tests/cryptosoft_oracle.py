#!/usr/bin/env python3
"""Checks the software crypto driver's results, written by
cryptosoft_host_test.cpp, against python3-cryptography and hashlib.

One result a line: NAME KEY IV AAD INPUT OUTPUT (hex, "-" for empty).
NAME is cbc-des, cbc-3des, cbc-bf, cbc-aes, cbc-camellia, ctr-aes (the
key ends in the 4-byte nonce), gcm-aes and gmac-aes (the key ends in the
salt; the output is the ciphertext and the 16-byte tag), hmac-HASH-N
(the first N bytes), HASH (md5, sha1), kHASH (the keyed hash of key,
padding, data and key), xcbc.

  cryptosoft_oracle.py RESULTS   prints "ok N", or each mismatch and fails
"""
import hashlib
import hmac
import os
import struct
import sys
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

# The cipher library's comparison holds the XCBC reference both use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "crypto", "tests"))
from crypto_compare import xcbc  # noqa: E402


def cbc(alg, key, iv, data):
    return Cipher(alg(key), modes.CBC(iv)).encryptor().update(data)


def md_pad(n, little):
    fill = b"\x80" + bytes((55 - n) % 64)
    return fill + struct.pack("<Q" if little else ">Q", 8 * n)


def keyed(name, key, data):
    return hashlib.new(name, key + md_pad(len(key), name == "md5") + data + key).digest()


def expected(name, key, iv, aad, data):
    if name.startswith("cbc-"):
        alg = {"des": algorithms.TripleDES, "3des": algorithms.TripleDES, "bf": algorithms.Blowfish,
               "aes": algorithms.AES, "camellia": algorithms.Camellia}[name[4:]]
        return cbc(alg, key, iv, data)
    if name == "ctr-aes":
        block = key[-4:] + iv + b"\x00\x00\x00\x01"
        return Cipher(algorithms.AES(key[:-4]), modes.CTR(block)).encryptor().update(data)
    if name in ("gcm-aes", "gmac-aes"):
        return AESGCM(key[:-4]).encrypt(key[-4:] + iv, data, aad)
    if name.startswith("hmac-"):
        _, h, n = name.split("-")
        return hmac.new(key, data, h).digest()[:int(n)]
    if name in ("md5", "sha1"):
        return hashlib.new(name, data).digest()
    if name in ("kmd5", "ksha1"):
        return keyed(name[1:], key, data)
    if name == "xcbc":
        return xcbc(key, data)[:12]
    raise ValueError("unknown result kind " + name)


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def main():
    bad = 0
    n = 0
    with open(sys.argv[1]) as f:
        for lineno, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            name, key, iv, aad, data, out = fields[0], *map(unhex, fields[1:])
            n += 1
            want = expected(name, key, iv, aad, data)
            if want != out:
                bad += 1
                if bad <= 20:
                    print(f"line {lineno}: {name} key {key.hex()} iv {iv.hex()} len {len(data)}: "
                          f"driver {out.hex()[:80]} python {want.hex()[:80]}")
    if n == 0:
        print("no results to check")
        return 1
    if bad:
        print(f"{bad} of {n} results differ")
        return 1
    print(f"ok {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
