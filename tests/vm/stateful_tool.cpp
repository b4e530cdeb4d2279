// Runs one of the daemon's own writes outside the daemon, so that a guest
// can record what reaches its disks:
//   stateful_tool set KEY true|false    Settings::set of the key numbered KEY
//   stateful_tool preload on|off        the facade's setAutoTestPreload
// Exits with 0 when the write reported success, 1 when it did not.
#include "settings/settings.h"
#include "system/system.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    char *end = nullptr;
    const long key = argc == 4 ? std::strtol(argv[2], &end, 10) : -1;
    if (argc == 4 && std::strcmp(argv[1], "set") == 0 && key >= 0 && *end == '\0') {
        Settings settings;
        const bool value = std::strcmp(argv[3], "true") == 0;
        return settings.set(Settings::Key(key), value) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "preload") == 0) {
        System system;
        return system.setAutoTestPreload(std::strcmp(argv[2], "on") == 0) ? 0 : 1;
    }
    (void)std::fprintf(stderr, "usage: %s set KEY true|false | preload on|off\n", argv[0]);
    return 64;
}
