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
        UiAutoTestsChangingKey = 11,
        ServiceBlockedChangingKey = 12,
    };

    Settings();
    virtual ~Settings();

    // True when the value reached the file. A value that did not leaves the
    // file as it was, also for later writes.
    virtual bool set(Settings::Key key, const QVariant &value);
    virtual QVariant get(Settings::Key key);

    // The key text of `key` in the file, or an empty string for an unknown key.
    static QString keyName(Settings::Key key);

    // Makes this process the file's one daemon for the rest of its life; false
    // while another process is.
    static bool claimForProcess();
};
