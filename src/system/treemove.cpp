#include "treemove.h"

#include "entrycopy.h"
#include "fd.h"
#include "folder.h"

#include <QHash>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include <stdio.h>
#include <unistd.h>

using namespace DevicePath;

namespace {

// An entry made anew carries this name until it is complete and on disk.
const QByteArray PartialPrefix = QByteArrayLiteral(".devmode-partial-");

std::array<timespec, 2> times(const struct stat &info)
{
    return {info.st_atim, info.st_mtim};
}

// The folders of one tree that a move has seen, and a walk among them that
// goes from one to the next through held descriptors and names only.
class TreeWalk
{
public:
    explicit TreeWalk(Fd top) : m_path(std::move(top))
    {
        if (m_path.valid())
            m_nodes.push_back({-1, QByteArray(), m_path.id()});
        m_levels.push_back(0);
    }

    bool valid() const { return m_path.valid(); }
    int fd() const { return m_path.fd(); }
    // The folder the walk is in.
    int node() const { return m_levels.back(); }

    // Goes down into a folder not seen before.
    bool enter(const QByteArray &name)
    {
        if (!m_path.enter(name))
            return false;
        m_nodes.push_back({node(), name, m_path.id()});
        m_levels.push_back(int(m_nodes.size()) - 1);
        return true;
    }

    bool leave()
    {
        const bool left = m_path.leave();
        m_levels.resize(left ? m_levels.size() - 1 : 1);
        return left;
    }

    // Goes to a folder seen before, when it still stands where it was seen.
    bool goTo(int target)
    {
        if (valid() && m_levels.back() == target)
            return true;
        std::vector<int> chain;
        for (int at = target; at >= 0; at = m_nodes[size_t(at)].parent)
            chain.insert(chain.begin(), at);
        size_t shared = 0;
        while (shared < chain.size() && shared < m_levels.size() &&
               chain[shared] == m_levels[shared])
            ++shared;
        while (m_levels.size() > shared) {
            if (!leave())
                break;
        }
        for (size_t level = m_levels.size(); level < chain.size(); ++level) {
            const Node &next = m_nodes[size_t(chain[level])];
            if (!m_path.enter(next.name, &next.id))
                return false;
            m_levels.push_back(chain[level]);
        }
        return m_levels.back() == target;
    }

    // A folder seen before now has another name.
    void rename(int folder, const QByteArray &name) { m_nodes[size_t(folder)].name = name; }

private:
    struct Node
    {
        int parent;
        QByteArray name;
        FileId id;
    };

    FolderPath m_path;
    std::vector<Node> m_nodes;
    std::vector<int> m_levels; // the node of each level of the walk
};

// Moves the contents of one folder tree into another, in an order that
// neither a power cut nor a kill at any point can break, and that leaves
// every entry in the source tree until the target tree is complete:
// 1. Every entry is made at the target under a temporary name, or with its
//    own name inside a folder that still has a temporary one: within one
//    file system as another name of the same file (as `cp -al` does), else
//    as a copy; a link that needs new content where it goes, and a folder,
//    always anew. An entry the target has already is kept there.
// 2. The target file system is synced.
// 3. The entries get their own names.
// 4. The target file system is synced again.
// 5. The caller switches over to the target tree.
// 6. The sources are removed, each folder after its contents, each by its
//    name in a held folder and only while it is still the entry that was
//    seen.
// A move that fails before step 3 removes what it made; one that fails
// before step 6 keeps every source.
class TreeMove
{
public:
    TreeMove(const std::vector<Relocation> &relocations, const QByteArray &leftOut)
        : m_relocations(relocations), m_leftOut(leftOut)
    {
    }

    bool run(const TreePlace &source, const TreePlace &target,
             const std::function<bool()> &switchOver)
    {
        Fd sourceTop = openDirectory(source.parentFd, source.name.constData());
        Fd targetTop = openDirectory(target.parentFd, target.name.constData());
        struct stat sourceInfo = {};
        struct stat targetInfo = {};
        if (!sourceTop.valid() || !targetTop.valid() || fstat(sourceTop.get(), &sourceInfo) != 0 ||
            fstat(targetTop.get(), &targetInfo) != 0 || sameFile(sourceInfo, targetInfo))
            return false;
        const int targetTopFd = targetTop.get();
        m_source = std::make_unique<TreeWalk>(std::move(sourceTop));
        m_target = std::make_unique<TreeWalk>(std::move(targetTop));
        if (!m_source->valid() || !m_target->valid())
            return false;

        m_folderTimes.push_back({0, times(sourceInfo)});
        // The target top has its own name already: what goes in it gets a
        // temporary one first.
        if (!prepare(source.path, target.path, Existing) ||
            !copyMetadata(EntryRef::open(m_source->fd()), EntryRef::open(targetTopFd),
                          sourceInfo) ||
            (!m_steps.empty() && syncfs(targetTopFd) != 0)) {
            undo();
            return false;
        }
        if (!putInPlace() || !restoreFolderTimes())
            return false;
        // Also when every entry was found in place: a move interrupted before
        // its last sync may have left names that are not on disk yet.
        if (syncfs(targetTopFd) != 0 || !switchOver())
            return false;
        return removeSources();
    }

private:
    enum TargetFolder {
        Existing, // there before: every new entry gets a temporary name
        Fresh,    // made by this move under a temporary name, or inside such a folder
    };
    // An entry made under a temporary name, to get its own name in step 3.
    struct Step
    {
        int targetFolder;
        QByteArray name;
        QByteArray partial;
        int folderNode; // of a folder: its own node, else -1
    };
    // A source entry to remove in step 6.
    struct Removal
    {
        int sourceFolder;
        QByteArray name;
        dev_t device;
        ino_t inode;
        bool directory;
    };
    struct FolderTimes
    {
        int targetFolder;
        std::array<timespec, 2> times;
    };

    // Step 1 for the folder the two walks are in.
    bool prepare(const QByteArray &sourcePath, const QByteArray &targetPath, TargetFolder folder)
    {
        std::vector<Entry> entries;
        if (!listDirectory(m_source->fd(), &entries))
            return false;
        if (folder == Existing)
            removePartialCopies(m_target->fd());
        for (Entry &entry : entries) {
            if (isPartialCopy(entry.name)) {
                // Left by a move the other way that was interrupted: a copy only.
                removePartial(m_source->fd(), entry.name);
                continue;
            }
            if (m_source->node() == 0 && !m_leftOut.isEmpty() && entry.name == m_leftOut)
                continue;
            if (!prepareEntry(entry, sourcePath, targetPath, folder))
                return false;
        }
        return true;
    }

    bool prepareEntry(Entry &entry, const QByteArray &sourcePath, const QByteArray &targetPath,
                      TargetFolder folder)
    {
        const char *name = entry.name.constData();
        if (!lookUp(m_source->fd(), &entry))
            return errno == ENOENT;
        struct stat existing = {};
        if (folder == Existing &&
            fstatat(m_target->fd(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (entry.type != S_IFDIR) {
                addRemoval(entry);
                return true;
            }
            return S_ISDIR(existing.st_mode) &&
                   mergeFolder(entry, existing, childPath(sourcePath, entry.name),
                               childPath(targetPath, entry.name));
        }
        QByteArray linkContent;
        bool linkable = m_linkable && entry.type != S_IFDIR;
        if (entry.type == S_IFLNK) {
            const QByteArray current = readLink(m_source->fd(), name);
            if (current.isEmpty())
                return false;
            linkContent = movedLinkContent(sourcePath, targetPath, current);
            linkable = linkable && linkContent == current;
        }

        const QByteArray madeAs = folder == Fresh ? entry.name : partialName();
        const int step = folder == Existing ? int(m_steps.size()) : -1;
        if (folder == Existing)
            m_steps.push_back({m_target->node(), entry.name, madeAs, -1});
        bool made = linkable && linkFromSource(entry, madeAs);
        if (!made) {
            switch (entry.type) {
            case S_IFDIR:
                made = makeFolder(entry, madeAs, childPath(sourcePath, entry.name),
                                  childPath(targetPath, entry.name), step);
                break;
            case S_IFLNK:
                made =
                    symlinkat(linkContent.constData(), m_target->fd(), madeAs.constData()) == 0 &&
                    copyMetadataAt(entry, madeAs);
                break;
            default:
                // A file with more names is copied once; its other names
                // become links to that copy.
                if (entry.info.st_nlink > 1 && linkToCopy(entry, madeAs, &made))
                    break;
                if (entry.type == S_IFREG)
                    made = copyFile(entry, madeAs);
                else // FIFOs, sockets and device nodes are made anew, never opened.
                    made = mknodat(m_target->fd(), madeAs.constData(), entry.info.st_mode,
                                   entry.info.st_rdev) == 0 &&
                           copyMetadataAt(entry, madeAs);
                if (made && entry.info.st_nlink > 1)
                    m_copies.insert({entry.info.st_dev, entry.info.st_ino},
                                    {m_target->node(), madeAs});
                break;
            }
        }
        if (made)
            addRemoval(entry);
        return made;
    }

    // Another name of the source entry itself, within one file system.
    bool linkFromSource(const Entry &entry, const QByteArray &madeAs)
    {
        if (linkat(m_source->fd(), entry.name.constData(), m_target->fd(), madeAs.constData(), 0) ==
            0)
            return true;
        m_linkable = errno != EXDEV;
        return false;
    }

    // A folder the target has already: its contents are added to it, and it
    // gets back the times it had.
    bool mergeFolder(const Entry &entry, const struct stat &existing, const QByteArray &sourcePath,
                     const QByteArray &targetPath)
    {
        if (!m_source->enter(entry.name))
            return false;
        if (!m_target->enter(entry.name)) {
            m_source->leave();
            return false;
        }
        m_folderTimes.push_back({m_target->node(), times(existing)});
        const bool prepared = prepare(sourcePath, targetPath, Existing);
        if (!m_source->leave() || !m_target->leave())
            return false;
        if (prepared)
            addRemoval(entry);
        return prepared;
    }

    // A folder made anew, filled, then given the owner, mode and times of its
    // source.
    bool makeFolder(const Entry &entry, const QByteArray &madeAs, const QByteArray &sourcePath,
                    const QByteArray &targetPath, int ownStep)
    {
        if (mkdirat(m_target->fd(), madeAs.constData(), 0700) != 0 || !m_target->enter(madeAs))
            return false;
        if (!m_source->enter(entry.name)) {
            m_target->leave();
            return false;
        }
        if (ownStep >= 0)
            m_steps[size_t(ownStep)].folderNode = m_target->node();
        const bool filled = prepare(sourcePath, targetPath, Fresh) &&
                            copyMetadata(EntryRef::open(m_source->fd()),
                                         EntryRef::open(m_target->fd()), entry.info);
        return m_source->leave() && m_target->leave() && filled;
    }

    bool copyFile(const Entry &entry, const QByteArray &madeAs)
    {
        // Never blocks on a FIFO swapped in for the file; the file opened
        // must be the one listed.
        const Fd in(openat(m_source->fd(), entry.name.constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        Fd out(openat(m_target->fd(), madeAs.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat opened = {};
        return in.valid() && out.valid() && fstat(in.get(), &opened) == 0 &&
               sameFile(opened, entry.info) && copyData(in.get(), out.get()) &&
               copyMetadata(EntryRef::open(in.get()), EntryRef::open(out.get()), entry.info) &&
               out.close();
    }

    bool copyMetadataAt(const Entry &entry, const QByteArray &madeAs)
    {
        return copyMetadata(EntryRef::at(m_source->fd(), entry.name.constData()),
                            EntryRef::at(m_target->fd(), madeAs.constData()), entry.info);
    }

    // Makes `madeAs` another name of the copy of an entry's file, when this
    // move has copied that file already; `made` tells how that went.
    bool linkToCopy(const Entry &entry, const QByteArray &madeAs, bool *made)
    {
        const auto copy = m_copies.constFind({entry.info.st_dev, entry.info.st_ino});
        if (copy == m_copies.constEnd())
            return false;
        const int here = m_target->node();
        const Fd folder(fcntl(m_target->fd(), F_DUPFD_CLOEXEC, 0));
        *made = folder.valid() && m_target->goTo(copy->first) &&
                linkat(m_target->fd(), copy->second.constData(), folder.get(), madeAs.constData(),
                       0) == 0;
        // Back where the walk was, or nowhere: then step 1 stops.
        *made = m_target->goTo(here) && *made;
        return true;
    }

    void addRemoval(const Entry &entry)
    {
        m_removals.push_back({m_source->node(), entry.name, entry.info.st_dev, entry.info.st_ino,
                              entry.type == S_IFDIR});
    }

    // Step 1 failed: the entries made so far go.
    void undo()
    {
        for (const Step &step : m_steps) {
            if (m_target->goTo(step.targetFolder))
                removePartial(m_target->fd(), step.partial);
        }
    }

    // Step 3.
    bool putInPlace()
    {
        bool complete = true;
        for (const Step &step : m_steps)
            complete = putInPlace(step) && complete;
        return complete;
    }

    bool putInPlace(const Step &step)
    {
        if (!m_target->goTo(step.targetFolder))
            return false;
        const int folder = m_target->fd();
        if (renameat2(folder, step.partial.constData(), folder, step.name.constData(),
                      RENAME_NOREPLACE) == 0) {
            if (step.folderNode >= 0)
                m_target->rename(step.folderNode, step.name);
            return true;
        }
        // Something took the name meanwhile: a file there is kept; a folder
        // of ours cannot be added to it, so its sources stay.
        const bool taken = errno == EEXIST;
        removePartial(folder, step.partial);
        return taken && step.folderNode < 0;
    }

    bool restoreFolderTimes()
    {
        bool ok = true;
        for (const FolderTimes &folder : m_folderTimes) {
            ok = m_target->goTo(folder.targetFolder) &&
                 futimens(m_target->fd(), folder.times.data()) == 0 && ok;
        }
        return ok;
    }

    // Step 6.
    bool removeSources()
    {
        bool complete = true;
        for (const Removal &removal : m_removals)
            complete = removeSource(removal) && complete;
        return complete;
    }

    bool removeSource(const Removal &removal)
    {
        struct stat info = {};
        if (!m_source->goTo(removal.sourceFolder))
            return false;
        const char *name = removal.name.constData();
        if (fstatat(m_source->fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (info.st_dev != removal.device || info.st_ino != removal.inode)
            return false; // not the entry that was seen
        return unlinkat(m_source->fd(), name, removal.directory ? AT_REMOVEDIR : 0) == 0;
    }

    // What a link found in `sourcePath` holds once moved to `targetPath`.
    QByteArray movedLinkContent(const QByteArray &sourcePath, const QByteArray &targetPath,
                                const QByteArray &content) const
    {
        return relativePath(targetPath,
                            movedLinkTarget(absoluteTarget(sourcePath, content), m_relocations));
    }

    const std::vector<Relocation> m_relocations;
    const QByteArray m_leftOut;
    // Until the kernel has said that the target lies on another file system.
    bool m_linkable = true;
    std::unique_ptr<TreeWalk> m_source;
    std::unique_ptr<TreeWalk> m_target;
    std::vector<Step> m_steps;
    std::vector<Removal> m_removals;
    std::vector<FolderTimes> m_folderTimes;
    // Files with more names, by device and inode: the folder node and the
    // name where this move copied them.
    QHash<FileId, std::pair<int, QByteArray>> m_copies;
};

} // namespace

bool isPartialCopy(const QByteArray &name)
{
    return name.startsWith(PartialPrefix);
}

// A temporary name that no other copy of this process uses.
QByteArray partialName()
{
    static const QByteArray process = QByteArray::number(getpid()) + '-';
    static std::atomic<unsigned> counter{0};
    return PartialPrefix + process + QByteArray::number(counter++);
}

void removePartial(int directoryFd, const QByteArray &name)
{
    if (unlinkat(directoryFd, name.constData(), 0) != 0 && errno == EISDIR)
        removeTree(directoryFd, name);
}

void removePartialCopies(int directoryFd)
{
    std::vector<Entry> entries;
    listDirectory(directoryFd, &entries);
    for (const Entry &entry : entries) {
        if (isPartialCopy(entry.name))
            removePartial(directoryFd, entry.name);
    }
}

bool moveTree(const TreePlace &source, const TreePlace &target,
              const std::vector<Relocation> &relocations, const std::function<bool()> &switchOver,
              const QByteArray &leftOut)
{
    return TreeMove(relocations, leftOut).run(source, target, switchOver);
}
