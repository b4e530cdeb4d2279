#include "usbmodedaemon.h"

// The first and last strings are the same dotted name; the object path spells it with slashes.
UsbModeDaemon::UsbModeDaemon()
    : m_peer(QStringLiteral("com.meego.usb_moded"), QStringLiteral("/com/meego/usb_moded"),
             QStringLiteral("com.meego.usb_moded"))
{
}

PeerReply<QString> UsbModeDaemon::getTargetState() const
{
    return m_peer.call<QString>(QStringLiteral("get_target_state"));
}

PeerReply<QString> UsbModeDaemon::getConfig() const
{
    return m_peer.call<QString>(QStringLiteral("get_config"));
}

PeerReply<QString> UsbModeDaemon::getHidden() const
{
    return m_peer.call<QString>(QStringLiteral("get_hidden"));
}

PeerReply<QString> UsbModeDaemon::setMode(const QString &mode) const
{
    return m_peer.call<QString>(QStringLiteral("set_mode"), {mode});
}

PeerReply<QString> UsbModeDaemon::setConfig(const QString &mode) const
{
    return m_peer.call<QString>(QStringLiteral("set_config"), {mode});
}

PeerReply<QString> UsbModeDaemon::hideMode(const QString &mode) const
{
    return m_peer.call<QString>(QStringLiteral("hide_mode"), {mode});
}

PeerReply<QString> UsbModeDaemon::unhideMode(const QString &mode) const
{
    return m_peer.call<QString>(QStringLiteral("unhide_mode"), {mode});
}
