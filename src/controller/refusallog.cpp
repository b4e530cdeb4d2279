/*
 * Limits refusal logging per pid: the first refusal opens a one-second window, whose end reports
 * the surplus and empties both containers.
 */
#include "refusallog.h"

#include "logging.h"

#include <QTimer>

namespace {
constexpr int WindowMs = 1000;
} // namespace

RefusalLog::RefusalLog(QObject *parent) : QObject(parent), m_second(new QTimer(this))
{
    m_second->setSingleShot(true);
    m_second->setInterval(WindowMs);
    connect(m_second, &QTimer::timeout, this, &RefusalLog::tellCounted);
}

bool RefusalLog::admit(uint pid)
{
    // Later refusals do not restart a running window, so a steady stream cannot postpone the
    // report.
    if (!m_second->isActive())
        m_second->start();
    if (!m_logged.contains(pid)) {
        m_logged.insert(pid);
        return true;
    }
    // Five refusals from one pid leave 4 here.
    ++m_counted[pid];
    return false;
}

void RefusalLog::tellCounted()
{
    for (auto counted = m_counted.constBegin(); counted != m_counted.constEnd(); ++counted)
        qCWarning(lcDevMode) << counted.value() << "more refused requests from" << counted.key();
    m_counted.clear();
    m_logged.clear();
}
