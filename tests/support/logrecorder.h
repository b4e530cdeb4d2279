#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records the lines logged while it lives, from any thread: those of one
// category as "level: text" (for example "debug: Iptables error 3"), or, made
// without a category, those of every category as "level category: text".
// Lines it does not record go on to the handler installed before.
class LogRecorder
{
public:
    explicit LogRecorder(const char *category = nullptr)
    {
        QMutexLocker lock(&s_mutex);
        s_category = category;
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    ~LogRecorder() { qInstallMessageHandler(s_previous); }

    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

    // The lines of one level ("debug", "info", "warning").
    QStringList linesOf(const QString &level) const
    {
        QStringList result;
        for (const QString &line : lines()) {
            if (line.startsWith(level + QLatin1Char(' ')) ||
                line.startsWith(level + QLatin1Char(':')))
                result << line;
        }
        return result;
    }

    void clear()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        static const char *const levels[] = {"debug", "warning", "critical", "fatal", "info"};
        const QString level = QString::fromLatin1(levels[type]);
        QMutexLocker lock(&s_mutex);
        if (!s_category) {
            s_lines << level + QLatin1Char(' ') + QString::fromLatin1(context.category) +
                           QStringLiteral(": ") + message;
        } else if (qstrcmp(context.category, s_category) == 0) {
            s_lines << level + QStringLiteral(": ") + message;
        } else {
            lock.unlock();
            s_previous(type, context, message);
        }
    }

    static inline QMutex s_mutex;
    static inline const char *s_category = nullptr;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};
