#!/usr/bin/python3
"""One call to the developer-mode service, for callers that run as another
user (started through setpriv). Prints one JSON line: {"value": ...} or
{"error": name, "message": text}.

    client.py METHOD [JSON-ARGUMENT...]
"""

import json
import sys

import dbus


def main():
    method = sys.argv[1]
    arguments = [json.loads(argument) for argument in sys.argv[2:]]
    bus = dbus.SystemBus()
    proxy = bus.get_object("zorvex.developermode", "/", introspect=False)
    try:
        value = proxy.get_dbus_method(method, "zorvex.developermode")(*arguments)
    except dbus.exceptions.DBusException as error:
        print(json.dumps({"error": error.get_dbus_name(), "message": error.get_dbus_message()}))
        return
    print(json.dumps({"value": None if value is None else (bool(value) if isinstance(value, dbus.Boolean) else int(value))}))


if __name__ == "__main__":
    main()
