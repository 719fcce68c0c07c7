#!/usr/bin/env python3
"""Writes media_vectors.inc (the vector lines as one C++ raw string literal): the media blob layout and the media-retry receipt encryption, computed with
python3-cryptography alone, as fixtures for the C++ tests. Run from this folder: python3 media_vectors.py"""
import hashlib, hmac
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(key, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info).derive(key)


def plaintext(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


TYPES = ["WhatsApp Image Keys", "WhatsApp Video Keys", "WhatsApp Audio Keys", "WhatsApp Document Keys",
         "WhatsApp History Keys", "WhatsApp App State Keys", "WhatsApp Sticker Pack Keys",
         "WhatsApp Link Thumbnail Keys"]
CASES = [(0, 0), (5, 1), (16, 2), (17, 3), (1000, 4), (32768, 5), (70001, 6), (65536, 7)]

out = ["# type|media key|plaintext length|iv|cipher key|mac key|ref key|blob length|blob (<=80 bytes) or -|mac|fileSHA256|fileEncSHA256",
       "# plaintext byte i = (i*31+7) mod 256"]
for length, t in CASES:
    mtype = TYPES[t]
    key = bytes((i * 13 + length + t) & 0xFF for i in range(32))
    ex = hkdf(key, mtype.encode(), 112)
    iv, ck, mk, rk = ex[:16], ex[16:48], ex[48:80], ex[80:112]
    p = plaintext(length)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(p) + padder.finalize()
    enc = Cipher(algorithms.AES(ck), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    mac = hmac.new(mk, iv + ct, hashlib.sha256).digest()[:10]
    blob = ct + mac
    out.append("|".join([mtype, key.hex(), str(length), iv.hex(), ck.hex(), mk.hex(), rk.hex(), str(len(blob)),
                         blob.hex() if len(blob) <= 80 else "-", mac.hex(), hashlib.sha256(p).hexdigest(),
                         hashlib.sha256(blob).hexdigest()]))

# Media retry receipt: ServerErrorReceipt{stanzaID (field 1, string)} sealed with AES-256-GCM under
# HKDF(media key, no salt, "WhatsApp Media Retry Notification") to 32 bytes; additional data: the message id.
media_key = bytes(range(32))
msg_id = "3EB0A1B2C3D4E5F6A7B8C9"
payload = bytes([0x0A, len(msg_id)]) + msg_id.encode()
rkey = hkdf(media_key, b"WhatsApp Media Retry Notification", 32)
iv = bytes(range(100, 112))
sealed = AESGCM(rkey).encrypt(iv, payload, msg_id.encode())
out.append("# retry|media key|message id|key|iv|ciphertext with tag")
out.append("|".join(["retry", media_key.hex(), msg_id, rkey.hex(), iv.hex(), sealed.hex()]))
open("media_vectors.inc", "w").write('R"vectors(' + "\n".join(out) + "\n" + ')vectors"\n')
