"""PackageKit of the simulated device, as far as PackageKit-Qt5 uses it.

CreateTransaction makes a transaction object at "/<n>_mock" with Resolve,
InstallPackages, RepoSetData and RefreshCache. Each of these is recorded on
the main object too (beside CreateTransaction, in the order received, so
GetCalls there gives the whole conversation) and is answered after its reply
by the signals Package..., ErrorCode, Finished and Destroy.

Parameters: a script per method, "Resolve", "InstallPackages",
"RepoSetData", "RefreshCache". A list of answers is used one per call, the
last one again for later calls; a dict picks the answer by the call's first
argument (a repository id). Without a script a call finishes successfully
with no packages. An answer is a dict:
  "packages": [[info, package id, summary], ...] sent as Package signals
              (info 1 = installed, 2 = available)
  "error":    [code, details] sent as ErrorCode
  "exit":     exit code of Finished (default 1 = success)
  "runtime":  runtime of Finished in ms (default 5)
  "delay":    ms between the reply and the first signal (default 0)
"""

import time

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = "org.freedesktop.PackageKit"
MAIN_OBJ = "/org/freedesktop/PackageKit"
MAIN_IFACE = "org.freedesktop.PackageKit"
SYSTEM_BUS = True

TRANSACTION_IFACE = "org.freedesktop.PackageKit.Transaction"
SCRIPTED = [
    ("Resolve", "tas"),
    ("InstallPackages", "tas"),
    ("RepoSetData", "sss"),
    ("RefreshCache", "b"),
]
ALL_BITS = dbus.UInt64((1 << 63) - 1)

TRANSACTION_PROPERTIES = {
    "Role": dbus.UInt32(0),
    "Status": dbus.UInt32(1),
    "LastPackage": dbus.String(""),
    "Uid": dbus.UInt32(0),
    "Sender": dbus.String(""),
    "Percentage": dbus.UInt32(101),
    "AllowCancel": dbus.Boolean(True),
    "CallerActive": dbus.Boolean(True),
    "ElapsedTime": dbus.UInt32(0),
    "RemainingTime": dbus.UInt32(0),
    "Speed": dbus.UInt32(0),
    "DownloadSizeRemaining": dbus.UInt64(0),
    "TransactionFlags": dbus.UInt64(0),
}


def load(mock, parameters):
    mock.script = {name: parameters.get(name, []) for name, _ in SCRIPTED}
    mock.answered = {name: 0 for name, _ in SCRIPTED}
    mock.transaction_count = 0
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        "VersionMajor": dbus.UInt32(1),
        "VersionMinor": dbus.UInt32(2),
        "VersionMicro": dbus.UInt32(6),
        "BackendName": dbus.String("mock"),
        "BackendDescription": dbus.String("Simulated device"),
        "BackendAuthor": dbus.String("tests"),
        "Roles": ALL_BITS,
        "Groups": ALL_BITS,
        "Filters": ALL_BITS,
        "MimeTypes": dbus.Array([], signature="s"),
        "Locked": dbus.Boolean(False),
        "NetworkState": dbus.UInt32(2),
        "DistroId": dbus.String("simdevice"),
    }, signature="sv"))
    mock.AddMethods(MAIN_IFACE, [
        ("CreateTransaction", "", "o", create_transaction),
        ("GetTransactionList", "", "ao", "ret = dbus.Array([], signature='o')"),
    ])


def next_answer(main, method, args):
    script = main.script[method]
    if isinstance(script, dict):
        return script.get(str(args[0]), {})
    index = main.answered[method]
    main.answered[method] += 1
    return script[min(index, len(script) - 1)] if script else {}


def send_answer(transaction, answer):
    for info, package_id, summary in answer.get("packages", []):
        transaction.EmitSignal(TRANSACTION_IFACE, "Package", "uss",
                               [dbus.UInt32(info), package_id, summary])
    if "error" in answer:
        code, details = answer["error"]
        transaction.EmitSignal(TRANSACTION_IFACE, "ErrorCode", "us", [dbus.UInt32(code), details])
    transaction.EmitSignal(TRANSACTION_IFACE, "Finished", "uu",
                           [dbus.UInt32(answer.get("exit", 1)), dbus.UInt32(answer.get("runtime", 5))])
    transaction.EmitSignal(TRANSACTION_IFACE, "Destroy", "", [])
    return False


def scripted_method(main, method):
    def run(transaction, *args):
        main.call_log.append((int(time.time()), method, args))
        answer = next_answer(main, method, args)
        GLib.timeout_add(int(answer.get("delay", 0)), send_answer, transaction, answer)
    return run


def create_transaction(self):
    self.transaction_count += 1
    path = f"/{self.transaction_count}_mock"
    self.AddObject(path, TRANSACTION_IFACE, dbus.Dictionary(TRANSACTION_PROPERTIES, signature="sv"), [])
    transaction = mockobject.objects[path]
    transaction.AddMethod(TRANSACTION_IFACE, "SetHints", "as", "", "")
    transaction.AddMethod(TRANSACTION_IFACE, "Cancel", "", "", "")
    for method, signature in SCRIPTED:
        transaction.AddMethod(TRANSACTION_IFACE, method, signature, "", scripted_method(self, method))
    return dbus.ObjectPath(path)
