#include "commands.h"
#include "developermodeclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>

#include <cstdio>
#include <limits>

namespace {
const int DefaultTimeoutSeconds = 600;

const char Description[] =
    "Shows and switches the developer features of this device.\n"
    "\n"
    "Commands:\n"
    "  status [--json=MODE]         every feature's state, whether the service is\n"
    "                               blocked, and its last failure (the default)\n"
    "  enable                       enable developer mode (it stays enabled)\n"
    "  remote on|off                remote connection: SSH through the firewall, remote login\n"
    "  validation on|off            validation\n"
    "  silent-install on|off        silent installation\n"
    "  autotest on|off              UI auto testing\n"
    "  home-debug on|off [--force]  debug symbols in /home; --force: when the root file\n"
    "                               system lacks room to move them back, delete them\n"
    "  block                        block the service: every feature reads as off\n"
    "  unblock                      unblock it; on a locked device once it is unlocked\n"
    "A feature's command without on or off prints its state, on or off.\n"
    "\n"
    "Requests that go on in the background are waited for.\n"
    "Exit status: 0 on success, 1 when the service refused or failed (its message\n"
    "and what to do next go to stderr), and on a usage error.";

int usageError(const QString &message)
{
    (void)fprintf(stderr, "devmodectl: %s\nTry 'devmodectl --help'.\n", qPrintable(message));
    return ExitFailure;
}

// "--json" alone, as earlier versions took it, is "--json=short".
QStringList withJsonMode(QStringList commandLine)
{
    for (int index = 1; index < commandLine.size(); ++index) {
        if (commandLine.at(index) == QLatin1String("--"))
            break;
        if (commandLine.at(index) == QLatin1String("--json"))
            commandLine[index] = QStringLiteral("--json=short");
    }
    return commandLine;
}

bool parseJsonMode(const QString &word, JsonMode *mode)
{
    static const QHash<QString, JsonMode> modes{{QStringLiteral("off"), JsonMode::Off},
                                                {QStringLiteral("short"), JsonMode::Short},
                                                {QStringLiteral("pretty"), JsonMode::Pretty}};
    const auto found = modes.constFind(word);
    if (found == modes.constEnd())
        return false;
    *mode = *found;
    return true;
}

// "on" or "off" into `enable`.
bool parseSwitch(const QString &word, bool *enable)
{
    // Any other word, "ON" included, is refused and leaves `enable` as it was.
    if (word != QLatin1String("on") && word != QLatin1String("off"))
        return false;
    *enable = word == QLatin1String("on");
    return true;
}

enum Action { ShowStatus, ShowFeature, SwitchFeature, Block, Unblock };

// What the command line asks for.
struct Invocation
{
    Action action = ShowStatus;
    const Feature *feature = nullptr; // for ShowFeature and SwitchFeature
    bool enable = true;
    bool force = false;
    JsonMode json = JsonMode::Off;
    int timeoutSeconds = DefaultTimeoutSeconds;
};

// Reads the command line into `invocation`; false with the complaint in
// `error` on a usage error. Shows the help or the version and exits when
// asked for it.
bool parse(const QStringList &commandLine, Invocation *invocation, QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    // Not addHelpOption(): its --help-all would list options of Qt programs
    // with windows, which devmodectl does not take.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("status, or a feature's command alone: print JSON, on one line (short, "
                       "also --json alone) or indented (pretty); off prints text."),
        QStringLiteral("mode"), QStringLiteral("off"));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("home-debug: see above."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Wait at most <seconds> for a request to finish (default %1).")
            .arg(DefaultTimeoutSeconds),
        QStringLiteral("seconds"), QString::number(DefaultTimeoutSeconds));
    parser.addOptions({help, version, json, force, timeout});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("What to do, see above."),
                                 QStringLiteral("[command [on|off]]"));
    if (!parser.parse(commandLine)) {
        *error = parser.errorText();
        return false;
    }
    if (parser.isSet(help))
        parser.showHelp(ExitSuccess);
    if (parser.isSet(version))
        parser.showVersion();

    // Without a command it shows the status.
    QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        arguments << QStringLiteral("status");
    const QString command = arguments.first();
    const int maxTimeout = std::numeric_limits<int>::max() / 1000;
    bool timeoutValid = false;
    invocation->timeoutSeconds = parser.value(timeout).toInt(&timeoutValid);
    if (!timeoutValid || invocation->timeoutSeconds <= 0 ||
        invocation->timeoutSeconds > maxTimeout) {
        *error = QStringLiteral("--timeout needs a number of seconds from 1 to %1").arg(maxTimeout);
        return false;
    }
    if (!parseJsonMode(parser.value(json), &invocation->json)) {
        *error =
            QStringLiteral("--json takes pretty, short or off, not '%1'").arg(parser.value(json));
        return false;
    }
    invocation->force = parser.isSet(force);
    if (invocation->force && command != QLatin1String("home-debug")) {
        *error = QStringLiteral("--force goes with home-debug only");
        return false;
    }

    invocation->feature = featureForCommand(command);
    if (invocation->feature)
        invocation->action = SwitchFeature;
    else if (command == QLatin1String("status"))
        invocation->action = ShowStatus;
    else if (command == QLatin1String("block"))
        invocation->action = Block;
    else if (command == QLatin1String("unblock"))
        invocation->action = Unblock;
    else {
        *error = QStringLiteral("unknown command '%1'").arg(command);
        return false;
    }
    const bool takesSwitch = invocation->feature && !invocation->feature->oneWay;
    if (takesSwitch && arguments.size() == 1)
        invocation->action = ShowFeature;
    if (arguments.size() > (takesSwitch ? 2 : 1)) {
        *error = takesSwitch ? QStringLiteral("%1 takes on or off").arg(command)
                             : QStringLiteral("%1 takes no arguments").arg(command);
        return false;
    }
    if (takesSwitch && arguments.size() == 2 &&
        !parseSwitch(arguments.at(1), &invocation->enable)) {
        *error = QStringLiteral("%1 takes on or off, not '%2'").arg(command, arguments.at(1));
        return false;
    }
    if (invocation->json != JsonMode::Off && invocation->action != ShowStatus &&
        invocation->action != ShowFeature) {
        *error = QStringLiteral("--json goes with status or a feature's command alone");
        return false;
    }
    if (invocation->force && invocation->action != SwitchFeature) {
        *error = QStringLiteral("--force goes with home-debug on or off only");
        return false;
    }
    return true;
}

int run(const Invocation &invocation)
{
    DeveloperModeClient client;
    if (!client.isConnected()) {
        (void)fprintf(stderr, "devmodectl: %s\n", qPrintable(client.errorText()));
        return ExitFailure;
    }
    Commands commands(&client, invocation.timeoutSeconds);
    switch (invocation.action) {
    case ShowStatus:
        return commands.status(invocation.json);
    case ShowFeature:
        return commands.showFeature(*invocation.feature, invocation.json);
    case SwitchFeature:
        return commands.switchFeature(*invocation.feature, invocation.enable, invocation.force);
    case Block:
        return commands.setBlocked(true);
    case Unblock:
        return commands.setBlocked(false);
    }
    return ExitFailure;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devmodectl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DEVMODECTL_VERSION));

    Invocation invocation;
    QString error;
    if (!parse(withJsonMode(QCoreApplication::arguments()), &invocation, &error))
        return usageError(error);
    return run(invocation);
}
