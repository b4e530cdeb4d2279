#pragma once

#include <QString>
#include <QVariant>

// The persisted developer-mode state: one INI file, /var/lib/vestrand/vestrand.conf.
// Nothing is cached; every call opens the file, every write is on disk on return.
class Settings
{
public:
    enum Key {
        EnabledKey = 0,
        RemoteConnectionEnabledKey = 1,
        ValidationEnabledKey = 2,
        SilentInstallationEnabledKey = 3,
        HomeDebugEnabledKey = 4,
        ServiceBlockedKey = 5,
        InitializedKey = 6,
        UsbDevModeKey = 7,
        UsbDevModeConfigKey = 8,
        UiAutoTestsEnabledKey = 9,
        // Records of a change that acts on the device, true from before its
        // first step until its flag holds the outcome (see DeveloperMode).
        RemoteConnectionChangingKey = 10,
        AutoTestUiChangingKey = 11,
        ServiceBlockedChangingKey = 12,
    };

    Settings();
    virtual ~Settings();

    // What get() answers for every key while the file, or the folder it is
    // in, could have been changed by someone other than root: no value of
    // the store's own, and false to QVariant::toBool.
    struct Untrusted
    {
    };

    // True when the value reached the file. A value that did not leaves the
    // file as it was, also for later writes. Nothing is written through a
    // link or into a file that was not root's own (see settingsplace.h).
    virtual bool set(Settings::Key key, const QVariant &value);
    // The stored value, an invalid QVariant when none is stored, or Untrusted.
    virtual QVariant get(Settings::Key key);

    // The key text of `key` in the file, or an empty string for an unknown key.
    static QString keyName(Settings::Key key);

    // Makes this process the file's one daemon for the rest of its life; false
    // while another process is. A settings folder that cannot be made or
    // opened (a read-only /var/lib) guards nothing: true, and the daemon
    // serves, refusing the changes that it cannot store.
    static bool claimForProcess();
};

Q_DECLARE_METATYPE(Settings::Untrusted)
