/*
 * Makes the random names under which a move stages or keeps entries, and finds such entries again
 * by listing a folder and matching the name first, then the details that a look-up gives.
 */
#include "movenames.h"

#include "logging.h"

#include <QRandomGenerator>

namespace debugmove {

using namespace fs;

namespace {

// An entry made anew carries this name until it is complete and on disk.
const QByteArray PartialPrefix = QByteArrayLiteral(".devmode-partial-");
// An entry kept beside another of its name carries this after the name.
const QByteArray KeptInfix = QByteArrayLiteral(".devmode-kept-");

// Each word is 32 bits and becomes 8 hex digits: 4 words give 32 digits, 2 give 16.
QByteArray randomHex(int words)
{
    QByteArray raw(words * 4, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), words);
    return raw.toHex();
}

} // namespace

QByteArray partialName()
{
    return PartialPrefix + randomHex(4);
}

QByteArray keptName(const QByteArray &name)
{
    return name + KeptInfix + randomHex(2);
}

bool isOwnPartial(const Entry &entry)
{
    return entry.name.startsWith(PartialPrefix) && entry.info.st_uid == 0;
}

std::vector<Entry> ownPartials(int directoryFd)
{
    std::vector<Entry> entries;
    std::vector<Entry> own;
    listDirectory(directoryFd, &entries);
    for (Entry &entry : entries) {
        // The look-up must come before isOwnPartial(), which reads the owner from the entry's
        // details.
        if (entry.name.startsWith(PartialPrefix) && lookUp(directoryFd, &entry) &&
            isOwnPartial(entry))
            own.push_back(std::move(entry));
    }
    return own;
}

std::vector<Entry> keptFolders(int directoryFd, const QByteArray &name)
{
    std::vector<Entry> entries;
    std::vector<Entry> kept;
    listDirectory(directoryFd, &entries);
    const QByteArray prefix = name + KeptInfix;
    for (Entry &entry : entries) {
        // keptName() is called here only for its length, as its suffix is fixed: for "lib", 3 + 14
        // + 16 = 33. A kept name that was itself kept again is longer and does not match.
        if (entry.name.startsWith(prefix) && entry.name.size() == keptName(name).size() &&
            lookUp(directoryFd, &entry) && entry.type == S_IFDIR && entry.info.st_uid == 0)
            kept.push_back(std::move(entry));
    }
    return kept;
}

// The error is a parameter, so a caller can save errno, undo its step, then warn.
void warnMoveFailed(const char *step, const QByteArray &path, int error)
{
    qCWarning(lcSystem) << "Debug symbol move failed to" << step << path << "errno" << error
                        << qt_error_string(error);
}

} // namespace debugmove
