// Runs one debug tree move on a folder that stands for the device's root, so
// that a test can kill it part way:
//   debugmove_tool ROOT home|back [force]
// Exits with the move's result (0 failed, 1 succeeded, 2 not enough space).
#include "system/debugmove/debugtrees.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 3 || (std::strcmp(argv[2], "home") != 0 && std::strcmp(argv[2], "back") != 0)) {
        (void)std::fprintf(stderr, "usage: %s ROOT home|back [force]\n", argv[0]);
        return 64;
    }
    const bool toHome = std::strcmp(argv[2], "home") == 0;
    const bool force = argc > 3 && std::strcmp(argv[3], "force") == 0;
    return debugmove::DebugTrees::runMove(QByteArray(argv[1]), toHome, force);
}
