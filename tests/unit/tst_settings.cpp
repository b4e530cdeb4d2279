// The settings file, on the simulated device's own /var/lib.
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

namespace {
const QString File = QStringLiteral("/var/lib/vestrand/vestrand.conf");
const QString Fallback = QStringLiteral("/var/lib/vestrand.conf");
} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void names_every_key_data();
    void names_every_key();
    void reads_nothing_without_a_file();
    void writes_booleans_that_read_back_in_a_new_object();
    void ignores_unknown_keys();
    void falls_back_to_the_organisation_file();
    void objects_share_the_file();
    void warns_when_a_write_fails();
    void a_failed_write_leaves_the_file_as_it_was_data();
    void a_failed_write_leaves_the_file_as_it_was();
};

namespace {
bool shell(const QString &command)
{
    return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}
} // namespace

void TestSettings::init()
{
    QFile::remove(File);
    QFile::remove(Fallback);
}

// A test that failed half-way leaves no obstruction to the next.
void TestSettings::cleanup()
{
    shell(QStringLiteral("! mountpoint -q /var/lib/vestrand || umount /var/lib/vestrand"));
    if (QDir(QStringLiteral("/var/lib/vestrand.saved")).exists()) {
        shell(QStringLiteral("rm -rf /var/lib/vestrand"));
        QDir().rename(QStringLiteral("/var/lib/vestrand.saved"),
                      QStringLiteral("/var/lib/vestrand"));
    }
}

void TestSettings::names_every_key_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("name");
    const QStringList names{"developermode/enabled",
                            "developermode/remoteConnectionEnabled",
                            "developermode/validationEnabled",
                            "developermode/silentInstallationEnabled",
                            "developermode/homeDebugEnabled",
                            "developermode/serviceBlocked",
                            "internal/initialized",
                            "internal/usbDevMode",
                            "internal/usbDevModeConfig",
                            "developermode/uiAutoTestsEnabled"};
    for (int key = 0; key < names.size(); ++key)
        QTest::newRow(qPrintable(names[key])) << key << names[key];
    QTest::newRow("past the table") << 10 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void TestSettings::names_every_key()
{
    QFETCH(int, key);
    QFETCH(QString, name);
    QCOMPARE(Settings::keyName(Settings::Key(key)), name);
}

void TestSettings::reads_nothing_without_a_file()
{
    Settings settings;
    for (int key = 0; key <= 9; ++key)
        QVERIFY(!settings.get(Settings::Key(key)).isValid());
    QVERIFY(!QFile::exists(File));
}

void TestSettings::writes_booleans_that_read_back_in_a_new_object()
{
    QVERIFY(Settings().set(Settings::EnabledKey, true));
    QVERIFY(Settings().set(Settings::UsbDevModeKey, false));

    Settings reader;
    QCOMPARE(reader.get(Settings::EnabledKey).toBool(), true);
    QVERIFY(reader.get(Settings::UsbDevModeKey).isValid());
    QCOMPARE(reader.get(Settings::UsbDevModeKey).toBool(), false);

    QSettings file(File, QSettings::IniFormat);
    QCOMPARE(file.value("developermode/enabled").toString(), QStringLiteral("true"));
    QCOMPARE(file.value("internal/usbDevMode").toString(), QStringLiteral("false"));
}

void TestSettings::ignores_unknown_keys()
{
    Settings settings;
    QVERIFY(!settings.set(Settings::Key(10), true));
    QVERIFY(!QFile::exists(File));
    QVERIFY(!settings.get(Settings::Key(10)).isValid());
}

void TestSettings::falls_back_to_the_organisation_file()
{
    {
        QSettings fallback(Fallback, QSettings::IniFormat);
        fallback.setValue("developermode/validationEnabled", true);
        fallback.setValue("developermode/enabled", true);
    }
    Settings settings;
    settings.set(Settings::EnabledKey, false);
    QCOMPARE(settings.get(Settings::ValidationEnabledKey).toBool(), true);
    QCOMPARE(settings.get(Settings::EnabledKey).toBool(), false);
}

void TestSettings::objects_share_the_file()
{
    Settings first;
    Settings second;
    first.set(Settings::HomeDebugEnabledKey, true);
    QCOMPARE(second.get(Settings::HomeDebugEnabledKey).toBool(), true);
    second.set(Settings::HomeDebugEnabledKey, false);
    QCOMPARE(first.get(Settings::HomeDebugEnabledKey).toBool(), false);
}

void TestSettings::warns_when_a_write_fails()
{
    // A file where the settings folder should be: nothing can be written.
    QDir().rename(QStringLiteral("/var/lib/vestrand"), QStringLiteral("/var/lib/vestrand.saved"));
    QFile blocker(QStringLiteral("/var/lib/vestrand"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QTest::ignoreMessage(QtWarningMsg,
                         "Not writing settings: \"/var/lib/vestrand\" is a regular file");
    QTest::ignoreMessage(QtWarningMsg, "Failed to write setting \"developermode/enabled\"");
    QVERIFY(!Settings().set(Settings::EnabledKey, true));
    // Nothing of root's own folder to read: no value of the store's.
    QTest::ignoreMessage(QtWarningMsg,
                         "Not reading settings: \"/var/lib/vestrand\" is a regular file");
    QVERIFY(Settings().get(Settings::EnabledKey).canConvert<Settings::Untrusted>());
}

void TestSettings::a_failed_write_leaves_the_file_as_it_was_data()
{
    QTest::addColumn<QString>("obstruct");

    QTest::newRow("folder read-only") << "mount --bind /var/lib/vestrand /var/lib/vestrand &&"
                                         " mount -o remount,bind,ro /var/lib/vestrand";
    QTest::newRow("folder full")
        << "cp -a /var/lib/vestrand /run/vestrand.saved &&"
           " mount -t tmpfs -o size=64k settings-full /var/lib/vestrand &&"
           " cp -a /run/vestrand.saved/. /var/lib/vestrand/ && rm -r /run/vestrand.saved &&"
           " { dd if=/dev/zero of=/var/lib/vestrand/filler bs=4k 2>/dev/null; true; }";
}

// Also for the writes that come after: QSettings would keep the failed change
// in memory and write it with the next one.
void TestSettings::a_failed_write_leaves_the_file_as_it_was()
{
    QFETCH(QString, obstruct);

    QVERIFY(Settings().set(Settings::EnabledKey, true));
    QVERIFY(Settings().set(Settings::ValidationEnabledKey, false));
    QVERIFY(shell(obstruct));

    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to write setting \"developermode/validationEnabled\"");
    QVERIFY(!Settings().set(Settings::ValidationEnabledKey, true));
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to write setting \"developermode/homeDebugEnabled\"");
    QVERIFY(!Settings().set(Settings::HomeDebugEnabledKey, true));
    QCOMPARE(Settings().get(Settings::ValidationEnabledKey).toBool(), false);
    QVERIFY(!Settings().get(Settings::HomeDebugEnabledKey).isValid());

    QVERIFY(shell(QStringLiteral("umount /var/lib/vestrand")));
    QVERIFY(Settings().set(Settings::SilentInstallationEnabledKey, true));
    QSettings file(File, QSettings::IniFormat);
    QCOMPARE(file.allKeys(),
             (QStringList{"developermode/enabled", "developermode/silentInstallationEnabled",
                          "developermode/validationEnabled"}));
    QCOMPARE(file.value("developermode/validationEnabled").toString(), QStringLiteral("false"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
