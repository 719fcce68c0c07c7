#!/usr/bin/env python3
"""Message-secret vectors, from the definitions alone (python3 + cryptography):

  key  = HKDF-SHA256(ikm=secret, salt=none, info=orig_id || orig_sender || modifying_sender || label, 32)
  ad   = orig_id || 0x00 || modifying_sender   for "Poll Vote", "Event Response" and the empty label; else none
  seal = AES-256-GCM(key, iv, plaintext, ad)

JIDs enter as text without agent and device. Bot replies and assistant messages first derive
HKDF-SHA256(secret, none, "Bot Message", 32). Plaintexts are protobuf records encoded by hand below.
"""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ikm)


def derive(label, modifier, orig_id, orig_sender, secret):
    key = hkdf(secret, orig_id.encode() + orig_sender.encode() + modifier.encode() + label.encode())
    ad = None
    if label in ("Poll Vote", "Event Response", ""):
        ad = orig_id.encode() + b"\x00" + modifier.encode()
    return key, ad


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def field_varint(num, value):
    return varint(num << 3) + varint(value)


SECRET = bytes(range(0x01, 0x21))
IV = bytes(range(0xA0, 0xAC))
ORIG_ID = "3EB0AABBCCDDEEFF001122"
ORIG_LID = "200000000000001@lid"
ORIG_PN = "15550002@s.whatsapp.net"
REACTOR = "200000000000005@lid"  # a device of it (":2") sends; the derivation drops the device
OWN_LID = "100000000000001@lid"
OWN_PN = "15550001@s.whatsapp.net"
MUSE = "1807055946647697@bot"


def show(name, value):
    print(f'{name} = "{value.hex()}"')


# Reaction in a group: ReactionMessage{text "\u2764", senderTimestampMS 1700000000000}.
reaction = field_bytes(2, "\u2764".encode()) + field_varint(4, 1700000000000)
key, ad = derive("Enc Reaction", REACTOR, ORIG_ID, ORIG_LID, SECRET)
show("kReactionPlain", reaction)
show("kReactionSealed", AESGCM(key).encrypt(IV, reaction, ad))

# Comment in a group: Message{conversation "nice"}.
comment = field_bytes(1, b"nice")
key, ad = derive("Enc Comment", REACTOR, ORIG_ID, ORIG_LID, SECRET)
show("kCommentSealed", AESGCM(key).encrypt(IV, comment, ad))

# Poll vote sealed under the creator's LID; the vote's key names the creator by phone number.
vote = field_bytes(1, hashlib.sha256(b"Yes").digest())
key, ad = derive("Poll Vote", REACTOR, ORIG_ID, ORIG_LID, SECRET)
show("kVotePlain", vote)
show("kVoteSealed", AESGCM(key).encrypt(IV, vote, ad))

# Message edit in a one-to-one chat with the original sender: Message{conversation "edited"}.
edit = field_bytes(1, b"edited")
key, ad = derive("Message Edit", ORIG_LID, ORIG_ID, ORIG_LID, SECRET)
show("kEditSealed", AESGCM(key).encrypt(IV, edit, ad))
key, ad = derive("Poll Edit", ORIG_LID, ORIG_ID, ORIG_LID, SECRET)
show("kPollEditSealed", AESGCM(key).encrypt(IV, edit, ad))

# Bot reply: secret pre-derived with "Bot Message", empty label, target sender = own LID, modifier = the bot.
bot_plain = b"bot reply bytes"
key, ad = derive("", MUSE, ORIG_ID, OWN_LID, hkdf(SECRET, b"Bot Message"))
show("kBotSealed", AESGCM(key).encrypt(IV, bot_plain, ad))

# Keys of our own sealing (random IVs): reaction and comment as our LID, poll vote as our phone number.
show("kOwnReactionKey", derive("Enc Reaction", OWN_LID, ORIG_ID, ORIG_LID, SECRET)[0])
show("kOwnCommentKey", derive("Enc Comment", OWN_LID, ORIG_ID, ORIG_LID, SECRET)[0])
# (The poll's secret is stored under its creator's phone number.)
show("kOwnVoteKey", derive("Poll Vote", OWN_PN, ORIG_ID, ORIG_PN, SECRET)[0])

# Assistant chat: root secret, its id, our LID and the message id.
ROOT = bytes(range(0x40, 0x60))
WASA_ID = "3EB0000000000000WASA01"
k1 = hkdf(ROOT, b"Bot Message")
show("kWASAKey", hkdf(k1, WASA_ID.encode() + OWN_LID.encode() + MUSE.encode()))
show("kWASAAD", WASA_ID.encode() + b"\x00" + OWN_LID.encode())

# Poll option hashes.
show("kHashYes", hashlib.sha256(b"Yes").digest())
show("kHashEmpty", hashlib.sha256(b"").digest())
