#include "units.h"

#include "peerreply.h"
#include "peers/systemdmanager.h"

namespace {
const QString ReplaceMode = QStringLiteral("replace");
} // namespace

// The second call is only made when systemd accepted the first. The jobs are
// not waited for.
bool Units::setEnabled(const QString &unit, bool enable)
{
    const SystemdManager systemd;
    if (enable) {
        if (!answered(systemd.enableUnitFiles({unit}, false, false)))
            return false;
        return answered(systemd.startUnit(unit, ReplaceMode));
    }
    if (!answered(systemd.disableUnitFiles({unit}, false)))
        return false;
    return answered(systemd.stopUnit(unit, ReplaceMode));
}
