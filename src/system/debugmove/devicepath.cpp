#include "devicepath.h"

#include <algorithm>

namespace debugmove {

namespace DevicePath {

QByteArray hostPath(const QByteArray &root, const QByteArray &devicePath)
{
    // A root of "/" becomes empty here, so "/usr" stays "/usr" instead of "//usr".
    QByteArray base = root;
    while (base.endsWith('/'))
        base.chop(1);
    return base + devicePath;
}

QByteArrayList components(const QByteArray &path)
{
    QByteArrayList parts = path.split('/');
    parts.removeAll(QByteArray());
    return parts;
}

QByteArray cleanPath(const QByteArray &path)
{
    QByteArray clean;
    clean.reserve(path.size() + 1);
    for (int start = 0; start <= path.size();) {
        int end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        const int length = end - start;
        const char *part = path.constData() + start;
        // ".." cuts the last component, so "/a/b/../c" gives "/a/c"; at the top lastIndexOf
        // returns -1, and qMax keeps the result empty.
        if (length == 2 && part[0] == '.' && part[1] == '.')
            clean.truncate(qMax(0, clean.lastIndexOf('/')));
        else if (length > 0 && !(length == 1 && part[0] == '.'))
            clean.append('/').append(part, length);
        start = end + 1;
    }
    return clean.isEmpty() ? QByteArrayLiteral("/") : clean;
}

QByteArray childPath(const QByteArray &directory, const QByteArray &name)
{
    return (directory == "/" ? directory : directory + '/') + name;
}

QByteArray parentPath(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash > 0 ? path.left(slash) : QByteArrayLiteral("/");
}

QByteArray relativePath(const QByteArray &from, const QByteArray &to)
{
    // The length of the folders both start with, ending at a component boundary.
    int shared = 0;
    for (int i = 0;; ++i) {
        const bool fromEnd = i == from.size();
        const bool toEnd = i == to.size();
        if ((fromEnd || from[i] == '/') && (toEnd || to[i] == '/'))
            shared = i;
        if (fromEnd || toEnd || from[i] != to[i])
            break;
    }
    QByteArray relative;
    // From "/usr/lib" to "/usr/share/x", shared is 4 and one folder is left to climb, giving
    // "../share/x". "/" holds a slash but has no level to climb.
    const int ups = from == "/" ? 0 : from.count('/') - from.left(shared).count('/');
    for (int i = 0; i < ups; ++i)
        relative += "../";
    relative += to.mid(shared + 1);
    if (relative.endsWith('/'))
        relative.chop(1);
    return relative.isEmpty() ? QByteArrayLiteral(".") : relative;
}

bool liesIn(const QByteArray &path, const QByteArray &tree)
{
    // The boundary check keeps "/usr/lib/debugger" out of "/usr/lib/debug".
    return path.startsWith(tree) && (path.size() == tree.size() || path.at(tree.size()) == '/');
}

QByteArray absoluteTarget(const QByteArray &linkDirectory, const QByteArray &content)
{
    return cleanPath(content.startsWith('/') ? content : linkDirectory + '/' + content);
}

QByteArray movedLinkTarget(const QByteArray &target, const std::vector<Relocation> &relocations)
{
    // The first matching relocation wins, so order matters if trees nest.
    const auto tree =
        std::find_if(relocations.cbegin(), relocations.cend(),
                     [&](const Relocation &moved) { return liesIn(target, moved.from); });
    return tree == relocations.cend() ? target : tree->to + target.mid(tree->from.size());
}

QByteArray movedLinkContent(const QByteArray &sourceFolder, const QByteArray &targetFolder,
                            const QByteArray &content, const std::vector<Relocation> &relocations)
{
    return relativePath(targetFolder,
                        movedLinkTarget(absoluteTarget(sourceFolder, content), relocations));
}

} // namespace DevicePath

} // namespace debugmove
