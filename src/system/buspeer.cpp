/*
 * Turns a peer's stored names into system bus method calls, one fresh message per send.
 */
#include "buspeer.h"

#include <QDBusConnection>
#include <utility>

BusPeer::BusPeer(QString service, QString path, QString interface)
    : m_service(std::move(service)), m_path(std::move(path)), m_interface(std::move(interface))
{
}

QDBusMessage BusPeer::send(const QString &method, const QVariantList &arguments) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, m_path, m_interface, method);
    message.setArguments(arguments);
    // Block runs no event loop while waiting; a failed call returns as an error message.
    return QDBusConnection::systemBus().call(message, QDBus::Block);
}
