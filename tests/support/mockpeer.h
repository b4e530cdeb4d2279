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
// templates in tests/mocks, run in a process of its own. The mock records
// every call it receives; tests read them back in order.
class MockPeer
{
public:
    MockPeer(QString templateName, QString busName, QString objectPath,
             QVariantMap parameters = {});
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

private:
    QString m_templateName;
    QString m_busName;
    QString m_objectPath;
    QVariantMap m_parameters;
    QProcess m_process;
};
