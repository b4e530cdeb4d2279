// The settings file, on the simulated device's own /var/lib.
#include "settings/settings.h"

#include <QDir>
#include <QFile>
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
    void names_every_key_data();
    void names_every_key();
    void reads_nothing_without_a_file();
    void writes_booleans_that_read_back_in_a_new_object();
    void ignores_unknown_keys();
    void falls_back_to_the_organisation_file();
    void objects_share_the_file();
    void warns_when_a_write_fails();
};

void TestSettings::init()
{
    QFile::remove(File);
    QFile::remove(Fallback);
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
    Settings().set(Settings::EnabledKey, true);
    Settings().set(Settings::UsbDevModeKey, false);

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
    settings.set(Settings::Key(10), true);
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

    QTest::ignoreMessage(QtWarningMsg, "Failed to write setting \"developermode/enabled\"");
    Settings().set(Settings::EnabledKey, true);
    QVERIFY(!Settings().get(Settings::EnabledKey).isValid());

    QFile::remove(QStringLiteral("/var/lib/vestrand"));
    QDir().rename(QStringLiteral("/var/lib/vestrand.saved"), QStringLiteral("/var/lib/vestrand"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
