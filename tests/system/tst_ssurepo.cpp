// Repository records on the bus: written by us, stored by the simulated
// repository manager, read back through the package chain's helper.
#include "mockpeer.h"
#include "system/peers/repositorymanager.h"
#include "system/ssurepo.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QtTest>

namespace {
// The braces fill the record in the order name, details, properties, so a change to the member
// order of SsuRepo has to be followed here. A call with a name alone gives a null details string
// and an empty map.
SsuRepo repo(const QString &name, const QString &details = QString(),
             const QVariantMap &properties = {})
{
    return SsuRepo{name, details, properties};
}

// Compares member by member. QString treats null and empty as equal, so a record sent with null
// details still matches when the bus hands back an empty string.
bool same(const SsuRepo &left, const SsuRepo &right)
{
    return left.name == right.name && left.details == right.details &&
           left.properties == right.properties;
}
} // namespace

// The tests share one mock peer, and cleanup() only calls clearCalls() on it. Each test that reads
// repositories therefore stores its own lists with SetRepos first and does not rely on what an
// earlier test left.
class TestSsuRepo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void registers_the_record_and_its_list();
    void round_trips_through_the_repository_manager_data();
    void round_trips_through_the_repository_manager();
    void reading_replaces_the_properties_of_a_record();

private:
    MockPeer m_ssu{QStringLiteral("ssu")};
};

void TestSsuRepo::initTestCase()
{
    // QtDBus can marshal a custom type only after its registration, so this comes before any test
    // sends a list of records.
    registerSsuRepoTypes();
    QVERIFY(m_ssu.start());
}

void TestSsuRepo::cleanup()
{
    m_ssu.clearCalls();
}

void TestSsuRepo::registers_the_record_and_its_list()
{
    const int record = qMetaTypeId<SsuRepo>();
    const int list = qMetaTypeId<QList<SsuRepo>>();
    QCOMPARE(QByteArray(QMetaType::typeName(record)), QByteArray("SsuRepo"));
    QCOMPARE(QByteArray(QMetaType::typeName(list)), QByteArray("QList<SsuRepo>"));
    // The signature stands for two strings and a string-to-variant dictionary; the list below is
    // an array of that structure.
    QCOMPARE(QByteArray(QDBusMetaType::typeToSignature(record)), QByteArray("(ssa{sv})"));
    QCOMPARE(QByteArray(QDBusMetaType::typeToSignature(list)), QByteArray("a(ssa{sv})"));

    const QMetaType::TypeFlags flags = QMetaType::typeFlags(record);
    QVERIFY(flags & QMetaType::NeedsConstruction);
    QVERIFY(flags & QMetaType::NeedsDestruction);
    QVERIFY(!(flags & QMetaType::MovableType));
    // This converter lets code iterate over the list inside a QVariant without knowing its element
    // type.
    QVERIFY(QMetaType::hasRegisteredConverterFunction(
        list, qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>()));
}

void TestSsuRepo::round_trips_through_the_repository_manager_data()
{
    QTest::addColumn<QList<SsuRepo>>("repos");

    QTest::newRow("no records") << QList<SsuRepo>();
    QTest::newRow("empty record") << QList<SsuRepo>{SsuRepo()};
    // Unsorted names with one repeated: sorting or dropping duplicates on the way would fail this
    // row.
    QTest::newRow("names in reply order")
        << QList<SsuRepo>{repo("updates"), repo("adaptation"), repo("adaptation"), repo("apps")};
    // The size is 1099511627776, too large for 32 bits, so a narrowed integer would show. 0.5 is
    // exact in binary, which allows a plain comparison.
    QTest::newRow("details and properties")
        << QList<SsuRepo>{repo("adaptation", "https://repo.example/adaptation",
                               {{"enabled", true},
                                {"priority", 5},
                                {"size", qulonglong(1) << 40},
                                {"weight", 0.5},
                                {"arches", QStringList{"aarch64", "noarch"}},
                                {"title", QStringLiteral("Äpfel & \"Birnen\"")}}),
                          repo("apps", QString(), {{"enabled", false}})};
}

void TestSsuRepo::round_trips_through_the_repository_manager()
{
    QFETCH(QList<SsuRepo>, repos);

    // Stores the rows under both flag values, so each must be accepted; the list for false is then
    // overwritten below.
    for (const bool rnd : {false, true}) {
        QDBusMessage set =
            m_ssu.callMock(QStringLiteral("SetRepos"), {rnd, QVariant::fromValue(repos)});
        QCOMPARE(set.type(), QDBusMessage::ReplyMessage);
    }
    // Differ the two lists, so that the flag's effect shows.
    m_ssu.callMock(QStringLiteral("SetRepos"),
                   {false, QVariant::fromValue(QList<SsuRepo>{repo("release")})});

    PeerReply<QList<SsuRepo>> reply = RepositoryManager().listRepos(true);
    QVERIFY(reply.ok());
    QList<SsuRepo> read = reply.value();
    // Checked before the loop, because read[i] needs an index within the list.
    QCOMPARE(read.size(), repos.size());
    for (int i = 0; i < repos.size(); ++i)
        QVERIFY2(same(read[i], repos[i]), qPrintable(read[i].name));

    reply = RepositoryManager().listRepos(false);
    QVERIFY(reply.ok());
    read = reply.value();
    // Holds for the "no records" row too: there the list for true has 0 entries and this one still
    // has 1.
    QCOMPARE(read.size(), 1);
    QCOMPARE(read[0].name, QStringLiteral("release"));
    QVERIFY(read[0].properties.isEmpty());
}

void TestSsuRepo::reading_replaces_the_properties_of_a_record()
{
    m_ssu.callMock(QStringLiteral("SetRepos"),
                   {true, QVariant::fromValue(QList<SsuRepo>{repo("apps", "d", {{"new", 2}})})});
    // A plain bus call instead of the helper leaves the reply as an unread QDBusArgument, so the
    // test can choose the record it is read into.
    const QDBusMessage reply = QDBusConnection::systemBus().call(
        QDBusMessage::createMethodCall(m_ssu.busName(), m_ssu.objectPath(), m_ssu.interface(),
                                       QStringLiteral("listRepos"))
        << true);
    QCOMPARE(reply.signature(), QStringLiteral("a(ssa{sv})"));

    // The const matters: it selects the reading overload of endArray() rather than the writing
    // one.
    const QDBusArgument array = reply.arguments().constFirst().value<QDBusArgument>();
    // The record starts with a stale key "old" and another value for "new". Reading must leave
    // just new = 2; merging into the existing map would keep "old".
    SsuRepo record = repo("old", "old", {{"old", 1}, {"new", 1}});
    array.beginArray();
    array >> record;
    QVERIFY(array.atEnd());
    array.endArray();
    QVERIFY(same(record, repo("apps", "d", {{"new", 2}})));
}

QTEST_GUILESS_MAIN(TestSsuRepo)
#include "tst_ssurepo.moc"
