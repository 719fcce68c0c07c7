#!/usr/bin/env python3
"""Computes the fixed Signal pre-key messages of signal_vector_test.cpp without the Signal library: the triple
Diffie-Hellman agreement, the first ratchet step, the message keys, AES-256-CBC, the truncated MAC and the two
message encodings, written out here from the protocol's definitions with python3-cryptography.

Run it and copy the two hex lines into the test."""

import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def run(first):
    """A clamped private key made of the bytes first, first+1, ... (modulo 256)."""
    k = bytearray((first + i) % 256 for i in range(32))
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    return bytes(k)


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes_raw()


def dh(priv, other_pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(other_pub))


def djb(pub_key):
    """A public key with its type byte."""
    return b"\x05" + pub_key


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    return varint((number << 3) | 2) + varint(len(value)) + value


def pad(plaintext, draw):
    n = draw & 0x0F or 15
    return plaintext + bytes([n]) * n


class Stream:
    """The fixed random source: bytes seed, seed+1, ... across draws."""

    def __init__(self, seed):
        self.next = seed

    def take(self, n):
        out = bytes((self.next + i) % 256 for i in range(n))
        self.next = (self.next + n) % 256
        return out


def clamp(k):
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    return bytes(k)


def pre_key_message(sender, receiver, random, plaintext, pad_draw):
    """The first message of a session that `sender` opens from `receiver`'s bundle."""
    base = clamp(random.take(32))       # the sender's base key
    ratchet = clamp(random.take(32))    # the sender's first ratchet key
    if pad_draw is None:
        pad_draw = random.take(1)[0]

    # The agreement: a run of 0xff, then DH(identity, signed), DH(base, identity), DH(base, signed), DH(base, one-time).
    secret = b"\xff" * 32
    secret += dh(sender["identity"], pub(receiver["signed"]))
    secret += dh(base, pub(receiver["identity"]))
    secret += dh(base, pub(receiver["signed"]))
    secret += dh(base, pub(receiver["one_time"]))
    derived = hkdf(secret, b"\x00" * 32, b"WhisperText", 64)
    root_key = derived[:32]

    # The sender's first ratchet step against the receiver's signed pre-key.
    step = hkdf(dh(ratchet, pub(receiver["signed"])), root_key, b"WhisperRatchet", 64)
    chain_key = step[32:]

    # Message keys of chain index 0.
    seed = hmac.new(chain_key, b"\x01", hashlib.sha256).digest()
    keys = hkdf(seed, b"\x00" * 32, b"WhisperMessageKeys", 80)
    cipher_key, mac_key, iv = keys[:32], keys[32:64], keys[64:80]

    padder = padding.PKCS7(128).padder()
    body = padder.update(pad(plaintext, pad_draw)) + padder.finalize()
    enc = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).encryptor()
    ciphertext = enc.update(body) + enc.finalize()

    version = b"\x33"
    signal_message = version + (
        field_bytes(1, djb(pub(ratchet)))
        + field_varint(2, 0)  # counter
        + field_varint(3, 0)  # previous counter
        + field_bytes(4, ciphertext)
    )
    mac = hmac.new(
        mac_key, djb(pub(sender["identity"])) + djb(pub(receiver["identity"])) + signal_message, hashlib.sha256
    ).digest()[:8]
    signal_message += mac

    return version + (
        field_varint(1, receiver["one_time_id"])
        + field_bytes(2, djb(pub(base)))
        + field_bytes(3, djb(pub(sender["identity"])))
        + field_bytes(4, signal_message)
        + field_varint(5, sender["registration"])
        + field_varint(6, receiver["signed_id"])
    )


ours = {"identity": run(0x01), "signed": run(0x21), "signed_id": 1, "registration": 4660, "one_time": run(0x41),
        "one_time_id": 7}
peer = {"identity": run(0x81), "signed": run(0xA1), "signed_id": 2, "registration": 9029, "one_time": run(0xC1),
        "one_time_id": 9}

# The peer's random source starts at 0x10 and also gives the padding; ours starts at 0x90 and the padding is 3.
print("peer to ours:", pre_key_message(peer, ours, Stream(0x10), b"fixed vector: from the peer device", None).hex())
print("ours to peer:", pre_key_message(ours, peer, Stream(0x90), b"fixed vector: from our device", 3).hex())
