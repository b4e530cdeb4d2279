/*
 * Calls the firewall plug-in over D-Bus and turns its answers into typed replies;
 * getIptablesContent() reads the values by hand, whereas rulePort() leaves that to the peer's
 * typed call.
 */
#include "firewall.h"

namespace {
Firewall::Content readContent(const QVariantList &values)
{
    Firewall::Content content;
    // Lets a caller tell an absent result code from a real 0.
    content.valueCount = values.size();
    content.resultCode = values.isEmpty() ? 0 : values.at(0).toInt();
    // The type check is needed because toStringList() would turn a plain string into a one-item
    // list.
    content.rules = values.size() > 2 && values.at(2).userType() == QMetaType::QStringList
                        ? values.at(2).toStringList()
                        : QStringList();
    return content;
}
} // namespace

Firewall::Firewall()
    : m_peer(QStringLiteral("net.connman"), QStringLiteral("/org/dudidezor/connman/mdm/iptables"),
             QStringLiteral("org.dudidezor.connman.mdm.iptables"))
{
}

PeerReply<Firewall::Content> Firewall::getIptablesContent(const QString &table) const
{
    const QDBusMessage reply = m_peer.send(QStringLiteral("GetIptablesContent"), {table});
    // This constructor makes ok() depend only on the message being a method return, whatever
    // readContent() found.
    return {reply, readContent(reply.arguments())};
}

PeerReply<quint16> Firewall::rulePort(const QString &table, const QString &chain,
                                      const QString &target, quint16 reserved, quint16 port,
                                      uint protocol, quint16 operation) const
{
    // QVariant has no constructor for 16-bit values: fromValue keeps them "q".
    return m_peer.call<quint16>(QStringLiteral("RulePort"),
                                {table, chain, target, QVariant::fromValue(reserved),
                                 QVariant::fromValue(port), protocol,
                                 QVariant::fromValue(operation)});
}
