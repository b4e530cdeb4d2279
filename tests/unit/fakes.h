#pragma once

// Stand-ins for the controller's collaborators. All three write what they are
// asked, in the order asked, into one journal shared between them (for
// example "setRemoteLoginEnabled(true)" or "set(developermode/enabled, true)"),
// so a test can check the order across the facade, the key manager and the
// settings store. A call whose journal entry is in `failing` reports failure.

#include "settings/settings.h"
#include "system/publickeymanager.h"
#include "system/system.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVariant>

inline QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

class Recorder
{
public:
    explicit Recorder(QStringList &journal) : m_journal(journal) {}

    // Journal entries of the calls that are to report failure.
    QSet<QString> failing;

protected:
    void record(const QString &entry) { m_journal.append(entry); }
    bool answer(const QString &entry)
    {
        record(entry);
        return !failing.contains(entry);
    }

private:
    QStringList &m_journal;
};

class FakeSystem : public System, public Recorder
{
public:
    explicit FakeSystem(QStringList &journal) : System(Unconnected{}), Recorder(journal) {}

    QSet<uint> privilegedPids;
    // Who each process runs as; a pid without an entry names no process.
    QHash<uint, ProcessOwner> owners;
    bool unlocked = true;
    bool debugTreesLaidOut = true;

    bool isPrivilegedProcess(uint pid) override
    {
        record(QStringLiteral("isPrivilegedProcess(%1)").arg(pid));
        return privilegedPids.contains(pid);
    }
    void installDeveloperModePackages() override
    {
        record(QStringLiteral("installDeveloperModePackages()"));
    }
    bool setRemoteConnectionsAllowed(bool allow) override
    {
        return answer(QStringLiteral("setRemoteConnectionsAllowed(%1)").arg(flagText(allow)));
    }
    bool setRemoteLoginEnabled(bool enable) override
    {
        return answer(QStringLiteral("setRemoteLoginEnabled(%1)").arg(flagText(enable)));
    }
    bool moveDebugSymbols(bool toHome, bool force) override
    {
        record(QStringLiteral("moveDebugSymbols(%1, %2)").arg(flagText(toHome), flagText(force)));
        return true;
    }
    // Queries, not changes: they are not journaled.
    bool debugSymbolsLaidOut(bool) override { return debugTreesLaidOut; }
    bool processOwner(uint pid, ProcessOwner *owner) override
    {
        if (!owners.contains(pid))
            return false;
        *owner = owners.value(pid);
        return true;
    }
    bool setUnitEnabled(const QString &unit, bool enable) override
    {
        return answer(QStringLiteral("setUnitEnabled(%1, %2)").arg(unit, flagText(enable)));
    }
    bool setAutoTestPreload(bool enable) override
    {
        return answer(QStringLiteral("setAutoTestPreload(%1)").arg(flagText(enable)));
    }
    void initializeUsbModes() override { record(QStringLiteral("initializeUsbModes()")); }
    bool isDeviceUnlocked() override
    {
        record(QStringLiteral("isDeviceUnlocked()"));
        return unlocked;
    }

    // The outcomes that the real facade reports later, from the event loop.
    void reportInstallation(bool installed) { emit developerModePackageInstalled(installed); }
    void reportMove(DebugMoveResult state) { emit debugSymbolsMoved(state); }
    void unlock()
    {
        unlocked = true;
        emit deviceUnlocked();
    }
};

class FakeSettings : public Settings, public Recorder
{
public:
    explicit FakeSettings(QStringList &journal) : Recorder(journal) {}

    // What the store holds.
    QHash<int, QVariant> values;

    // A bool is journaled as "true"/"false"; any other type shows its name,
    // so a write of something that is not a bool never matches a bool entry.
    bool set(Settings::Key key, const QVariant &value) override
    {
        const QString text = value.userType() == QMetaType::Bool
                                 ? flagText(value.toBool())
                                 : QStringLiteral("%1(%2)").arg(
                                       QString::fromLatin1(value.typeName()), value.toString());
        if (!answer(QStringLiteral("set(%1, %2)").arg(keyName(key), text)))
            return false;
        values.insert(key, value);
        return true;
    }
    QVariant get(Settings::Key key) override
    {
        record(QStringLiteral("get(%1)").arg(keyName(key)));
        return values.value(key);
    }
};

class FakeKeyManager : public PublicKeyManager, public Recorder
{
public:
    explicit FakeKeyManager(QStringList &journal) : Recorder(journal) {}

    bool trustPublicKeys() override { return answer(QStringLiteral("trustPublicKeys()")); }
};
