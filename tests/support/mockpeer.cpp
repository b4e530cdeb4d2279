/*
 * Runs a python-dbusmock template as a child process and talks to it over the system bus. The
 * constructor only reads the bus name, object path and interface out of the template's text;
 * start() launches python and waits for the name to be owned, and stop() ends the process and
 * waits for the name to go. In between, every query is a blocking call to the mock's control
 * interface, so the record of calls lives in the mock process and nothing is cached here.
 */
#include "mockpeer.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <utility>

namespace {
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// Polls the bus every 10 ms until the name's state equals `owned`, so one loop serves both start
// and stop; false after 15 seconds.
bool waitForOwner(const QString &busName, bool owned)
{
    QDeadlineTimer deadline(15000);
    QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
    while (!deadline.hasExpired()) {
        if (bus->isServiceRegistered(busName).value() == owned)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// A string constant that a template assigns at its top level, e.g.
// BUS_NAME = "org.nemo.ssu"; empty when it has none.
QString templateConstant(const QStringList &lines, const QString &name)
{
    const QString prefix = name + QStringLiteral(" = \"");
    const auto found = std::find_if(lines.begin(), lines.end(), [&prefix](const QString &line) {
        // The prefix already ends in a quote, so the size check keeps a line cut off right after
        // it from passing as its own closing quote. For BUS_NAME = "org.nemo.ssu" the line has 25
        // characters and the prefix 12, which leaves 25 - 12 - 1 = 12 for the value.
        return line.startsWith(prefix) && line.size() > prefix.size() &&
               line.endsWith(QLatin1Char('"'));
    });
    return found == lines.end() ? QString()
                                : found->mid(prefix.size(), found->size() - prefix.size() - 1);
}

// Peels nested variants until a plain value is left; variants inside a list or map stay as they
// are.
QVariant unwrap(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return unwrap(value.value<QDBusVariant>().variant());
    return value;
}
} // namespace

MockPeer::MockPeer(const QString &templateName, QVariantMap parameters)
    : m_templatePath(qEnvironmentVariable("DEVMODE_MOCKS") + QLatin1Char('/') + templateName +
                     QStringLiteral(".py")),
      m_parameters(std::move(parameters))
{
    QFile file(m_templatePath);
    // A template that cannot be read gives no lines, hence empty constants, which start() refuses.
    const QStringList lines = file.open(QIODevice::ReadOnly | QIODevice::Text)
                                  ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))
                                  : QStringList();
    m_busName = templateConstant(lines, QStringLiteral("BUS_NAME"));
    m_objectPath = templateConstant(lines, QStringLiteral("MAIN_OBJ"));
    m_interface = templateConstant(lines, QStringLiteral("MAIN_IFACE"));
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

MockPeer::~MockPeer()
{
    stop();
}

bool MockPeer::start()
{
    if (m_busName.isEmpty() || m_objectPath.isEmpty())
        return false;
    const QString parameters = QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(m_parameters)).toJson(QJsonDocument::Compact));
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                     QStringLiteral("--template"), m_templatePath, QStringLiteral("-p"),
                     parameters});
    if (!m_process.waitForStarted())
        return false;
    // A started process has not claimed its name yet, and calls sent before that would fail. On a
    // timeout the process keeps running until stop() or the destructor ends it.
    return waitForOwner(m_busName, true);
}

void MockPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Waiting here lets a following mock claim the same name without meeting the old owner.
    waitForOwner(m_busName, false);
}

QList<MockCall> MockPeer::calls() const
{
    QList<MockCall> result;
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        m_busName, m_objectPath, MockInterface, QStringLiteral("GetCalls")));
    // An error reply gives an empty list, just as a mock that was never called does.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return result;
    const QDBusArgument array = reply.arguments().constFirst().value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        MockCall call;
        // Read only to move past the first field of each structure; the value is dropped.
        qulonglong timestamp = 0;
        array.beginStructure();
        array >> timestamp >> call.method;
        array.beginArray();
        while (!array.atEnd()) {
            QDBusVariant value;
            array >> value;
            call.arguments << unwrap(value.variant());
        }
        array.endArray();
        array.endStructure();
        result << call;
    }
    array.endArray();
    return result;
}

QList<MockCall> MockPeer::calls(const QString &method) const
{
    QList<MockCall> result;
    for (const MockCall &call : calls()) {
        if (call.method == method)
            result << call;
    }
    return result;
}

QStringList MockPeer::methodNames() const
{
    QStringList names;
    for (const MockCall &call : calls())
        names << call.method;
    return names;
}

void MockPeer::clearCalls()
{
    callMock(QStringLiteral("ClearCalls"));
}

bool MockPeer::addMethod(const QString &interface, const QString &name, const QString &inSignature,
                         const QString &outSignature, const QString &code)
{
    return callMock(QStringLiteral("AddMethod"), {interface, name, inSignature, outSignature, code})
               .type() == QDBusMessage::ReplyMessage;
}

QDBusMessage MockPeer::callMock(const QString &method, const QVariantList &arguments)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(m_busName, m_objectPath, MockInterface, method);
    message.setArguments(arguments);
    return QDBusConnection::systemBus().call(message);
}
