#!/usr/bin/env python3
"""Fixed-input vectors for the pairing tests, computed with Python's hashlib/hmac and python3-cryptography."""
import base64
import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LINKING = "123456789ABCDEFGHJKLMNPQRSTVWXYZ"


def linking_base32(b):
    std = base64.b32encode(b).decode()
    return std.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", LINKING))


def seq(start, n):
    return bytes(range(start, start + n))


# Linking codes of fixed bytes.
for b in [bytes(5), bytes([0xff] * 5), bytes.fromhex("0123456789")]:
    print("code", b.hex(), linking_base32(b))

# The wrapped key: salt 00..1f, IV 20..2f, key 40..5f under the code "2ABC-DEFG" typed as 2ABCDEFG.
code = b"2ABCDEFG"
salt, iv, pub = seq(0, 32), seq(0x20, 16), seq(0x40, 32)
key = hashlib.pbkdf2_hmac("sha256", code, salt, 131072, 32)
enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor().update(pub)
print("pbkdf2", key.hex())
print("wrapped", (salt + iv + enc).hex())

# The identity HMAC under ADV secret 00..1f over details "details", plain and hosted.
adv = seq(0, 32)
print("hmac", hmac.new(adv, b"details", hashlib.sha256).hexdigest())
print("hmac-hosted", hmac.new(adv, b"\x06\x05details", hashlib.sha256).hexdigest())
