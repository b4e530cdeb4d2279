#!/usr/bin/python3
"""One load client: CALLS calls, one after another on its own connection,
drawn from queries and Set requests that find their value in place (but
the "off" of remote connection and UI auto testing, which acts on peers),
each reply compared with what the device's state gives.

    load_client.py SEED CALLS STATE-JSON

STATE-JSON maps getters to their values, e.g. {"IsEnabled": true, ...}; the
Set requests are those of the getters given. CALLS 0 calls until SIGTERM.
Prints one JSON object: calls made, wrong replies (the first few shown),
and error replies by name.
"""

import collections
import json
import random
import signal
import sys

from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call
from jeepney.io.blocking import open_dbus_connection

SERVICE = DBusAddress("/", bus_name="zorvex.developermode", interface="zorvex.developermode")
# Each Set request, with the getter that holds the value it asks for.
SETTERS = {
    "SetRemoteConnectionEnabled": "IsRemoteConnectionEnabled",
    "SetValidationEnabled": "IsValidationEnabled",
    "SetSilentInstallationEnabled": "IsSilentInstallationEnabled",
    "SetAutoTestUIEnabled": "IsAutoTestUIEnabled",
    "SetHomeDebugEnabled": "IsHomeDebugEnabled",
}


# Set requests whose "off" acts on the device's peers whatever the flag says.
SHUTTING_SETTERS = {"SetRemoteConnectionEnabled", "SetAutoTestUIEnabled"}


def calls(state):
    """(member, signature, arguments, expected reply body) of every call."""
    table = [(getter, None, (), (value,)) for getter, value in state.items()]
    table.append(("LastError", None, (), (0,)))
    for setter, getter in SETTERS.items():
        if getter not in state:
            continue
        # An "off" of these shuts their peers again even when in place, and
        # the load runs without peers.
        if setter in SHUTTING_SETTERS and not state[getter]:
            continue
        arguments = (state[getter], False) if setter == "SetHomeDebugEnabled" else (state[getter],)
        table.append((setter, "b" * len(arguments), arguments, (True,)))
    table.append(("SetBlocked", "b", (False,), ()))
    return table


def main():
    seed, count, state = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
    rng = random.Random(seed)
    table = calls(state)
    connection = open_dbus_connection(bus="SYSTEM")
    wrong, errors = [], collections.Counter()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    made = 0
    while not stopping and (count == 0 or made < count):
        made += 1
        member, signature, arguments, expected = rng.choice(table)
        reply = connection.send_and_get_reply(new_method_call(SERVICE, member, signature, arguments), timeout=120)
        if reply.header.message_type == MessageType.error:
            errors[reply.header.fields[HeaderFields.error_name]] += 1
        elif tuple(reply.body) != expected:
            wrong.append([member, list(arguments), list(reply.body)])
    print(json.dumps({"calls": made, "wrong": len(wrong), "first wrong": wrong[:5], "errors": errors}))


if __name__ == "__main__":
    main()
