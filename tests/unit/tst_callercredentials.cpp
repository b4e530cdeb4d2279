// The credentials of bus callers, asked of a stand-in for the bus daemon on a
// peer-to-peer connection, which answers as each case says.
#include "callercredentials.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <unistd.h>

namespace {
// Sound is the shape that FakeBusDaemon starts with; each other value spoils one thing about that
// answer. The values travel as int through the atomic and the test table and are cast back in the
// slot.
enum Shape {
    Sound,
    ErrorReply,
    NoValues,
    NotAMap,
    NoProcessId,
    ProcessIdSigned,
    UserIdText,
    NoGroups,
    GroupsAsTexts,
    GroupsSigned,
};

// Builds a D-Bus array of unsigned 32-bit numbers (au), the type in which the bus daemon gives
// group ids. The element type is passed explicitly, so even an empty list would keep its type.
QVariant groups(const QList<uint> &ids)
{
    QDBusArgument list;
    list.beginArray(qMetaTypeId<uint>());
    for (uint id : ids)
        list << id;
    list.endArray();
    return QVariant::fromValue(list);
}

// Begins with a sound map that describes the test process itself, then lets the case alter a
// single entry. The shapes without a usable map return at once.
QDBusMessage answer(const QDBusMessage &call, Shape shape)
{
    QVariantMap values{
        {QStringLiteral("ProcessID"), uint(getpid())},
        {QStringLiteral("UnixUserID"), uint(geteuid())},
        {QStringLiteral("UnixGroupIDs"), groups({uint(getegid())})},
    };
    switch (shape) {
    case Sound:
        break;
    case ErrorReply:
        return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                     QStringLiteral("no credentials"));
    case NoValues:
        return call.createReply();
    case NotAMap:
        return call.createReply(QVariantList{QStringLiteral("ProcessID")});
    case NoProcessId:
        values.remove(QStringLiteral("ProcessID"));
        break;
    // The number stays right and just its D-Bus type changes, from u to i, so a refusal can rest
    // on nothing but the type.
    case ProcessIdSigned:
        values.insert(QStringLiteral("ProcessID"), int(getpid()));
        break;
    case UserIdText:
        values.insert(QStringLiteral("UnixUserID"), QString::number(geteuid()));
        break;
    case NoGroups:
        values.remove(QStringLiteral("UnixGroupIDs"));
        break;
    case GroupsSigned: {
        QDBusArgument list;
        list.beginArray(qMetaTypeId<int>());
        list << int(getegid());
        list.endArray();
        values.insert(QStringLiteral("UnixGroupIDs"), QVariant::fromValue(list));
        break;
    }
    case GroupsAsTexts:
        values.insert(QStringLiteral("UnixGroupIDs"), QStringList{QString::number(getegid())});
        break;
    }
    return call.createReply(QVariantList{QVariant::fromValue(values)});
}
} // namespace

// Answers GetConnectionCredentials on its own thread, since the caller blocks.
class FakeBusDaemon : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus")

public:
    // Atomic because the test thread writes the shape and resets the counter while the slot reads
    // and counts on the daemon's thread.
    QAtomicInt shape = Sound;
    QAtomicInt calls = 0;

public slots:
    void GetConnectionCredentials(const QString &)
    {
        calls.fetchAndAddOrdered(1);
        // Keeps Qt from sending its own empty reply when the slot returns; the reply built by
        // answer() is sent by hand and is the one reply to the call.
        setDelayedReply(true);
        connection().send(answer(message(), Shape(shape.loadAcquire())));
    }
};

class BusDaemonThread : public QThread
{
public:
    // Points to an object on the stack of run(), so it is valid from the release of `ready` until
    // the event loop ends. The address is set before that release as well.
    FakeBusDaemon *daemon = nullptr;
    QString address;
    QSemaphore ready;

protected:
    void run() override
    {
        QDBusServer server;
        FakeBusDaemon fake;
        daemon = &fake;
        QObject::connect(&server, &QDBusServer::newConnection, &fake,
                         [&fake](const QDBusConnection &connection) {
                             // registerObject() is not const, so it is called on a copy, which
                             // refers to the same connection. Using `fake` as context makes the
                             // lambda run on the daemon's thread.
                             QDBusConnection(connection)
                                 .registerObject(QStringLiteral("/org/freedesktop/DBus"), &fake,
                                                 QDBusConnection::ExportAllSlots);
                         });
        address = server.address();
        ready.release();
        exec();
        daemon = nullptr;
    }
};

class TestCallerCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hands_on_the_pid_of_a_sound_answer();
    void remembers_no_answer_of_the_wrong_shape_data();
    void remembers_no_answer_of_the_wrong_shape();

private:
    BusDaemonThread m_bus;
    // Counted up for each test or row, giving a new bus name every time: ":1.1", then ":1.2" and
    // so on.
    int m_caller = 0;
};

void TestCallerCredentials::initTestCase()
{
    m_bus.start();
    // Waits until the server has an address. Reading it earlier would race with run().
    m_bus.ready.acquire();
    QVERIFY(!m_bus.address.isEmpty());
    QVERIFY(QDBusConnection::connectToPeer(m_bus.address, QStringLiteral("peer")).isConnected());
}

void TestCallerCredentials::cleanupTestCase()
{
    QDBusConnection::disconnectFromPeer(QStringLiteral("peer"));
    // The loop has to end and the thread be waited for before m_bus is destroyed, since Qt aborts
    // when a running QThread is destroyed.
    m_bus.quit();
    m_bus.wait();
}

void TestCallerCredentials::hands_on_the_pid_of_a_sound_answer()
{
    CallerCredentials callers;
    const QString sender = QStringLiteral(":1.%1").arg(++m_caller);
    m_bus.daemon->calls = 0;
    QCOMPARE(callers.verifiedPid(QDBusConnection(QStringLiteral("peer")), sender), uint(getpid()));
    // Asked once for as long as the name exists.
    QCOMPARE(callers.verifiedPid(QDBusConnection(QStringLiteral("peer")), sender), uint(getpid()));
    QCOMPARE(int(m_bus.daemon->calls), 1);
}

void TestCallerCredentials::remembers_no_answer_of_the_wrong_shape_data()
{
    QTest::addColumn<int>("shape");

    QTest::newRow("error reply") << int(ErrorReply);
    QTest::newRow("no values") << int(NoValues);
    QTest::newRow("not a map") << int(NotAMap);
    QTest::newRow("no process id") << int(NoProcessId);
    QTest::newRow("signed process id") << int(ProcessIdSigned);
    QTest::newRow("user id as text") << int(UserIdText);
    QTest::newRow("no groups") << int(NoGroups);
    QTest::newRow("groups as texts") << int(GroupsAsTexts);
    QTest::newRow("groups as signed numbers") << int(GroupsSigned);
}

// A failed look-up gives 0 and is asked again, not kept for the connection.
void TestCallerCredentials::remembers_no_answer_of_the_wrong_shape()
{
    QFETCH(int, shape);

    CallerCredentials callers;
    const QDBusConnection peer(QStringLiteral("peer"));
    const QString sender = QStringLiteral(":1.%1").arg(++m_caller);
    m_bus.daemon->calls = 0;
    m_bus.daemon->shape = shape;
    QCOMPARE(callers.verifiedPid(peer, sender), 0u);
    m_bus.daemon->shape = Sound;
    QCOMPARE(callers.verifiedPid(peer, sender), uint(getpid()));
    // One call for the spoiled answer and one for the sound one. A count of 1 would mean that the
    // failed look-up had been kept.
    QCOMPARE(int(m_bus.daemon->calls), 2);
}

QTEST_GUILESS_MAIN(TestCallerCredentials)
#include "tst_callercredentials.moc"
