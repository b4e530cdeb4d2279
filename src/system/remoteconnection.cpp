#include "remoteconnection.h"

#include "logging.h"
#include "system.h"
#include "usbmodes.h"

#include <QProcess>

namespace {
const QString FilterTable = QStringLiteral("filter");
const QString SshRule = QStringLiteral("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT");
constexpr quint16 SshPort = 22;
constexpr uint TcpProtocol = 6;
constexpr quint16 AllowRule = 0;
constexpr quint16 ProhibitRule = 1;

// Stops every running SSH daemon and waits for killall to end; its outcome
// does not matter.
void stopSshDaemons()
{
    QProcess killall;
    killall.setStandardOutputFile(QProcess::nullDevice());
    killall.setStandardErrorFile(QProcess::nullDevice());
    killall.start(QStringLiteral("killall"), {QStringLiteral("sshd")});
    killall.waitForFinished(-1);
}
} // namespace

Firewall::Firewall()
    : m_peer(QStringLiteral("net.connman"), QStringLiteral("/org/dudidezor/connman/mdm/iptables"),
             QStringLiteral("org.dudidezor.connman.mdm.iptables"))
{
}

bool Firewall::getIptablesContent(const QString &table, Content *content,
                                  QString *errorMessage) const
{
    const QDBusMessage reply = m_peer.call(QStringLiteral("GetIptablesContent"), {table});
    if (!BusPeer::isMethodReturn(reply)) {
        *errorMessage = reply.errorMessage();
        return false;
    }
    const QVariantList values = reply.arguments();
    content->valueCount = values.size();
    content->resultCode = values.isEmpty() ? 0 : values.at(0).toInt();
    content->rules = values.size() > 2 && values.at(2).userType() == QMetaType::QStringList
                         ? values.at(2).toStringList()
                         : QStringList();
    return true;
}

bool Firewall::rulePort(const QString &table, const QString &chain, const QString &target,
                        quint16 reserved, quint16 port, uint protocol, quint16 operation,
                        quint16 *resultCode, QString *errorMessage) const
{
    // QVariant has no constructor for 16-bit values: fromValue keeps them "q".
    const QDBusMessage reply =
        m_peer.call(QStringLiteral("RulePort"),
                    {table, chain, target, QVariant::fromValue(reserved), QVariant::fromValue(port),
                     protocol, QVariant::fromValue(operation)});
    if (BusPeer::readFirst(reply, resultCode))
        return true;
    *errorMessage = reply.errorMessage();
    return false;
}

PasswordManager::PasswordManager()
    : m_peer(QStringLiteral("org.nemo.passwordmanager"),
             QStringLiteral("/org/nemo/passwordmanager"),
             QStringLiteral("org.nemo.passwordmanager"))
{
}

bool PasswordManager::setRemoteLoginEnabled(bool enabled, QString *errorMessage) const
{
    const QDBusMessage reply = m_peer.call(QStringLiteral("setRemoteLoginEnabled"), {enabled});
    if (BusPeer::isMethodReturn(reply))
        return true;
    *errorMessage = reply.errorMessage();
    return false;
}

// Puts the rule that accepts TCP port 22 in place, or takes it away. The rule
// list is read once; what "RulePort" did is not read back.
bool System::setRemoteConnectionsAllowed(bool allow)
{
    const Firewall firewall;
    Firewall::Content content;
    QString error;
    if (!firewall.getIptablesContent(FilterTable, &content, &error)) {
        qCDebug(lcSystem) << "DBus call to iptables failed" << error;
        return false;
    }
    if (content.valueCount < 3 || content.resultCode != 0) {
        qCDebug(lcSystem) << "Iptables error" << content.resultCode;
        return false;
    }
    if (content.rules.contains(SshRule) == allow)
        return true;

    quint16 result = 0;
    if (!firewall.rulePort(FilterTable, QStringLiteral("INPUT"), QStringLiteral("ACCEPT"), 0,
                           SshPort, TcpProtocol, allow ? AllowRule : ProhibitRule, &result,
                           &error)) {
        qCDebug(lcSystem) << "DBus call to iptables failed" << error;
        return false;
    }
    if (result != 0) {
        qCDebug(lcSystem) << "Iptables error" << result;
        return false;
    }
    return true;
}

// Switches remote login in the password manager, stopping the SSH daemons
// first when switching off. Outside the emulator the developer USB mode
// follows; when it cannot, the password manager is switched back.
bool System::setRemoteLoginEnabled(bool enable)
{
    if (!enable)
        stopSshDaemons();

    const PasswordManager passwordManager;
    QString error;
    if (!passwordManager.setRemoteLoginEnabled(enable, &error)) {
        qCDebug(lcSystem) << "DBus call to password manager failed" << error;
        return false;
    }
    if (runsInEmulator())
        return true;
    if (setDeveloperUsbModeEnabled(enable))
        return true;
    if (!passwordManager.setRemoteLoginEnabled(!enable, &error))
        qCWarning(lcSystem) << "Failed to rollback sshd state" << error;
    return false;
}
