#pragma once

#include "developermodeproxy.h"
#include "errorcodes.h"

#include <QString>

// A developer feature as the service offers it: the methods that read and
// switch it and the signal that announces its changes.
struct Feature
{
    const char *command; // word on the command line
    const char *label;   // for people
    const char *jsonKey; // for scripts
    QDBusPendingReply<bool> (DevelopermodeProxy::*getter)();
    // Sends the switch request; `force` goes only to the one that takes it.
    QDBusPendingReply<bool> (*request)(DevelopermodeProxy &service, bool enable, bool force);
    void (DevelopermodeProxy::*changed)(bool enabled);
    bool oneWay;          // only ever switched on
    bool movesDebugTrees; // its change is a debug tree move
    // How the work that goes on after the reply can fail, the usual way first;
    // NoError where nothing goes on after the reply.
    ErrorCode backgroundFailures[2];
};

enum FeatureId {
    DeveloperModeFeature,
    RemoteConnectionFeature,
    ValidationFeature,
    SilentInstallationFeature,
    HomeDebugFeature,
    AutoTestUiFeature,
    FeatureCount,
};

// The features in the order of the status table.
const Feature &feature(FeatureId id);

// The feature switched by `command`, or nullptr.
const Feature *featureForCommand(const QString &command);
