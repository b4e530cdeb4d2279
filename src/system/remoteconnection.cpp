#include "remoteconnection.h"

#include "emulator.h"
#include "logging.h"
#include "peerreply.h"
#include "peers/firewall.h"
#include "peers/passwordmanager.h"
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

RemoteConnection::RemoteConnection(UsbModes &usbModes) : m_usbModes(usbModes)
{
}

// Puts the rule that accepts TCP port 22 in place, or takes it away. The rule
// list is read once; what "RulePort" did is not read back.
bool RemoteConnection::setSshPortAccepted(bool accept)
{
    const Firewall firewall;
    const PeerReply<Firewall::Content> rules = firewall.getIptablesContent(FilterTable);
    if (!answered(rules, "DBus call to iptables failed", QtDebugMsg))
        return false;
    const Firewall::Content &content = rules.value();
    if (content.valueCount < 3 || content.resultCode != 0) {
        qCDebug(lcSystem) << "Iptables error" << content.resultCode;
        return false;
    }
    if (content.rules.contains(SshRule) == accept)
        return true;

    const PeerReply<quint16> result =
        firewall.rulePort(FilterTable, QStringLiteral("INPUT"), QStringLiteral("ACCEPT"), 0,
                          SshPort, TcpProtocol, accept ? AllowRule : ProhibitRule);
    if (!answered(result, "DBus call to iptables failed", QtDebugMsg))
        return false;
    if (result.value() != 0) {
        qCDebug(lcSystem) << "Iptables error" << result.value();
        return false;
    }
    return true;
}

// Switches remote login in the password manager, stopping the SSH daemons
// first when switching off. Outside the emulator the developer USB mode
// follows; when it cannot, the password manager is switched back.
bool RemoteConnection::setRemoteLoginEnabled(bool enable)
{
    if (!enable)
        stopSshDaemons();

    const PasswordManager passwordManager;
    if (!answered(passwordManager.setRemoteLoginEnabled(enable),
                  "DBus call to password manager failed", QtDebugMsg))
        return false;
    if (runsInEmulator())
        return true;
    if (m_usbModes.setDeveloperModeEnabled(enable))
        return true;
    answered(passwordManager.setRemoteLoginEnabled(!enable), "Failed to rollback sshd state");
    return false;
}
