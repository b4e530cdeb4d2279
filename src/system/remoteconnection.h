#pragma once

#include "buspeer.h"

#include <QStringList>

// The connection manager's firewall plug-in.
class Firewall
{
public:
    // What "GetIptablesContent" answered.
    struct Content
    {
        int valueCount = 0;
        // Value 1 read as an integer; 0 when absent or not a number.
        int resultCode = 0;
        // Value 3; empty when absent or not a list of strings.
        QStringList rules;
    };

    Firewall();

    // False with the reply's error message when the answer is not a method return.
    bool getIptablesContent(const QString &table, Content *content, QString *errorMessage) const;

    // False with the reply's error message unless it answered a result code of type q.
    bool rulePort(const QString &table, const QString &chain, const QString &target,
                  quint16 reserved, quint16 port, uint protocol, quint16 operation,
                  quint16 *resultCode, QString *errorMessage) const;

private:
    BusPeer m_peer;
};

// The password manager.
class PasswordManager
{
public:
    PasswordManager();

    // False with the error message on an error reply.
    bool setRemoteLoginEnabled(bool enabled, QString *errorMessage) const;

private:
    BusPeer m_peer;
};
