#include "features.h"

namespace {
using Proxy = DevelopermodeProxy;

const Feature Features[FeatureCount] = {
    {"enable",
     "developer mode",
     "developerMode",
     &Proxy::IsEnabled,
     [](Proxy &service, bool enable, bool) { return service.SetEnabled(enable); },
     &Proxy::EnabledChanged,
     true,
     false,
     {PackageInstallationFailed, NoError}},
    {"remote",
     "remote connection",
     "remoteConnection",
     &Proxy::IsRemoteConnectionEnabled,
     [](Proxy &service, bool enable, bool) { return service.SetRemoteConnectionEnabled(enable); },
     &Proxy::RemoteConnectionEnabledChanged,
     false,
     false,
     {NoError, NoError}},
    {"validation",
     "validation",
     "validation",
     &Proxy::IsValidationEnabled,
     [](Proxy &service, bool enable, bool) { return service.SetValidationEnabled(enable); },
     &Proxy::ValidationEnabledChanged,
     false,
     false,
     {NoError, NoError}},
    {"silent-install",
     "silent installation",
     "silentInstallation",
     &Proxy::IsSilentInstallationEnabled,
     [](Proxy &service, bool enable, bool) { return service.SetSilentInstallationEnabled(enable); },
     &Proxy::SilentInstallationEnableChanged,
     false,
     false,
     {NoError, NoError}},
    {"home-debug",
     "home debug",
     "homeDebug",
     &Proxy::IsHomeDebugEnabled,
     [](Proxy &service, bool enable, bool force) {
         // The one request that passes `force` on; the other lambdas leave that parameter unnamed.
         return service.SetHomeDebugEnabled(enable, force);
     },
     &Proxy::HomeDebugEnabledChanged,
     false,
     true,
     {DebugSymbolsMoveFailed, NotEnoughSpace}},
    {"autotest",
     "UI auto testing",
     "autoTestUi",
     &Proxy::IsAutoTestUIEnabled,
     [](Proxy &service, bool enable, bool) { return service.SetAutoTestUIEnabled(enable); },
     &Proxy::AutoTestUIEnabledChanged,
     false,
     false,
     {NoError, NoError}},
};
} // namespace

const Feature &feature(FeatureId id)
{
    // The index is not checked: `id` must be below FeatureCount.
    return Features[id];
}

const Feature *featureForCommand(const QString &command)
{
    for (const Feature &candidate : Features) {
        // The match is exact and case-sensitive. Words such as "status" or "block" have no entry
        // and give nullptr, which parse() relies on to tell them from features.
        if (command == QLatin1String(candidate.command))
            return &candidate;
    }
    return nullptr;
}
