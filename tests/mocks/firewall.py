"""Firewall plug-in of the connection manager on the simulated device.

Keeps the rule list of the "filter" table in iptables-save form; "RulePort"
really adds or deletes the rule it describes.

Parameters: "rules" (list of rule lines of the filter table, default: the
policies only).
Peer methods: GetIptablesContent(s) -> (i result, s table, as rules),
RulePort(s table, s chain, s target, q, q port, u protocol, q operation) -> q
(operation 0 adds, 1 deletes; result 0, or 1 for an unknown table).
Mock methods: SetRules(as), Rules() -> as.
"""

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "net.connman"
MAIN_OBJ = "/org/dudidezor/connman/mdm/iptables"
MAIN_IFACE = "org.dudidezor.connman.mdm.iptables"
SYSTEM_BUS = True

DEFAULT_RULES = ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
PROTOCOLS = {6: "tcp", 17: "udp"}


def get_iptables_content(self, table):
    if table != "filter":
        return (dbus.Int32(1), table, dbus.Array([], signature="s"))
    return (dbus.Int32(0), table, dbus.Array(self.rules, signature="s"))


def rule_port(self, table, chain, target, _unused, port, protocol, operation):
    if table != "filter" or int(protocol) not in PROTOCOLS or int(operation) not in (0, 1):
        return dbus.UInt16(1)
    name = PROTOCOLS[int(protocol)]
    line = f"-A {chain} -p {name} -m {name} --dport {int(port)} -j {target}"
    if int(operation) == 0 and line not in self.rules:
        self.rules.append(line)
    elif int(operation) == 1 and line in self.rules:
        self.rules.remove(line)
    return dbus.UInt16(0)


def load(mock, parameters):
    mock.rules = [str(rule) for rule in parameters.get("rules", DEFAULT_RULES)]
    mock.AddMethods(MAIN_IFACE, [
        ("GetIptablesContent", "s", "isas", get_iptables_content),
        ("RulePort", "sssqquq", "q", rule_port),
    ])


@dbus.service.method(MOCK_IFACE, in_signature="as", out_signature="")
def SetRules(self, rules):
    self.rules = [str(rule) for rule in rules]


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="as")
def Rules(self):
    return dbus.Array(self.rules, signature="s")
