#!/usr/bin/env python3
"""CS token of a recipient: HMAC-SHA256 keyed with the account's NCT salt over the recipient's LID as text
(user "@" server, without agent or device)."""
import hashlib
import hmac

salt = bytes(range(0x10, 0x10 + 24))
lid_text = b"200000000000001@lid"
print("salt =", salt.hex())
print("token =", hmac.new(salt, lid_text, hashlib.sha256).hexdigest())
