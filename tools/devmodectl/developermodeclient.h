#pragma once

#include "developermodeproxy.h"
#include "errorcodes.h"
#include "features.h"

#include <QDBusServiceWatcher>
#include <QObject>

// Every feature's state and the last error, as the service reports them.
struct ServiceStatus
{
    bool enabled[FeatureCount] = {};
    int lastError = 0;
};

// The developer mode service on the system bus. Each call blocks until the
// service answered; a call that fails returns false and leaves the reason in
// errorText(): for a request the service refused or failed, the service's own
// message, whose code is then errorCode().
class DeveloperModeClient : public QObject
{
    Q_OBJECT

public:
    explicit DeveloperModeClient(QObject *parent = nullptr);

    bool isConnected();

    // Delivers the feature's change signal as changed(). The subscription is in
    // place before any call made afterwards reaches the service.
    bool subscribe(const Feature &feature);

    bool state(const Feature &feature, bool *enabled);
    // `force` goes only to the request that takes it.
    bool request(const Feature &feature, bool enable, bool force);
    bool setBlocked(bool blocked);
    bool lastError(int *code);
    bool status(ServiceStatus *status);

    QString errorText() const { return m_errorText; }
    // NoError when the last failure was not the service's own answer.
    ErrorCode errorCode() const { return m_errorCode; }
    // True when the last call failed because no service answered: it was not
    // running and could not be started, it ended before it replied, or it
    // did not reply in time.
    bool serviceMissing() const { return m_serviceMissing; }
    // The bus's unique name of the service that answered the last call that
    // succeeded: another one means the service was started again in between.
    QString answeredBy() const { return m_answeredBy; }

signals:
    void changed(bool enabled);
    // The service left the bus, or (`back`) took its name again.
    void serviceGone();
    void serviceBack();

private:
    bool answered(QDBusPendingCall call);

    DevelopermodeProxy m_service;
    QDBusServiceWatcher m_watcher;
    QString m_errorText;
    ErrorCode m_errorCode = NoError;
    bool m_serviceMissing = false;
    QString m_answeredBy;
};

// True when the states read as they do while the service is blocked: validation
// on and everything else off. A blocked service always shows this, an
// unblocked one too where developer mode is off and validation stored as on
// (a provisioned settings file): only where it is missing is the answer sure.
bool showsBlockedView(const ServiceStatus &status);
