#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// Tells the user on stderr that the client is waiting: a spinner with the
// elapsed time on a terminal, a plain line now and then otherwise.
class Progress : public QObject
{
    Q_OBJECT

public:
    Progress(const QString &what, int timeoutSeconds);
    ~Progress() override;

private:
    void show();

    QString m_what;
    bool m_terminal;
    int m_frame = 0;
    QElapsedTimer m_elapsed;
    QTimer m_ticker;
};
