#include "commands.h"
#include "developermodeclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <limits>

namespace {
const int DefaultTimeoutSeconds = 600;

const char Description[] =
    "Shows and switches the developer features of this device.\n"
    "\n"
    "Commands:\n"
    "  status [--json]              every feature's state and the last error\n"
    "  enable                       enable developer mode (it stays enabled)\n"
    "  remote on|off                remote connection: SSH through the firewall, remote login\n"
    "  validation on|off            validation\n"
    "  silent-install on|off        silent installation\n"
    "  autotest on|off              UI auto testing\n"
    "  home-debug on|off [--force]  debug symbols in /home; --force: when the root file\n"
    "                               system lacks room to move them back, delete them\n"
    "  block                        block the service: every feature reads as off\n"
    "  unblock                      unblock it; on a locked device once it is unlocked\n"
    "\n"
    "Requests that go on in the background are waited for.\n"
    "Exit status: 0 on success, 1 when the service refused or failed (its message\n"
    "goes to stderr), 2 on a usage error.";

int usageError(const QString &message)
{
    fprintf(stderr, "devmodectl: %s\nTry 'devmodectl --help'.\n", qPrintable(message));
    return ExitUsage;
}

// "on" or "off" into `enable`.
bool parseSwitch(const QString &word, bool *enable)
{
    if (word != QLatin1String("on") && word != QLatin1String("off"))
        return false;
    *enable = word == QLatin1String("on");
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devmodectl"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("status: print one JSON object."));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("home-debug: see above."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Wait at most <seconds> for a request to finish (default %1).")
            .arg(DefaultTimeoutSeconds),
        QStringLiteral("seconds"), QString::number(DefaultTimeoutSeconds));
    parser.addOptions({json, force, timeout});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("What to do, see above."),
                                 QStringLiteral("command [on|off]"));
    if (!parser.parse(application.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitSuccess);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString command = arguments.first();
    bool timeoutValid = false;
    const int timeoutSeconds = parser.value(timeout).toInt(&timeoutValid);
    if (!timeoutValid || timeoutSeconds <= 0 ||
        timeoutSeconds > std::numeric_limits<int>::max() / 1000)
        return usageError(QStringLiteral("--timeout needs a number of seconds from 1 to %1")
                              .arg(std::numeric_limits<int>::max() / 1000));
    if (parser.isSet(json) && command != QLatin1String("status"))
        return usageError(QStringLiteral("--json goes with status only"));
    if (parser.isSet(force) && command != QLatin1String("home-debug"))
        return usageError(QStringLiteral("--force goes with home-debug only"));

    const Feature *feature = featureForCommand(command);
    const bool takesSwitch = feature && !feature->oneWay;
    const int expectedArguments = takesSwitch ? 2 : 1;
    if (!feature && command != QLatin1String("status") && command != QLatin1String("block") &&
        command != QLatin1String("unblock"))
        return usageError(QStringLiteral("unknown command '%1'").arg(command));
    if (arguments.size() != expectedArguments) {
        return usageError(takesSwitch ? QStringLiteral("%1 needs on or off").arg(command)
                                      : QStringLiteral("%1 takes no arguments").arg(command));
    }
    bool enable = true;
    if (takesSwitch && !parseSwitch(arguments.at(1), &enable))
        return usageError(
            QStringLiteral("%1 needs on or off, not '%2'").arg(command, arguments.at(1)));

    DeveloperModeClient client;
    Commands commands(&client, timeoutSeconds);
    if (!client.isConnected()) {
        fprintf(stderr, "devmodectl: %s\n", qPrintable(client.errorText()));
        return ExitFailure;
    }
    if (feature)
        return commands.switchFeature(*feature, enable, parser.isSet(force));
    if (command == QLatin1String("status"))
        return commands.status(parser.isSet(json));
    return commands.setBlocked(command == QLatin1String("block"));
}
