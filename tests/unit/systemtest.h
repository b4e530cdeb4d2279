#pragma once

// Helpers for the tests of the facade's modules against their mock peers.

#include "mockpeer.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records the lines logged in one category while it lives, as "level: text"
// (for example "debug: Iptables error 3"). Lines of other categories go on
// to the handler that was installed before.
class LogRecorder
{
public:
    explicit LogRecorder(const char *category = "devmode.system")
    {
        s_category = category;
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    ~LogRecorder() { qInstallMessageHandler(s_previous); }

    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    QStringList lines() const { return s_lines; }
    void clear() { s_lines.clear(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (qstrcmp(context.category, s_category) != 0) {
            s_previous(type, context, message);
            return;
        }
        static const char *const levels[] = {"debug", "warning", "critical", "fatal", "info"};
        s_lines << QString::fromLatin1(levels[type]) + QStringLiteral(": ") + message;
    }

    static inline const char *s_category = nullptr;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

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
