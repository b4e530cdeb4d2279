"""Seeded random D-Bus messages aimed at the developer-mode service, shared by
test_fuzz.py (as root) and fuzz_client.py (as an unprivileged user).

Every message is well formed, so that the bus delivers it instead of
dropping the sender: names and paths are valid, containers stay within the
bus's nesting limits, strings are valid UTF-8 without NUL.
"""

import random
import string

from jeepney import DBusAddress, HeaderFields, MessageFlag, MessageType, new_method_call, new_signal

SERVICE = "zorvex.developermode"
INTERFACE = "zorvex.developermode"

# The interface's members and their signatures.
SET_MEMBERS = {
    "SetEnabled": "b",
    "SetRemoteConnectionEnabled": "b",
    "SetValidationEnabled": "b",
    "SetSilentInstallationEnabled": "b",
    "SetHomeDebugEnabled": "bb",
    "SetAutoTestUIEnabled": "b",
    "SetBlocked": "b",
}
QUERY_MEMBERS = ["IsEnabled", "IsRemoteConnectionEnabled", "IsValidationEnabled",
                 "IsSilentInstallationEnabled", "IsHomeDebugEnabled", "IsAutoTestUIEnabled",
                 "LastError"]
OWN_MEMBERS = {**SET_MEMBERS, **{name: "" for name in QUERY_MEMBERS}}
SIGNAL_MEMBERS = ["EnabledChanged", "RemoteConnectionEnabledChanged", "ValidationEnabledChanged",
                  "SilentInstallationEnableChanged", "HomeDebugEnabledChanged", "AutoTestUIEnabledChanged"]

BASIC = "ybnqiuxtdsog"
# Kinds of message and how often each is drawn.
KINDS = {
    "valid": 30,
    "wrong-signature": 20,
    "long-string": 5,
    "deep-container": 5,
    "unknown-member": 8,
    "unknown-interface": 6,
    "unknown-path": 6,
    "no-interface": 6,
    "standard-interface": 8,
    "signal": 6,
}
MAX_DEPTH = 32
NAME_CHARACTERS = string.ascii_letters + string.digits + "_"
TEXT_CHARACTERS = string.printable + "äöüßéèñ€漢字🙂"


class Fuzz:
    """One message after another from a seeded random generator."""

    def __init__(self, seed, destination=SERVICE):
        self.random = random.Random(seed)
        self.destination = destination

    # ---- names ----

    def element(self, length=None):
        length = length or self.random.randint(1, 12)
        first = self.random.choice(string.ascii_letters + "_")
        return first + "".join(self.random.choice(NAME_CHARACTERS) for _ in range(length - 1))

    def member(self):
        if self.random.random() < 0.1:
            return self.element(255)
        # Near misses of our own names, then arbitrary ones.
        if self.random.random() < 0.5:
            name = self.random.choice(list(OWN_MEMBERS) + SIGNAL_MEMBERS)
            return self.random.choice([name.lower(), name + "s", name[:-1], name.upper(), "x" + name])
        return self.element()

    def interface(self):
        if self.random.random() < 0.3:
            return self.random.choice(["zorvex.developermode2", "zorvex.Developermode",
                                       "org.freedesktop.DBus", "zorvex.developermode.extra"])
        return ".".join(self.element() for _ in range(self.random.randint(2, 5)))

    def path(self):
        if self.random.random() < 0.3:
            return self.random.choice(["/zorvex", "/zorvex/developermode", "/org/freedesktop/DBus", "/a"])
        return "/" + "/".join(self.element() for _ in range(self.random.randint(1, 6)))

    # ---- types and values ----

    def signature(self, depth=0):
        """One complete type, nested at most MAX_DEPTH deep."""
        roll = self.random.random()
        if depth >= 4 or roll < 0.55:
            return self.random.choice(BASIC)
        if roll < 0.7:
            return "a" + self.signature(depth + 1)
        if roll < 0.8:
            return "a{" + self.random.choice(BASIC) + self.signature(depth + 1) + "}"
        if roll < 0.92:
            return "(" + "".join(self.signature(depth + 1) for _ in range(self.random.randint(1, 4))) + ")"
        return "v"

    def body_signature(self, limit=4):
        return "".join(self.signature() for _ in range(self.random.randint(0, limit)))

    def text(self, length=None):
        if length is None:
            return "".join(self.random.choice(TEXT_CHARACTERS) for _ in range(self.random.randint(0, 40)))
        piece = self.text()
        return (piece * (length // max(len(piece), 1) + 1))[:length] if piece else "x" * length

    def value(self, signature, depth=0):
        kind = signature[0]
        if kind == "y":
            return self.random.randint(0, 255)
        if kind == "b":
            return self.random.random() < 0.5
        if kind == "n":
            return self.random.randint(-2**15, 2**15 - 1)
        if kind == "q":
            return self.random.randint(0, 2**16 - 1)
        if kind == "i":
            return self.random.choice([0, 1, -1, 2**31 - 1, -2**31, self.random.randint(-2**31, 2**31 - 1)])
        if kind == "u":
            return self.random.choice([0, 1, 2**32 - 1, self.random.randint(0, 2**32 - 1)])
        if kind == "x":
            return self.random.randint(-2**63, 2**63 - 1)
        if kind == "t":
            return self.random.randint(0, 2**64 - 1)
        if kind == "d":
            return self.random.choice([0.0, -1.5, 1e308, float("inf"), float("nan"), self.random.random()])
        if kind == "s":
            return self.text()
        if kind == "o":
            return self.path()
        if kind == "g":
            return self.body_signature(3)
        if kind == "v":
            inner = self.signature(depth + 1) if depth < 8 else self.random.choice(BASIC)
            return (inner, self.value(inner, depth + 1))
        if kind == "a":
            element = signature[1:]
            count = self.random.randint(0, 4)
            if element.startswith("{"):
                key_type, value_type = element[1], element[2:-1]
                return {self.value(key_type, depth + 1): self.value(value_type, depth + 1) for _ in range(count)}
            return [self.value(element, depth + 1) for _ in range(count)]
        if kind == "(":
            return tuple(self.value(field, depth + 1) for field in split_signature(signature[1:-1]))
        raise ValueError(signature)

    def body(self, signature):
        return tuple(self.value(part) for part in split_signature(signature))

    def deep(self):
        """A deeply nested argument: arrays, structs or variants up to the bus's limit."""
        style = self.random.choice(["array", "struct", "variant", "mixed"])
        # The bus takes 32 arrays or 32 structs in a row, and 64 containers in all.
        limit = MAX_DEPTH if style in ("array", "struct") else 2 * MAX_DEPTH
        depth = self.random.randint(limit - 8, limit)
        if style == "variant":
            value = ("b", True)
            for _ in range(depth - 1):
                value = ("v", value)
            return "v", value
        signature, value = "b", True
        for level in range(depth):
            as_array = style == "array" or (style == "mixed" and level % 2 == 0)
            if as_array:
                signature, value = "a" + signature, [value]
            else:
                signature, value = "(" + signature + ")", (value,)
        return signature, value

    # ---- messages ----

    def own_call(self, member, signature, body, interface=INTERFACE, path="/"):
        return new_method_call(DBusAddress(path, bus_name=self.destination, interface=interface),
                               member, signature or None, body)

    def wrong_signature(self, member):
        right = OWN_MEMBERS[member]
        while True:
            choice = self.random.random()
            if choice < 0.25:
                signature = right[:-1] if right else self.random.choice(BASIC)  # missing or extra argument
            elif choice < 0.5:
                signature = right + self.random.choice(BASIC)                    # extra argument
            elif choice < 0.75:
                signature = "".join(self.random.choice(BASIC) for _ in right) or "s"  # wrong types
            else:
                signature = self.body_signature()
            if signature != right:
                return signature

    def message(self, kind=None):
        """(kind, member, message); the message asks for a reply unless it is a
        signal or carries NO_REPLY_EXPECTED."""
        kind = kind or self.random.choices(list(KINDS), weights=list(KINDS.values()))[0]
        member = self.random.choice(list(OWN_MEMBERS))
        if kind == "valid":
            message = self.own_call(member, OWN_MEMBERS[member], self.body(OWN_MEMBERS[member]))
        elif kind == "wrong-signature":
            signature = self.wrong_signature(member)
            message = self.own_call(member, signature, self.body(signature))
        elif kind == "long-string":
            length = self.random.choice([256, 4096, 65536, 1 << 20])
            message = self.own_call(member, "s", (self.text(length),))
        elif kind == "deep-container":
            signature, value = self.deep()
            message = self.own_call(member, signature, (value,))
        elif kind == "unknown-member":
            member = self.member()
            signature = self.body_signature()
            message = self.own_call(member, signature, self.body(signature))
        elif kind == "unknown-interface":
            signature = OWN_MEMBERS[member] if self.random.random() < 0.5 else self.body_signature()
            message = self.own_call(member, signature, self.body(signature), interface=self.interface())
        elif kind == "unknown-path":
            signature = OWN_MEMBERS[member]
            message = self.own_call(member, signature, self.body(signature), path=self.path())
        elif kind == "no-interface":
            signature = OWN_MEMBERS[member] if self.random.random() < 0.7 else self.body_signature()
            message = self.own_call(member, signature, self.body(signature), interface=None)
        elif kind == "standard-interface":
            message = self.standard_call()
            member = message.header.fields[HeaderFields.member]
        else:
            message = self.signal()
            member = None
        if kind not in ("valid", "no-interface", "signal") and self.random.random() < 0.1:
            message.header.flags |= MessageFlag.no_reply_expected
        return kind, member, message

    def standard_call(self):
        interface, member, signature = self.random.choice([
            ("org.freedesktop.DBus.Introspectable", "Introspect", ""),
            ("org.freedesktop.DBus.Peer", "Ping", ""),
            ("org.freedesktop.DBus.Peer", "GetMachineId", ""),
            ("org.freedesktop.DBus.Properties", "Get", "ss"),
            ("org.freedesktop.DBus.Properties", "GetAll", "s"),
            ("org.freedesktop.DBus.Properties", "Set", "ssv"),
            ("org.freedesktop.DBus.Introspectable", "Introspect", None),
            ("org.freedesktop.DBus.Properties", "Set", None),
        ])
        if signature is None:
            signature = self.body_signature()
        body = self.body(signature)
        if interface.endswith("Properties") and signature.startswith("s") and self.random.random() < 0.5:
            body = (INTERFACE,) + body[1:]
        path = "/" if self.random.random() < 0.8 else self.path()
        return self.own_call(member, signature, body, interface=interface, path=path)

    def signal(self):
        """A signal sent straight to the daemon: its own signal names, and
        forged device lock announcements."""
        if self.random.random() < 0.5:
            emitter = DBusAddress("/zorvex/AuthService/Devlock", interface="zorvex.AuthService.Devlock")
            message = new_signal(emitter, "StateChanged", "i", (self.random.choice([0, 0, 1, 2]),))
        else:
            signature = self.random.choice(["b", "", "s", self.body_signature()])
            emitter = DBusAddress("/", interface=INTERFACE)
            message = new_signal(emitter, self.random.choice(SIGNAL_MEMBERS), signature or None,
                                 self.body(signature))
        message.header.fields[HeaderFields.destination] = self.destination
        return message


def expects_reply(message):
    return message.header.message_type == MessageType.method_call and not (message.header.flags & MessageFlag.no_reply_expected)


def split_signature(signature):
    """The complete types of a signature, in order."""
    parts, start = [], 0
    while start < len(signature):
        end = complete_type_end(signature, start)
        parts.append(signature[start:end])
        start = end
    return parts


def complete_type_end(signature, start):
    kind = signature[start]
    if kind == "a":
        return complete_type_end(signature, start + 1)
    if kind in "({":
        closing = ")" if kind == "(" else "}"
        position = start + 1
        while signature[position] != closing:
            position = complete_type_end(signature, position)
        return position + 1
    return start + 1
