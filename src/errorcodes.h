#pragma once

#include <QString>

// The developer mode service's error codes. LastError on the bus returns the
// number; error replies and the command-line client show the message.
enum ErrorCode : qint32 {
    NoError = 0,
    DeveloperModeAlreadyEnabled = 1,
    ServiceBlocked = 2,
    DeveloperModeDisabled = 3,
    AccessDenied = 4,
    PackageInstallationFailed = 5,
    RemoteConnectionChangeFailed = 6,
    RemoteLoginChangeFailed = 7,
    DebugSymbolsMoveFailed = 8,
    NotEnoughSpace = 9,
    PublicKeysTrustFailed = 10,
    AutoTestServiceChangeFailed = 11,
    PreloadPermissionsFailed = 12,
    SettingsWriteFailed = 13,
};

// The fixed message of `code`; empty for NoError and for a number that is no code.
QString errorMessage(ErrorCode code);

// The code whose message is `message`; NoError for any other text.
ErrorCode errorCodeOf(const QString &message);
