#pragma once

// Helpers for the tests of the facade's modules against their mock peers.

#include "logrecorder.h"
#include "mockpeer.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// A value as "type:value" with its D-Bus type, e.g. "q:22" or "as:[a,b]".
inline QString typedText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("b:true") : QStringLiteral("b:false");
    case QMetaType::UShort:
        return QStringLiteral("q:") + value.toString();
    case QMetaType::Int:
        return QStringLiteral("i:") + value.toString();
    case QMetaType::UInt:
        return QStringLiteral("u:") + value.toString();
    case QMetaType::QString:
        return QStringLiteral("s:") + value.toString();
    case QMetaType::QStringList:
        return QStringLiteral("as:[") + value.toStringList().join(QLatin1Char(',')) +
               QLatin1Char(']');
    default:
        return QStringLiteral("?:") + QString::fromLatin1(value.typeName());
    }
}

// The calls a mock received, as "method(type:value,...)", in order; only
// those of `methods` when it is given.
inline QStringList callTexts(const MockPeer &peer, const QStringList &methods = {})
{
    QStringList texts;
    for (const MockCall &call : peer.calls()) {
        if (!methods.isEmpty() && !methods.contains(call.method))
            continue;
        QStringList arguments;
        for (const QVariant &argument : call.arguments)
            arguments << typedText(argument);
        texts << call.method + QLatin1Char('(') + arguments.join(QLatin1Char(',')) +
                     QLatin1Char(')');
    }
    return texts;
}
