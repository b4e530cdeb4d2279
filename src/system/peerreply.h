#pragma once

#include "logging.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QString>

#include <utility>

// What every answer of a peer tells: ok() when it was a method return that
// the helper could read; otherwise the reply says why (an error reply carries
// its name and message; a return of other types, or no valid reply, none).
class PeerReplyBase
{
public:
    bool ok() const { return m_ok; }
    bool isErrorReply() const { return m_reply.type() == QDBusMessage::ErrorMessage; }
    QString errorName() const { return m_reply.errorName(); }
    QString errorMessage() const { return m_reply.errorMessage(); }
    // The types of what came, as a D-Bus signature.
    QString signature() const { return m_reply.signature(); }

protected:
    PeerReplyBase(const QDBusMessage &reply, bool ok) : m_reply(reply), m_ok(ok) {}

    static bool isMethodReturn(const QDBusMessage &reply)
    {
        return reply.type() == QDBusMessage::ReplyMessage;
    }

private:
    QDBusMessage m_reply;
    bool m_ok;
};

// The answer of one call to a peer, with the value it answered.
template<typename T = void> class PeerReply : public PeerReplyBase
{
public:
    // A method return whose first value reads as a T, as QDBusReply<T> reads it.
    explicit PeerReply(const QDBusMessage &reply) : PeerReply(reply, QDBusReply<T>(reply)) {}

    // Any method return, with the value that the helper read from it.
    PeerReply(const QDBusMessage &reply, T value)
        : PeerReplyBase(reply, isMethodReturn(reply)), m_value(std::move(value))
    {
    }

    // Meaningful when ok().
    const T &value() const { return m_value; }

private:
    PeerReply(const QDBusMessage &reply, const QDBusReply<T> &typed)
        : PeerReplyBase(reply, isMethodReturn(reply) && typed.isValid()), m_value(typed.value())
    {
    }

    T m_value;
};

// The answer of one call to a peer whose reply carries nothing that is read.
template<> class PeerReply<void> : public PeerReplyBase
{
public:
    // Any method return.
    explicit PeerReply(const QDBusMessage &reply) : PeerReplyBase(reply, isMethodReturn(reply)) {}
};

// True when the call answered. Otherwise logs, in "devmode.system", `failure`
// and the peer's error message, as a warning or, with `level` QtDebugMsg, as
// debug; without a `failure` text it warns with the error's name and message
// about an error reply, or about an invalid message.
inline bool answered(const PeerReplyBase &reply, const char *failure = nullptr,
                     QtMsgType level = QtWarningMsg)
{
    if (reply.ok())
        return true;
    if (!failure && reply.isErrorReply())
        qCWarning(lcSystem) << "Error reply" << reply.errorName() << reply.errorMessage();
    else if (!failure)
        qCWarning(lcSystem) << "Invalid message type";
    else if (level == QtDebugMsg)
        qCDebug(lcSystem) << failure << reply.errorMessage();
    else
        qCWarning(lcSystem) << failure << reply.errorMessage();
    return false;
}
