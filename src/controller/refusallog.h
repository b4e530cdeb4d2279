#pragma once

#include <QHash>
#include <QObject>
#include <QSet>

class QTimer;

// Keeps refused requests from flooding the log: the first refusal of a
// caller in each second is logged in full, the others of that second are
// counted and told as one line when the second is over.
class RefusalLog : public QObject
{
    Q_OBJECT

public:
    explicit RefusalLog(QObject *parent);

    // True when the refusal of a request of `pid` is to be logged now;
    // otherwise it is counted.
    bool admit(uint pid);

private:
    void tellCounted();

    QTimer *m_second;
    QSet<uint> m_logged;
    QHash<uint, int> m_counted;
};
