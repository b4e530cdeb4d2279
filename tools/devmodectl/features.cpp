#include "features.h"

namespace {
const Feature Features[FeatureCount] = {
    {"enable", "developer mode", "developerMode", "IsEnabled", "SetEnabled", "EnabledChanged",
     false, true},
    {"remote", "remote connection", "remoteConnection", "IsRemoteConnectionEnabled",
     "SetRemoteConnectionEnabled", "RemoteConnectionEnabledChanged", false, false},
    {"validation", "validation", "validation", "IsValidationEnabled", "SetValidationEnabled",
     "ValidationEnabledChanged", false, false},
    {"silent-install", "silent installation", "silentInstallation", "IsSilentInstallationEnabled",
     "SetSilentInstallationEnabled", "SilentInstallationEnableChanged", false, false},
    {"home-debug", "home debug", "homeDebug", "IsHomeDebugEnabled", "SetHomeDebugEnabled",
     "HomeDebugEnabledChanged", true, false},
    {"autotest", "UI auto testing", "autoTestUi", "IsAutoTestUIEnabled", "SetAutoTestUIEnabled",
     "AutoTestUIEnabledChanged", false, false},
};

// The service answers LastError with a code only; its messages are these.
const char *const Messages[] = {
    "",
    "Once enabled developer mode can not be disabled",
    "Changes can not be done right now",
    "Can not make changes while developer mode is disabled",
    "Access denied",
    "Failed to install additional developer mode packages",
    "Failed to allow remote connections",
    "Failed to enable remote login",
    "Failed to move debug symbols",
    "Not enough space to move debug symbols back to root",
    "Failed to add public keys to the trusted ones",
    "Failed to change ui auto test service state",
    "Can not process preload permissions file",
};
} // namespace

const Feature &feature(FeatureId id)
{
    return Features[id];
}

const Feature *featureForCommand(const QString &command)
{
    for (const Feature &candidate : Features) {
        if (command == QLatin1String(candidate.command))
            return &candidate;
    }
    return nullptr;
}

QString errorMessage(int code)
{
    if (code < 0 || code >= int(sizeof(Messages) / sizeof(Messages[0])))
        return QString();
    return QString::fromLatin1(Messages[code]);
}
