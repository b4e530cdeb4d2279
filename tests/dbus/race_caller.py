#!/usr/bin/python3
"""A caller that asks for a change and then, before the daemon has looked at
the request, becomes a set-user-id-root program on the same bus connection.

    race_caller.py SETUID_PROGRAM METHOD [JSON-ARGUMENT...]

Runs as an unprivileged user. It connects to the system bus, prints its unique
name, sends the request without waiting, forks a reader that keeps a copy of
the connection's socket, and execs SETUID_PROGRAM (with the socket left open)
under its own pid. The reader prints the reply as one JSON line:
{"reply": "return", "body": [...]} or {"reply": "error", "name": ..., "body": [...]}.
"""

import json
import os
import sys

from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call
from jeepney.io.blocking import open_dbus_connection

SERVICE = DBusAddress("/", bus_name="zorvex.developermode", interface="zorvex.developermode")
SIGNATURES = {bool: "b", int: "i", str: "s"}


def main():
    program, method = sys.argv[1], sys.argv[2]
    arguments = tuple(json.loads(argument) for argument in sys.argv[3:])
    signature = "".join(SIGNATURES[type(argument)] for argument in arguments)

    connection = open_dbus_connection(bus="SYSTEM")
    print(json.dumps({"name": connection.unique_name}), flush=True)
    serial = next(connection.outgoing_serial)
    connection.send(new_method_call(SERVICE, method, signature, arguments), serial=serial)

    if os.fork() == 0:
        while True:
            message = connection.receive(timeout=120)
            if message.header.fields.get(HeaderFields.reply_serial) != serial:
                continue
            if message.header.message_type == MessageType.error:
                answer = {"reply": "error", "name": message.header.fields[HeaderFields.error_name]}
            else:
                answer = {"reply": "return"}
            answer["body"] = list(message.body)
            print(json.dumps(answer), flush=True)
            os._exit(0)

    # Same pid, same bus connection, euid 0 from here on.
    os.set_inheritable(connection.sock.fileno(), True)
    os.execv(program, [program, "600"])


if __name__ == "__main__":
    main()
