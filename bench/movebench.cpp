// Times the daemon's move of the debug trees to home and back against the
// same move done by hand, on a generated tree shaped like a real debug tree
// (many small files, a few large ones, many links), below roots of its own:
//
//   movebench [--files N] [--megabytes M] [--rounds R] [--plain yes] [--large yes]
//             [--today TOOL] [--across ROOT] [--within ROOT]
//
// --across ROOT: ROOT/home is a file system of its own; by hand is
//                `cp -a SRC DST && sync -f DST && rm -rf SRC`.
// --within ROOT: ROOT/home lies on ROOT's file system; by hand is
//                `cp -al SRC DST && rm -rf SRC`.
// The tree has hard links, extended attributes and sparse files, unless
// --plain yes leaves them out; --large yes makes every file a large one, of
// an equal share of the bytes. Across file systems, each round also writes
// the tree's bytes as one file with `dd` + `sync` onto each file system the
// move writes to: the disk's own speed, the limit of any move. --today TOOL times, instead of the
// move by hand, the move of another build: TOOL ROOT home|back runs one move and exits with 1 when
// it succeeded (tests/system/debugmove_tool). A ROOT must be an empty folder or one that movebench
// used before: its trees are made and removed at will. bench/movebench.sh sets up both kinds.
#include "system/debugmove/debugtrees.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char *const RootMarker = "/.movebench-root";
const QByteArray LibraryTree = "/usr/lib/debug";
const QByteArray SourceTree = "/usr/src/debug";
const QByteArray HomeBase = "/home/.system";

struct Scenario
{
    QByteArray root;
    bool across;
};

struct Options
{
    int files = 30000;
    qint64 megabytes = 512;
    int rounds = 3;
    bool plain = false;
    bool large = false;
    QByteArray today; // the other build's move tool, or empty for the move by hand
    std::vector<Scenario> scenarios;
};

QByteArray quoted(const QByteArray &path)
{
    QByteArray text = path;
    return '\'' + text.replace('\'', "'\\''") + '\'';
}

bool shell(const QByteArray &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QString::fromLocal8Bit(command)});
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

dev_t deviceOf(const QByteArray &path)
{
    struct stat info = {};
    return stat(path.constData(), &info) == 0 ? info.st_dev : dev_t(-1);
}

bool isEmptyFolder(const QByteArray &path)
{
    DIR *directory = opendir(path.constData());
    if (!directory)
        return false;
    int entries = 0;
    while (readdir(directory))
        ++entries;
    closedir(directory);
    return entries == 2;
}

// A root is ours when it is empty or carries our marker; never "/".
bool claimRoot(const Scenario &scenario)
{
    char resolved[PATH_MAX];
    const QByteArray &root = scenario.root;
    if (!realpath(root.constData(), resolved) || qstrcmp(resolved, "/") == 0) {
        std::fprintf(stderr, "movebench: %s is no folder of its own\n", root.constData());
        return false;
    }
    if (access((root + RootMarker).constData(), F_OK) != 0) {
        if (!isEmptyFolder(root)) {
            std::fprintf(stderr, "movebench: %s is not empty and not one of ours\n",
                         root.constData());
            return false;
        }
        if (close(open((root + RootMarker).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) != 0)
            return false;
    }
    mkdir((root + "/home").constData(), 0755);
    const bool across = deviceOf(root) != deviceOf(root + "/home");
    if (across != scenario.across) {
        std::fprintf(stderr, "movebench: %s/home is %s\n", root.constData(),
                     across ? "a file system of its own (use --across)"
                            : "on the root's file system (use --within)");
        return false;
    }
    return true;
}

void clearTrees(const QByteArray &root)
{
    shell("rm -rf " + quoted(root + "/usr") + ' ' + quoted(root + HomeBase));
}

bool syncRoot(const QByteArray &root)
{
    return shell("sync -f " + quoted(root) + " && sync -f " + quoted(root + "/home"));
}

// Writes a tree like the debug trees of a device: two thirds of the files
// are library symbols, each with two build-id links (one into the tree, one
// out of it, dangling here), the rest sources with some header links. A few
// large files hold 60% of the bytes. Unless plain, every tenth library file
// has a second name in another folder (a hard link), every fourth file an
// extended attribute, and every other large file is sparse: its data in
// eight extents with holes between, three times its data in all.
class TreeGenerator
{
public:
    TreeGenerator(const QByteArray &root, int files, qint64 bytes, bool plain, bool allLarge)
        : m_root(root), m_files(files), m_bytes(bytes), m_plain(plain), m_allLarge(allLarge)
    {
        m_data.resize(size_t(4) << 20);
        QRandomGenerator generator(42);
        generator.fillRange(reinterpret_cast<quint32 *>(m_data.data()), int(m_data.size() / 4));
    }

    bool generate()
    {
        const int large = m_allLarge ? m_files : std::max(4, m_files / 2000);
        const qint64 largeSize = m_allLarge ? m_bytes / m_files : m_bytes * 6 / 10 / large;
        const qint64 smallAverage = (m_bytes - largeSize * large) / std::max(1, m_files - large);
        const int libraries = m_files * 2 / 3;
        for (int i = 0; i < m_files && m_ok; ++i) {
            const qint64 size =
                i < large ? largeSize : smallAverage * (250 + (i * 7919) % 1500) / 1000;
            const bool sparse = !m_plain && i < large && i % 2 == 1;
            if (i < libraries)
                library(i, size, sparse);
            else
                source(i, size);
        }
        return m_ok;
    }

    int links() const { return m_links; }
    int hardLinks() const { return m_hardLinks; }

private:
    void library(int i, qint64 size, bool sparse)
    {
        const QByteArray package = "pkg" + QByteArray::number(i % 200);
        const QByteArray name = "lib" + QByteArray::number(i) + ".so";
        const QByteArray path = LibraryTree + "/usr/lib/" + package + '/' + name + ".debug";
        file(path, size, sparse);
        if (!m_plain && i % 10 == 5)
            hardLink(LibraryTree + "/usr/lib/compat/" + package + '-' + name + ".debug", path);
        const QByteArray id =
            QByteArray::number(quint64(i) * 2654435761u, 16).rightJustified(10, '0');
        const QByteArray buildId = LibraryTree + "/.build-id/" + id.left(2) + '/' + id.mid(2);
        link(buildId + ".debug", "../../usr/lib/" + package + '/' + name + ".debug");
        link(buildId, "../../../../../usr/lib/" + package + '/' + name);
    }

    void source(int i, qint64 size)
    {
        const QByteArray package = SourceTree + "/pkg" + QByteArray::number(i % 300);
        file(package + "/src/file" + QByteArray::number(i) + ".c", size, false);
        if (i % 10 == 0) {
            file(package + "/include/h" + QByteArray::number(i) + ".h", 200, false);
            link(package + "/src/h" + QByteArray::number(i) + ".h",
                 "../include/h" + QByteArray::number(i) + ".h");
        }
    }

    void makeParent(const QByteArray &path)
    {
        const QByteArray host = m_root + path;
        for (int slash = host.indexOf('/', 1); slash > 0; slash = host.indexOf('/', slash + 1))
            mkdir(host.left(slash).constData(), 0755);
    }

    // `size` bytes of data; a sparse file spreads them over three times
    // that, in eight extents.
    void file(const QByteArray &path, qint64 size, bool sparse)
    {
        makeParent(path);
        const int fd =
            open((m_root + path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int extents = sparse ? 8 : 1;
        const qint64 extent = size / extents;
        bool ok = fd >= 0;
        for (int k = 0; ok && k < extents; ++k) {
            const qint64 length = k + 1 == extents ? size - extent * k : extent;
            const qint64 start = sparse ? extent * 3 * k : 0;
            for (qint64 written = 0; ok && written < length;) {
                const size_t offset = size_t((start + written) % qint64(m_data.size() / 2));
                const ssize_t count =
                    pwrite(fd, m_data.data() + offset,
                           size_t(std::min<qint64>(length - written, 1 << 20)), start + written);
                ok = count > 0;
                written += count;
            }
        }
        if (ok && sparse)
            ok = ftruncate(fd, size * 3) == 0;
        if (ok && !m_plain && m_written++ % 4 == 0)
            ok = fsetxattr(fd, "user.package", path.constData(), size_t(path.size()), 0) == 0;
        m_ok = fd >= 0 && close(fd) == 0 && ok && m_ok;
    }

    void hardLink(const QByteArray &path, const QByteArray &existing)
    {
        makeParent(path);
        m_ok = ::link((m_root + existing).constData(), (m_root + path).constData()) == 0 && m_ok;
        ++m_hardLinks;
    }

    void link(const QByteArray &path, const QByteArray &content)
    {
        makeParent(path);
        m_ok = symlink(content.constData(), (m_root + path).constData()) == 0 && m_ok;
        ++m_links;
    }

    const QByteArray m_root;
    const int m_files;
    const qint64 m_bytes;
    const bool m_plain;
    const bool m_allLarge;
    std::vector<char> m_data;
    int m_written = 0;
    int m_links = 0;
    int m_hardLinks = 0;
    bool m_ok = true;
};

// The same move done by hand, both trees, as a person would type it.
QByteArray byHand(const Scenario &scenario, bool toHome)
{
    const QByteArray &root = scenario.root;
    QByteArrayList copies;
    QByteArrayList sources;
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        const QByteArray from = root + (toHome ? tree : HomeBase + tree);
        const QByteArray to = root + (toHome ? HomeBase + tree : tree);
        const QByteArray parent = to.left(to.lastIndexOf('/'));
        copies << "mkdir -p " + quoted(parent) + " && cp -a" + (scenario.across ? "" : "l") + ' ' +
                      quoted(from) + ' ' + quoted(parent) + '/';
        sources << quoted(from);
    }
    const QByteArray target = toHome ? root + "/home" : root;
    return copies.join(" && ") +
           (scenario.across ? " && sync -f " + quoted(target) : QByteArray()) + " && rm -rf " +
           sources.join(' ');
}

struct Figures
{
    std::vector<double> oursToHome, oursBack, referenceToHome, referenceBack;
    std::vector<double> limitToHome, limitBack;
};

double seconds(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

bool timeOurs(const Scenario &scenario, Figures *figures)
{
    QElapsedTimer clock;
    clock.start();
    if (debugmove::DebugTrees::runMove(scenario.root, true, false) != debugmove::DebugMoveSucceeded)
        return false;
    figures->oursToHome.push_back(seconds(clock));
    clock.start();
    if (debugmove::DebugTrees::runMove(scenario.root, false, false) !=
        debugmove::DebugMoveSucceeded)
        return false;
    figures->oursBack.push_back(seconds(clock));
    return true;
}

// The disk's own speed: the tree's bytes written as one file onto the file
// system that a move to home (or back) writes to, and synced.
bool timeLimit(const Scenario &scenario, qint64 megabytes, Figures *figures)
{
    QElapsedTimer clock;
    for (const bool toHome : {true, false}) {
        const QByteArray file =
            quoted(scenario.root + (toHome ? "/home" : "") + "/movebench-limit");
        const QByteArray target = quoted(scenario.root + (toHome ? "/home" : ""));
        clock.start();
        if (!shell("dd if=/dev/zero of=" + file + " bs=1M count=" + QByteArray::number(megabytes) +
                   " status=none && sync -f " + target))
            return false;
        (toHome ? figures->limitToHome : figures->limitBack).push_back(seconds(clock));
        if (!shell("rm -f " + file + " && sync -f " + target))
            return false;
    }
    return true;
}

// The other build's move: its tool exits with 1 when the move succeeded.
bool todaysMove(const QByteArray &tool, const QByteArray &root, bool toHome)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(
        QString::fromLocal8Bit(tool),
        {QString::fromLocal8Bit(root), toHome ? QStringLiteral("home") : QStringLiteral("back")});
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 1;
}

// The move to compare with: by hand, or today's move of another build.
bool timeReference(const Options &options, const Scenario &scenario, Figures *figures)
{
    QElapsedTimer clock;
    for (const bool toHome : {true, false}) {
        clock.start();
        if (!(options.today.isEmpty() ? shell(byHand(scenario, toHome))
                                      : todaysMove(options.today, scenario.root, toHome)))
            return false;
        (toHome ? figures->referenceToHome : figures->referenceBack).push_back(seconds(clock));
    }
    return true;
}

struct Summary
{
    double min, median, max;
};

Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

void printRow(const char *scenario, const char *direction, const std::vector<double> &ours,
              const std::vector<double> &hand)
{
    const Summary o = summarise(ours);
    const Summary h = summarise(hand);
    std::printf("%-8s %-8s %8.3f %8.3f %8.3f   %8.3f %8.3f %8.3f   %6.2fx\n", scenario, direction,
                o.min, o.median, o.max, h.min, h.median, h.max, o.median / h.median);
}

bool run(const Options &options)
{
    const qint64 bytes = options.megabytes << 20;
    std::printf("tree: %d files, %lld MiB, %d rounds%s\n", options.files,
                static_cast<long long>(options.megabytes), options.rounds,
                options.plain ? ", no hard links, attributes or holes" : "");
    std::printf("%-8s %-8s %26s   %26s   %s\n", "", "", "ours (s) min median max",
                options.today.isEmpty() ? "by hand (s) min median max" : "today (s) min median max",
                "ratio");
    for (const Scenario &scenario : options.scenarios) {
        if (!claimRoot(scenario))
            return false;
        Figures figures;
        for (int round = 0; round < options.rounds; ++round) {
            clearTrees(scenario.root);
            TreeGenerator generator(scenario.root, options.files, bytes, options.plain,
                                    options.large);
            if (!generator.generate() || !syncRoot(scenario.root))
                return false;
            if (round == 0)
                std::printf("(%d links, %d hard links)\n", generator.links(),
                            generator.hardLinks());
            // Each round starts from a tree at root; which way goes first alternates.
            const bool oursFirst = round % 2 == 0;
            if (!(oursFirst ? timeOurs(scenario, &figures)
                            : timeReference(options, scenario, &figures)) ||
                !syncRoot(scenario.root) ||
                !(oursFirst ? timeReference(options, scenario, &figures)
                            : timeOurs(scenario, &figures))) {
                std::fprintf(stderr, "movebench: a move failed on %s\n", scenario.root.constData());
                return false;
            }
            if (scenario.across) {
                clearTrees(scenario.root);
                if (!timeLimit(scenario, options.megabytes, &figures)) {
                    std::fprintf(stderr, "movebench: dd failed on %s\n", scenario.root.constData());
                    return false;
                }
            }
        }
        clearTrees(scenario.root);
        const char *name = scenario.across ? "across" : "within";
        printRow(name, "to home", figures.oursToHome, figures.referenceToHome);
        printRow(name, "back", figures.oursBack, figures.referenceBack);
        if (scenario.across) {
            printRow("limit", "to home", figures.oursToHome, figures.limitToHome);
            printRow("limit", "back", figures.oursBack, figures.limitBack);
        }
    }
    return true;
}

bool parse(int argc, char **argv, Options *options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i];
        const QByteArray value = argv[i + 1];
        if (option == "--files")
            options->files = value.toInt();
        else if (option == "--megabytes")
            options->megabytes = value.toLongLong();
        else if (option == "--rounds")
            options->rounds = value.toInt();
        else if (option == "--plain")
            options->plain = value == "yes";
        else if (option == "--large")
            options->large = value == "yes";
        else if (option == "--today")
            options->today = value;
        else if (option == "--across" || option == "--within")
            options->scenarios.push_back({value, option == "--across"});
        else
            return false;
    }
    return argc % 2 == 1 && !options->scenarios.empty() && options->files > 0 &&
           options->megabytes > 0 && options->rounds > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(
            stderr,
            "usage: %s [--files N] [--megabytes M] [--rounds R] [--plain yes] [--large yes]\n"
            "          [--today TOOL]\n"
            "          [--across ROOT] [--within ROOT]\n"
            "  --across ROOT  ROOT/home is a file system of its own\n"
            "  --within ROOT  ROOT/home is on ROOT's file system\n",
            argv[0]);
        return 64;
    }
    return run(options) ? 0 : 1;
}
