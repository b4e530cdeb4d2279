#include "peerreply.h"

#include "logging.h"
#include "peers/systemdmanager.h"
#include "system.h"

namespace {
const QString ReplaceMode = QStringLiteral("replace");
} // namespace

// Enables and starts, or disables and stops, a unit; the second call is only
// made when systemd accepted the first. The jobs are not waited for.
bool System::setUnitEnabled(const QString &unit, bool enable)
{
    const SystemdManager systemd;
    if (enable) {
        if (!checkReply(systemd.enableUnitFiles({unit}, false, false)))
            return false;
        return checkReply(systemd.startUnit(unit, ReplaceMode));
    }
    if (!checkReply(systemd.disableUnitFiles({unit}, false)))
        return false;
    return checkReply(systemd.stopUnit(unit, ReplaceMode));
}
