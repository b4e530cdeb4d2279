// Key trust: the signature database on the simulated device's own folders,
// then the certificate loader restart on a simulated systemd.
#include "logrecorder.h"
#include "mockpeer.h"
#include "system/publickeymanager.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

namespace {
// KeyFolder is where the keys are read from; Trusted, inside Database, is where their copies are
// expected.
const QString KeyFolder = QStringLiteral("/usr/share/package-signatures/developer-mode");
const QString Database = QStringLiteral("/var/lib/package-signatures");
const QString Trusted = QStringLiteral("/var/lib/package-signatures/trusted");
const QString SystemdInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// False on a short write as well as on a failed one, where write() gives -1. Earlier content is
// dropped, because WriteOnly alone truncates.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The marker keeps a missing file apart from an empty one when contents are compared.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The files of a folder with their content.
QMap<QString, QByteArray> folderContent(const QString &path)
{
    // The map sorts by name, which lets its keys be compared with a sorted list. Hidden files are
    // included, so a leftover copy under a hidden name would show up; subfolders are not.
    QMap<QString, QByteArray> content;
    const QStringList names = QDir(path).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        content.insert(name, readFile(path + QLatin1Char('/') + name));
    return content;
}

using Layout = QMap<QString, QByteArray>; // path -> content; "/" at the end makes a folder

const QString NotTrusted =
    QStringLiteral("warning: Failed to add the developer mode signing keys "
                   "to the signature database \"/var/lib/package-signatures\"");
const QString DatabaseLine =
    QStringLiteral("warning: Signature database \"/var/lib/package-signatures\" ");
const QString WritableDatabase = DatabaseLine + "is a writable folder";
const QString NotRestarted =
    QStringLiteral("warning: Failed to restart \"ima-certificates-loader.service\" ");
} // namespace

// A row first lays out files, then starts the simulated systemd if it wants one, and only then
// calls trustPublicKeys(). Afterwards it looks at the warnings, the calls systemd received and the
// copies on disk.
class TestPublicKeyManager : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void trusts_the_keys_then_restarts_the_loader_data();
    void trusts_the_keys_then_restarts_the_loader();
    void each_call_opens_the_database_again();

private:
    std::unique_ptr<MockPeer> startSystemd(const QVariantMap &parameters = {});
};

void TestPublicKeyManager::init()
{
    // Database is removed both as a folder and as a file, because one row puts a plain file there,
    // which removeRecursively() does not delete. The call that does not apply has no effect.
    QDir(KeyFolder).removeRecursively();
    QDir(Database).removeRecursively();
    QFile::remove(Database);
}

std::unique_ptr<MockPeer> TestPublicKeyManager::startSystemd(const QVariantMap &parameters)
{
    auto systemd = std::make_unique<MockPeer>(QStringLiteral("systemd"), parameters);
    // Null when the mock does not start, so callers have to check the pointer. The move has to be
    // written out: a local named inside a conditional expression is not moved by itself, and a
    // unique_ptr cannot be copied.
    return systemd->start() ? std::move(systemd) : nullptr;
}

void TestPublicKeyManager::trusts_the_keys_then_restarts_the_loader_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<QString>("systemd"); // "job", "no such unit", "other reply", "absent"
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("restarted"); // RestartUnit was sent
    QTest::addColumn<QStringList>("keysInDatabase");
    QTest::addColumn<QString>("warning"); // the start of the first warning of a failure
    QTest::addColumn<QString>("detail");  // the start of its second one, if any

    const QString keyFolder = KeyFolder + QLatin1Char('/');
    const Layout twoKeys{{keyFolder + "devel.key", "devel key\n"},
                         {keyFolder + "sdk.key", QByteArray("sdk\0key", 7)},
                         {keyFolder + "README", "not a key\n"}};
    const QStringList both{QStringLiteral("devel.key"), QStringLiteral("sdk.key")};

    QTest::newRow("keys, restart accepted")
        << twoKeys << QStringLiteral("job") << true << true << both << QString() << QString();
    QTest::newRow("keys, restart answered with another value")
        << twoKeys << QStringLiteral("other reply") << true << true << both << QString()
        << QString();
    QTest::newRow("keys, unit unknown to systemd")
        << twoKeys << QStringLiteral("no such unit") << false << true << both
        << NotRestarted + "\"org.freedesktop.systemd1.NoSuchUnit\"" << QString();
    QTest::newRow("keys, no systemd on the bus")
        << twoKeys << QStringLiteral("absent") << false << false << both
        << NotRestarted + "\"org.freedesktop.DBus.Error.ServiceUnknown\"" << QString();
    QTest::newRow("no key folder") << Layout() << QStringLiteral("job") << false << false
                                   << QStringList() << NotTrusted << WritableDatabase;
    QTest::newRow("key folder without keys")
        << Layout{{keyFolder + "README", "x"}, {keyFolder + "old.key/", ""}}
        << QStringLiteral("job") << false << false << QStringList() << NotTrusted
        << WritableDatabase;
    QTest::newRow("trusted folder cannot be made")
        << Layout{{keyFolder + "devel.key", "k"}, {Database + "/", ""}, {Trusted, "a file"}}
        << QStringLiteral("job") << false << false << QStringList() << NotTrusted
        << WritableDatabase;
    QTest::newRow("a key cannot be copied")
        << Layout{{keyFolder + "devel.key", "k"}, {Trusted + "/devel.key/", ""}}
        << QStringLiteral("job") << false << false << QStringList() << NotTrusted
        << WritableDatabase;
    QTest::newRow("database cannot be opened")
        << Layout{{keyFolder + "devel.key", "k"}, {Database, "a file"}} << QStringLiteral("job")
        << false << false << QStringList() << NotTrusted << DatabaseLine + "is not a folder";
}

void TestPublicKeyManager::trusts_the_keys_then_restarts_the_loader()
{
    QFETCH(Layout, layout);
    QFETCH(QString, systemd);
    QFETCH(bool, trusted);
    QFETCH(bool, restarted);
    QFETCH(QStringList, keysInDatabase);
    QFETCH(QString, warning);
    QFETCH(QString, detail);

    QVERIFY(QDir().mkpath(QStringLiteral("/usr/share/package-signatures")));
    for (auto it = layout.constBegin(); it != layout.constEnd(); ++it) {
        if (it.key().endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(it.key()));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(it.key()).path()));
            QVERIFY(writeFile(it.key(), it.value()));
        }
    }

    std::unique_ptr<MockPeer> manager;
    if (systemd != QLatin1String("absent")) {
        QVariantMap parameters;
        if (systemd == QLatin1String("no such unit"))
            parameters.insert(QStringLiteral("units"),
                              QStringList{QStringLiteral("pravix-bridge.service")});
        manager = startSystemd(parameters);
        QVERIFY(manager);
        if (systemd == QLatin1String("other reply"))
            QVERIFY(manager->addMethod(SystemdInterface, QStringLiteral("RestartUnit"),
                                       QStringLiteral("ss"), QStringLiteral("s"),
                                       QStringLiteral("ret = 'restarting'")));
    }

    PublicKeyManager keys;
    const LogRecorder log("devmode.system");
    QCOMPARE(keys.trustPublicKeys(), trusted);
    // A failure says which step failed, and why where the step tells.
    const QStringList warnings = log.linesOf(QStringLiteral("warning"));
    QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : detail.isEmpty() ? 1 : 2);
    if (!warning.isEmpty())
        QVERIFY2(warnings[0].startsWith(warning), qPrintable(warnings[0]));
    if (!detail.isEmpty())
        QVERIFY2(warnings[1].startsWith(detail), qPrintable(warnings[1]));

    if (manager) {
        const QList<MockCall> calls = manager->calls();
        QCOMPARE(calls.size(), restarted ? 1 : 0);
        if (restarted) {
            QCOMPARE(calls[0].method, QStringLiteral("RestartUnit"));
            QCOMPARE(calls[0].arguments,
                     (QVariantList{QStringLiteral("ima-certificates-loader.service"),
                                   QStringLiteral("replace")}));
        }
    }
    // The copies are whole, and stay when the restart fails.
    const QMap<QString, QByteArray> copies =
        QFileInfo(Trusted).isDir() ? folderContent(Trusted) : QMap<QString, QByteArray>();
    QCOMPARE(QStringList(copies.keys()), keysInDatabase);
    for (const QString &name : keysInDatabase)
        QCOMPARE(copies.value(name), layout.value(KeyFolder + QLatin1Char('/') + name));
}

void TestPublicKeyManager::each_call_opens_the_database_again()
{
    QVERIFY(QDir().mkpath(KeyFolder));
    QVERIFY(writeFile(KeyFolder + "/devel.key", "one"));
    const auto systemd = startSystemd();
    QVERIFY(systemd);

    // One object serves the three calls below, so a database kept open from the first call would
    // show.
    PublicKeyManager keys;
    QVERIFY(keys.trustPublicKeys());
    // The database is made anew, and a changed key replaces the copy.
    QVERIFY(QDir(Database).removeRecursively());
    // The first call copied "one"; after this only a fresh copy can give "two".
    QVERIFY(writeFile(KeyFolder + "/devel.key", "two"));
    QVERIFY(keys.trustPublicKeys());
    QCOMPARE(readFile(Trusted + "/devel.key"), QByteArray("two"));
    // Without keys the library refuses, and nothing is restarted.
    QVERIFY(QFile::remove(KeyFolder + "/devel.key"));
    // The key folder still exists but is empty, which has to fail just like a missing one.
    QVERIFY(!keys.trustPublicKeys());
    // Two restarts for three calls: the refused one sent none.
    QCOMPARE(systemd->calls(QStringLiteral("RestartUnit")).size(), 2);
}

QTEST_GUILESS_MAIN(TestPublicKeyManager)
#include "tst_publickeymanager.moc"
