#!/usr/bin/env python3
"""Computes the fixed values of codec_vectors_test.cpp with python3-cryptography and hashlib alone: the key
expansion, the index, value, snapshot and patch MACs, the summable collection hash, and one whole encrypted patch
(protocol-buffer bytes written out by hand) that the test decodes.

Run it and copy the printed lines into the test."""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info).derive(ikm)


def expand(key_data):
    out = hkdf(key_data, b"WhatsApp Mutation Keys", 160)
    return [out[i:i + 32] for i in range(0, 160, 32)]


def lthash_add(base, items, subtract=False):
    lanes = list(struct.unpack("<64H", base))
    for item in items:
        e = struct.unpack("<64H", hkdf(item, b"WhatsApp Patch Integrity", 128))
        lanes = [((a - b) if subtract else (a + b)) % 65536 for a, b in zip(lanes, e)]
    return struct.pack("<64H", *lanes)


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint((num << 3) | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def content_mac(op, data, key_id, key):
    m = hmac.new(key, digestmod=hashlib.sha512)
    m.update(bytes([op + 1]) + key_id + data + struct.pack(">Q", len(key_id) + 1))
    return m.digest()[:32]


def show(name, b):
    print(f'{name} = "{b.hex()}"')


key_data = bytes(range(32))
keys = expand(key_data)
for name, k in zip(["key_index", "key_value_encryption", "key_value_mac", "key_snapshot_mac", "key_patch_mac"], keys):
    show(name, k)

index_json = b'["mute","15551234567@s.whatsapp.net"]'
show("index_mac", hmac.new(keys[0], index_json, hashlib.sha256).digest())

key_id = bytes.fromhex("000000006a7b")
data = bytes(range(16)) + bytes(range(100, 148))
show("value_mac_set", content_mac(0, data, key_id, keys[2]))
show("value_mac_remove", content_mac(1, data, key_id, keys[2]))

hash128 = bytes(i % 256 for i in range(128))
show("snapshot_mac", hmac.new(keys[3], hash128 + struct.pack(">Q", 7) + b"regular_high", hashlib.sha256).digest())

vm1 = bytes([1]) * 32
vm2 = bytes([2]) * 32
snap = bytes([9]) * 32
show("patch_mac", hmac.new(keys[4], snap + vm1 + vm2 + struct.pack(">Q", 8) + b"regular_high", hashlib.sha256).digest())

show("lthash_one", lthash_add(bytes(128), [vm1]))
show("lthash_two", lthash_add(bytes(128), [vm1, vm2]))

# One patch of version 1 on the empty state: a SET of "mute" for the chat above.
action = field(1, 0, 1700000000000) + field(4, 2, field(1, 0, 1) + field(2, 0, 1700003600000))
sync_action_data = field(1, 2, index_json) + field(2, 2, action) + field(3, 2, b"") + field(4, 0, 2)
iv = bytes(range(200, 216))
padder = padding.PKCS7(128).padder()
padded = padder.update(sync_action_data) + padder.finalize()
enc = Cipher(algorithms.AES(keys[1]), modes.CBC(iv)).encryptor()
ct = enc.update(padded) + enc.finalize()
vmac = content_mac(0, iv + ct, key_id, keys[2])
imac = hmac.new(keys[0], index_json, hashlib.sha256).digest()
state = lthash_add(bytes(128), [vmac])
smac = hmac.new(keys[3], state + struct.pack(">Q", 1) + b"regular_high", hashlib.sha256).digest()
pmac = hmac.new(keys[4], smac + vmac + struct.pack(">Q", 1) + b"regular_high", hashlib.sha256).digest()
record = field(1, 2, field(1, 2, imac)) + field(2, 2, field(1, 2, iv + ct + vmac)) + field(3, 2, field(1, 2, key_id))
mutation = field(1, 0, 0) + field(2, 2, record)
patch = (field(1, 2, field(1, 0, 1)) + field(2, 2, mutation) + field(4, 2, smac) + field(5, 2, pmac) +
         field(6, 2, field(1, 2, key_id)))
show("patch_v1", patch)
show("patch_v1_hash", state)
show("patch_v1_value_mac", vmac)
