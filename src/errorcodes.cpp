/*
 * Maps error codes to fixed texts and back. The reverse search compares against errorMessage()
 * itself, so there is one table to maintain, and its texts must stay distinct for a code to
 * survive the round trip.
 */
#include "errorcodes.h"

QString errorMessage(ErrorCode code)
{
    switch (code) {
    case NoError:
        return QString();
    case DeveloperModeAlreadyEnabled:
        return QStringLiteral("Once enabled developer mode can not be disabled");
    case ServiceBlocked:
        return QStringLiteral("Changes can not be done right now");
    case DeveloperModeDisabled:
        return QStringLiteral("Can not make changes while developer mode is disabled");
    case AccessDenied:
        return QStringLiteral("Access denied");
    case PackageInstallationFailed:
        return QStringLiteral("Failed to install additional developer mode packages");
    case RemoteConnectionChangeFailed:
        return QStringLiteral("Failed to allow remote connections");
    case RemoteLoginChangeFailed:
        return QStringLiteral("Failed to enable remote login");
    case DebugSymbolsMoveFailed:
        return QStringLiteral("Failed to move debug symbols");
    case NotEnoughSpace:
        return QStringLiteral("Not enough space to move debug symbols back to root");
    case PublicKeysTrustFailed:
        return QStringLiteral("Failed to add public keys to the trusted ones");
    case AutoTestServiceChangeFailed:
        return QStringLiteral("Failed to change ui auto test service state");
    case PreloadPermissionsFailed:
        return QStringLiteral("Can not process preload permissions file");
    case SettingsWriteFailed:
        return QStringLiteral("Failed to store the setting");
    }
    // Reached by a number outside the enum, such as 99. With no default case, compilers can warn
    // about an enumerator left out of the switch.
    return QString();
}

ErrorCode errorCodeOf(const QString &message)
{
    // Relies on consecutive codes, 1 to 13: one added after SettingsWriteFailed is not found until
    // this bound moves. "Access denied" matches at 4.
    for (int code = DeveloperModeAlreadyEnabled; code <= SettingsWriteFailed; ++code) {
        if (!message.isEmpty() && message == errorMessage(ErrorCode(code)))
            return ErrorCode(code);
    }
    return NoError;
}
