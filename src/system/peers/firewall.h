#pragma once

#include "system/buspeer.h"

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

    // Any method return answers; its values are read as far as they go.
    PeerReply<Content> getIptablesContent(const QString &table) const;

    // Answers with the result code, of type q.
    PeerReply<quint16> rulePort(const QString &table, const QString &chain, const QString &target,
                                quint16 reserved, quint16 port, uint protocol,
                                quint16 operation) const;

private:
    BusPeer m_peer;
};
