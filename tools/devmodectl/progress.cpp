#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace {
const char Spinner[] = {'|', '/', '-', '\\'};
const int SpinnerInterval = 100;     // ms
const int PlainLineInterval = 10000; // ms
} // namespace

Progress::Progress(const QString &what, int timeoutSeconds)
    : m_what(what), m_terminal(isatty(STDERR_FILENO))
{
    m_elapsed.start();
    // Progress that cannot be shown is left out; the wait goes on.
    if (!m_terminal)
        (void)fprintf(stderr, "Waiting for %s (up to %d s)\n", qPrintable(m_what), timeoutSeconds);
    m_ticker.setInterval(m_terminal ? SpinnerInterval : PlainLineInterval);
    connect(&m_ticker, &QTimer::timeout, this, &Progress::show);
    m_ticker.start();
    show();
}

Progress::~Progress()
{
    if (m_terminal)
        (void)fputs("\r\033[K", stderr);
}

void Progress::show()
{
    const qint64 seconds = m_elapsed.elapsed() / 1000;
    if (m_terminal) {
        (void)fprintf(stderr, "\r%c Waiting for %s... %llds\033[K",
                      Spinner[m_frame++ % sizeof(Spinner)], qPrintable(m_what),
                      static_cast<long long>(seconds));
    } else if (seconds > 0) {
        (void)fprintf(stderr, "Still waiting for %s after %lld s\n", qPrintable(m_what),
                      static_cast<long long>(seconds));
    }
    (void)fflush(stderr);
}
