// Load client of the benchmark: times D-Bus calls on the system bus with plain
// libdbus (no event loop, no extra thread), so that the client adds as little
// as possible to what it measures. Every mode prints one JSON object.
//
//   loadclient latency DEST IFACE CALLS CALL...
//       CALLS rounds; each round makes every CALL once, in turn, so that the
//       calls share the same moments of the machine. Prints p50/p99/mean in
//       microseconds per CALL.
//   loadclient throughput DEST IFACE CLIENTS CALLS CALL...
//       CLIENTS processes, each with its own connection, make CALLS blocking
//       calls each (the CALLs in turn), all released at once. Prints calls per second and the
//       CPU time that the clients used.
//   loadclient startup NAME -- COMMAND [ARG...]
//       Runs COMMAND and times from exec to NAME having an owner, then ends
//       the process with SIGTERM and waits until the name is gone.
//   loadclient activate DEST IFACE CALL
//       With DEST not running, times one call that the bus has to start DEST
//       for, then ends the started process and waits until the name is gone.
//
// CALL is a method name, "Method:true" / "Method:false" for a method with one
// boolean argument, "Ping" (org.freedesktop.DBus.Peer.Ping to DEST, answered
// by the callee's bus library), "BusPing" (the same to the bus daemon) or
// "BusCredentials" (the bus daemon's GetConnectionCredentials of DEST). A reply of the wrong kind
// or type ends the run with status 1: a benchmark of wrong answers is worth nothing.

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int ReplyTimeoutMs = 25000;
constexpr int NameTimeoutMs = 20000;
const char *const BusName = "org.freedesktop.DBus";
const char *const BusPath = "/org/freedesktop/DBus";

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "loadclient: %s\n", text.c_str());
    std::exit(1);
}

double nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

DBusConnection *connectSystemBus()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (!connection)
        fail(std::string("cannot connect to the system bus: ") + error.message);
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// One kind of call and the reply it must get.
struct Call
{
    std::string label;
    std::string destination;
    std::string path = "/";
    std::string interface;
    std::string member;
    int argumentType = DBUS_TYPE_INVALID;
    dbus_bool_t boolArgument = FALSE;
    std::string stringArgument;
    int replyType = DBUS_TYPE_INVALID; // DBUS_TYPE_INVALID: an empty reply
    bool replyMustBeTrue = false;

    Call(const std::string &spec, const std::string &service, const std::string &serviceInterface)
        : label(spec), destination(service)
    {
        const size_t colon = spec.find(':');
        member = spec.substr(0, colon);
        if (member == "Ping") {
            interface = "org.freedesktop.DBus.Peer";
        } else if (member == "BusPing" || member == "BusCredentials") {
            // The bus daemon's own answers: the floor of one round trip to
            // it, and the very lookup that a Set request makes.
            destination = BusName;
            path = BusPath;
            if (member == "BusPing") {
                interface = "org.freedesktop.DBus.Peer";
                member = "Ping";
            } else {
                interface = BusName;
                member = "GetConnectionCredentials";
                argumentType = DBUS_TYPE_STRING;
                stringArgument = service;
                replyType = DBUS_TYPE_ARRAY;
            }
        } else {
            interface = serviceInterface;
            replyType = member == "LastError" ? DBUS_TYPE_INT32 : DBUS_TYPE_BOOLEAN;
        }
        if (colon != std::string::npos) {
            const std::string value = spec.substr(colon + 1);
            if (value != "true" && value != "false")
                fail("bad argument in " + spec);
            argumentType = DBUS_TYPE_BOOLEAN;
            boolArgument = value == "true";
            // A Set request answers true both when done and when pending.
            replyMustBeTrue = true;
        }
    }

    DBusMessage *message() const
    {
        DBusMessage *message = dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                            interface.c_str(), member.c_str());
        if (!message)
            fail("out of memory");
        if (argumentType == DBUS_TYPE_BOOLEAN)
            dbus_message_append_args(message, DBUS_TYPE_BOOLEAN, &boolArgument, DBUS_TYPE_INVALID);
        if (argumentType == DBUS_TYPE_STRING) {
            const char *text = stringArgument.c_str();
            dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        }
        return message;
    }

    void checkReply(DBusMessage *reply) const
    {
        DBusMessageIter iter;
        const bool hasValue = dbus_message_iter_init(reply, &iter);
        const int type = hasValue ? dbus_message_iter_get_arg_type(&iter) : DBUS_TYPE_INVALID;
        if (type != replyType)
            fail(label + ": reply of signature \"" + dbus_message_get_signature(reply) + "\"");
        if (replyMustBeTrue) {
            dbus_bool_t value = FALSE;
            dbus_message_iter_get_basic(&iter, &value);
            if (!value)
                fail(label + ": answered false");
        }
    }
};

std::vector<Call> parseCalls(const std::vector<std::string> &specs, const std::string &service,
                             const std::string &interface)
{
    std::vector<Call> calls;
    for (const std::string &spec : specs)
        calls.emplace_back(spec, service, interface);
    return calls;
}

// One blocking call; returns its round trip in microseconds.
double timedCall(DBusConnection *connection, const Call &call)
{
    DBusMessage *message = call.message();
    DBusError error;
    dbus_error_init(&error);
    const double start = nowUs();
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(connection, message, ReplyTimeoutMs, &error);
    const double elapsed = nowUs() - start;
    dbus_message_unref(message);
    if (!reply)
        fail(call.label + ": " + error.name + ": " + error.message);
    call.checkReply(reply);
    dbus_message_unref(reply);
    return elapsed;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * values.size()));
    return values[std::max<size_t>(rank, 1) - 1];
}

int latency(const std::string &destination, const std::string &interface, long rounds,
            const std::vector<std::string> &specs)
{
    const std::vector<Call> calls = parseCalls(specs, destination, interface);
    DBusConnection *connection = connectSystemBus();

    // Warm up both ends (first-call allocations, caches) before timing.
    for (long round = 0; round < std::min(rounds, 1000L); ++round)
        for (const Call &call : calls)
            timedCall(connection, call);

    std::vector<std::vector<double>> samples(calls.size());
    for (auto &list : samples)
        list.reserve(rounds);
    for (long round = 0; round < rounds; ++round)
        for (size_t index = 0; index < calls.size(); ++index)
            samples[index].push_back(timedCall(connection, calls[index]));

    std::printf("{");
    for (size_t index = 0; index < calls.size(); ++index) {
        const std::vector<double> &list = samples[index];
        double sum = 0;
        for (double value : list)
            sum += value;
        std::printf("%s\"%s\": {\"p50\": %.2f, \"p99\": %.2f, \"mean\": %.2f}", index ? ", " : "",
                    calls[index].label.c_str(), percentile(list, 0.50), percentile(list, 0.99),
                    sum / list.size());
    }
    std::printf("}\n");
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

int throughput(const std::string &destination, const std::string &interface, int clients,
               long callsEach, const std::vector<std::string> &specs)
{
    const std::vector<Call> calls = parseCalls(specs, destination, interface);
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        fail("pipe failed");

    std::vector<pid_t> children;
    for (int client = 0; client < clients; ++client) {
        const pid_t child = fork();
        if (child < 0)
            fail("fork failed");
        if (child == 0) {
            close(ready[0]);
            close(go[1]);
            DBusConnection *connection = connectSystemBus();
            for (const Call &call : calls)
                timedCall(connection, call);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            // Released when the parent closes its end.
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (long index = 0; index < callsEach; ++index)
                timedCall(connection, calls[index % calls.size()]);
            dbus_connection_close(connection);
            _exit(0);
        }
        children.push_back(child);
    }
    close(ready[1]);
    close(go[0]);
    for (int client = 0; client < clients; ++client) {
        char byte;
        if (read(ready[0], &byte, 1) != 1)
            fail("a client failed to start");
    }

    const double start = nowUs();
    close(go[1]);
    bool allGood = true;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        allGood = allGood && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = (nowUs() - start) / 1e6;
    if (!allGood)
        fail("a client failed");
    const double total = static_cast<double>(clients) * callsEach;
    // What the clients themselves spent, to show whether they are the limit.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const double clientCpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("{\"calls\": %.0f, \"seconds\": %.4f, \"per_second\": %.1f, "
                "\"client_cpu_seconds\": %.3f}\n",
                total, seconds, total / seconds, clientCpu);
    return 0;
}

// Watches one name's owner through NameOwnerChanged.
class NameWatch
{
public:
    NameWatch(DBusConnection *connection, const std::string &name)
        : m_connection(connection), m_name(name)
    {
        const std::string rule =
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='" +
            name + "'";
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_add_match(connection, rule.c_str(), &error);
        if (dbus_error_is_set(&error))
            fail(std::string("AddMatch failed: ") + error.message);
        if (hasOwner())
            fail(name + " is already running");
    }

    bool hasOwner() const
    {
        DBusError error;
        dbus_error_init(&error);
        const bool owned = dbus_bus_name_has_owner(m_connection, m_name.c_str(), &error);
        if (dbus_error_is_set(&error))
            fail(std::string("NameHasOwner failed: ") + error.message);
        return owned;
    }

    // Waits for the name to gain (owned = true) or lose an owner; returns the
    // moment the signal was read, in microseconds.
    double waitFor(bool owned) const
    {
        const double deadline = nowUs() + NameTimeoutMs * 1000.0;
        while (nowUs() < deadline) {
            DBusMessage *message = dbus_connection_pop_message(m_connection);
            if (!message) {
                if (!dbus_connection_read_write(m_connection, 100))
                    fail("disconnected from the bus");
                continue;
            }
            const double when = nowUs();
            const char *name = nullptr;
            const char *oldOwner = nullptr;
            const char *newOwner = nullptr;
            const bool matches =
                dbus_message_is_signal(message, BusName, "NameOwnerChanged") &&
                dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                      &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                m_name == name && (*newOwner != '\0') == owned;
            dbus_message_unref(message);
            if (matches)
                return when;
        }
        fail("timed out waiting for " + m_name + (owned ? " to appear" : " to go"));
    }

private:
    DBusConnection *m_connection;
    std::string m_name;
};

int startup(const std::string &name, char **command)
{
    DBusConnection *connection = connectSystemBus();
    NameWatch watch(connection, name);

    const double start = nowUs();
    const pid_t child = fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        // Our stdout carries the result.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(command[0], command);
        _exit(127);
    }
    const double owned = watch.waitFor(true);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (watch.hasOwner())
        watch.waitFor(false);
    std::printf("{\"microseconds\": %.1f}\n", owned - start);
    return 0;
}

uint32_t ownerPid(DBusConnection *connection, const std::string &name)
{
    DBusMessage *message =
        dbus_message_new_method_call(BusName, BusPath, BusName, "GetConnectionUnixProcessID");
    const char *argument = name.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(connection, message, ReplyTimeoutMs, &error);
    dbus_message_unref(message);
    dbus_uint32_t pid = 0;
    if (!reply || !dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
        fail("cannot find the pid of " + name);
    dbus_message_unref(reply);
    return pid;
}

int activate(const std::string &destination, const std::string &interface, const std::string &spec)
{
    const Call call(spec, destination, interface);
    DBusConnection *connection = connectSystemBus();
    NameWatch watch(connection, destination);

    const double elapsed = timedCall(connection, call);
    kill(static_cast<pid_t>(ownerPid(connection, destination)), SIGTERM);
    watch.waitFor(false);
    std::printf("{\"microseconds\": %.1f}\n", elapsed);
    return 0;
}

long number(const char *text)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0)
        fail(std::string("not a positive number: ") + text);
    return value;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: loadclient latency DEST IFACE CALLS CALL...\n"
                         "       loadclient throughput DEST IFACE CLIENTS CALLS CALL...\n"
                         "       loadclient startup NAME -- COMMAND [ARG...]\n"
                         "       loadclient activate DEST IFACE CALL\n");
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        usage();
    const std::string mode = argv[1];
    if (mode == "latency" && argc >= 6)
        return latency(argv[2], argv[3], number(argv[4]),
                       std::vector<std::string>(argv + 5, argv + argc));
    if (mode == "throughput" && argc >= 7)
        return throughput(argv[2], argv[3], static_cast<int>(number(argv[4])), number(argv[5]),
                          std::vector<std::string>(argv + 6, argv + argc));
    if (mode == "startup" && argc >= 5 && std::strcmp(argv[3], "--") == 0)
        return startup(argv[2], argv + 4);
    if (mode == "activate" && argc == 5)
        return activate(argv[2], argv[3], argv[4]);
    usage();
}
