#pragma once

#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

struct MockCall
{
    QString method;
    QVariantList arguments;
};

// A simulated peer service on the system bus: one of our python-dbusmock
// templates in tests/mocks, run in a process of its own. Its bus name, main
// object and interface are the template's BUS_NAME, MAIN_OBJ and MAIN_IFACE.
// The mock records every call it receives; tests read them back in order.
class MockPeer
{
public:
    explicit MockPeer(const QString &templateName, QVariantMap parameters = {});
    ~MockPeer();

    MockPeer(const MockPeer &) = delete;
    MockPeer &operator=(const MockPeer &) = delete;

    // Starts the mock and waits until it owns its name.
    bool start();
    // Ends the mock and waits until its name is gone.
    void stop();

    QList<MockCall> calls() const;
    QList<MockCall> calls(const QString &method) const;
    QStringList methodNames() const;
    void clearCalls();

    // Adds or replaces a method of the mock; `code` is the python body
    // (dbusmock's AddMethod: `args` holds the arguments, set `ret` to answer).
    bool addMethod(const QString &interface, const QString &name, const QString &inSignature,
                   const QString &outSignature, const QString &code);

    // Calls a method of the mock's control interface on its main object.
    QDBusMessage callMock(const QString &method, const QVariantList &arguments = {});

    const QString &busName() const { return m_busName; }
    const QString &objectPath() const { return m_objectPath; }
    const QString &interface() const { return m_interface; }

private:
    QString m_templatePath;
    QString m_busName;
    QString m_objectPath;
    QString m_interface;
    QVariantMap m_parameters;
    QProcess m_process;
};
