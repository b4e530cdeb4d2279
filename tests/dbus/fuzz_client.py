#!/usr/bin/python3
"""Sends COUNT seeded random messages to the developer-mode service, with up
to WINDOW calls in flight, and waits for every reply that was asked for.

    fuzz_client.py SEED COUNT [WINDOW]

Meant to run as an unprivileged user. Prints one JSON object: messages sent
by kind, replies by kind and error name, the Set calls that were answered
with a method return ("accepted"), and the calls that got no reply.
"""

import collections
import json
import sys

from jeepney import HeaderFields, MessageType
from jeepney.io.blocking import open_dbus_connection

from fuzzmessages import SET_MEMBERS, Fuzz, expects_reply

REPLY_TIMEOUT = 60


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    window = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    fuzz = Fuzz(seed)
    connection = open_dbus_connection(bus="SYSTEM")
    sent = collections.Counter()
    replies = collections.Counter()
    accepted = []
    waiting = {}

    def receive_one():
        message = connection.receive(timeout=REPLY_TIMEOUT)
        serial = message.header.fields.get(HeaderFields.reply_serial)
        if serial not in waiting:
            return
        kind, member = waiting.pop(serial)
        if message.header.message_type == MessageType.error:
            replies[message.header.fields[HeaderFields.error_name]] += 1
        else:
            replies["method return"] += 1
            if member in SET_MEMBERS and kind in ("valid", "no-interface"):
                accepted.append(member)

    try:
        for _ in range(count):
            kind, member, message = fuzz.message()
            serial = next(connection.outgoing_serial)
            if expects_reply(message):
                waiting[serial] = (kind, member)
            connection.send(message, serial=serial)
            sent[kind] += 1
            while len(waiting) >= window:
                receive_one()
        while waiting:
            receive_one()
    except TimeoutError:
        pass
    print(json.dumps({"sent": sent, "replies": replies, "accepted": accepted,
                      "unanswered": len(waiting)}))


if __name__ == "__main__":
    main()
