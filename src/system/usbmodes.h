#pragma once

#include "buspeer.h"

// The USB mode daemon. Every method answers a single string; an error reply or
// a first value of another type is a failed call, reported with the reply's
// error message.
class UsbModeDaemon
{
public:
    UsbModeDaemon();

    // The current (target) and the default (configured) USB mode.
    bool getTargetState(QString *mode, QString *errorMessage) const;
    bool getConfig(QString *mode, QString *errorMessage) const;

    bool setMode(const QString &mode, QString *errorMessage) const;
    bool setConfig(const QString &mode, QString *errorMessage) const;
    bool hideMode(const QString &mode, QString *errorMessage) const;
    bool unhideMode(const QString &mode, QString *errorMessage) const;

private:
    bool callForString(const QString &method, const QVariantList &arguments, QString *value,
                       QString *errorMessage) const;

    BusPeer m_peer;
};

// True when the system runs in the emulator (its marker file exists).
bool runsInEmulator();
