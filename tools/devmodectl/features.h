#pragma once

#include <QString>

// A developer feature as the service offers it: the methods that read and
// switch it and the signal that announces its changes.
struct Feature
{
    const char *command; // word on the command line
    const char *label;   // for people
    const char *jsonKey; // for scripts
    const char *getter;
    const char *setter;
    const char *changeSignal;
    bool takesForce; // the setter's second argument, `force`
    bool oneWay;     // only ever switched on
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

// The service's message for its error code `code`; empty for 0 and unknown codes.
QString errorMessage(int code);
