#include "treemove.h"

#include "entrycopy.h"
#include "fd.h"
#include "folder.h"

#include <QHash>

#include <algorithm>
#include <memory>

#include <array>
#include <atomic>
#include <cerrno>

#include <stdio.h>
#include <unistd.h>

using namespace DevicePath;

namespace {

// An entry made anew carries this name until it is complete and on disk.
const QByteArray PartialPrefix = QByteArrayLiteral(".devmode-partial-");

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

// A partial entry holds copies only, never an original: it goes as a whole.
void removePartial(int directoryFd, const QByteArray &name)
{
    if (unlinkat(directoryFd, name.constData(), 0) != 0 && errno == EISDIR)
        removeTree(directoryFd, name);
}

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

// Moves the contents of one folder tree into another, in an order that a
// power cut at any point cannot break:
// 1. Every entry to be made anew at the target (a file copied to another
//    file system, a link that needs new content there, a folder that holds
//    one) is made under a temporary name, or with its own name inside a
//    folder that still has a temporary name. Nothing else changes yet.
// 2. The target file system is synced.
// 3. The entries made anew get their names; within one file system every
//    other entry is renamed from the source into its place.
// 4. The target file system is synced again.
// 5. The sources of what was made anew are removed, each folder after its
//    contents, each by its name in a held folder and only while it is still
//    the entry that was copied.
// A move that fails before step 3 removes what it made and leaves the trees
// as they were; after step 3 every entry stands in one tree or the other.
class TreeMove
{
public:
    explicit TreeMove(const std::vector<Relocation> &relocations) : m_relocations(relocations) {}

    bool run(const TreePlace &source, const TreePlace &target)
    {
        Fd sourceTop = openDirectory(source.parentFd, source.name.constData());
        const bool sourceMissing = !sourceTop.valid() && errno == ENOENT;
        if (!makeTargetTop(target) || !sourceTop.valid())
            return sourceMissing;
        Fd targetTop = openDirectory(target.parentFd, target.name.constData());
        struct stat sourceInfo = {};
        struct stat targetInfo = {};
        if (!targetTop.valid() || fstat(sourceTop.get(), &sourceInfo) != 0 ||
            fstat(targetTop.get(), &targetInfo) != 0 || sameFile(sourceInfo, targetInfo))
            return false;
        m_sameFileSystem = sameFileSystem(sourceTop.get(), targetTop.get());
        const int targetTopFd = targetTop.get();
        m_source = std::make_unique<TreeWalk>(std::move(sourceTop));
        m_target = std::make_unique<TreeWalk>(std::move(targetTop));
        if (!m_source->valid() || !m_target->valid())
            return false;

        m_folderTimes.push_back({0, times(sourceInfo)});
        // The target top has its own name already: what goes in it first gets a temporary one.
        if (!prepare(source.path, target.path, Existing, -1) ||
            !copyMetadata(EntryRef::open(m_source->fd()), EntryRef::open(targetTopFd),
                          sourceInfo)) {
            undo(target);
            return false;
        }
        const bool madeAnew = std::any_of(m_steps.cbegin(), m_steps.cend(), [](const Step &step) {
            return step.kind == StepKind::PutInPlace;
        });
        if (madeAnew && syncfs(targetTopFd) != 0) {
            undo(target);
            return false;
        }
        bool complete = putInPlace();
        complete = restoreFolderTimes() && complete;
        // Also when every entry was found in place: a move interrupted before
        // its last sync may have left names that are not on disk yet.
        if ((!m_steps.empty() || !m_removals.empty()) && syncfs(targetTopFd) != 0)
            return false;
        complete = removeSources() && complete;
        return complete && removeSourceTop(source, sourceInfo);
    }

private:
    enum TargetFolder {
        Existing, // there before: every new entry gets a temporary name
        Fresh,    // made by this move under a temporary name, or inside such a folder
    };
    enum class StepKind { PutInPlace, RenameFromSource };
    enum class Outcome { Pending, Done, Kept, Failed };
    // A change of step 3.
    struct Step
    {
        StepKind kind;
        int sourceFolder;
        int targetFolder;
        QByteArray name;
        QByteArray partial; // PutInPlace: the temporary name
        int folderNode;     // PutInPlace of a folder: the folder's own node, else -1
        Outcome outcome;
    };
    // A source entry to remove in step 5, once `after` (the step that gives its
    // copy, or a folder above the copy, its name) is done; -1 when nothing is
    // waited for.
    struct Removal
    {
        int sourceFolder;
        QByteArray name;
        dev_t device;
        ino_t inode;
        bool directory;
        int after;
    };
    struct FolderTimes
    {
        int targetFolder;
        std::array<timespec, 2> times;
    };

    bool makeTargetTop(const TreePlace &target)
    {
        m_targetMade = mkdirat(target.parentFd, target.name.constData(), 0755) == 0;
        return m_targetMade || errno == EEXIST;
    }

    // Whether an entry can be renamed from one tree into the other.
    bool sameFileSystem(int sourceTop, int targetTop)
    {
        const QByteArray probe = partialName();
        if (mkdirat(sourceTop, probe.constData(), 0700) != 0)
            return false;
        const bool renamed = renameat2(sourceTop, probe.constData(), targetTop, probe.constData(),
                                       RENAME_NOREPLACE) == 0;
        unlinkat(renamed ? targetTop : sourceTop, probe.constData(), AT_REMOVEDIR);
        return renamed;
    }

    // Step 1 for the folder the two walks are in.
    bool prepare(const QByteArray &sourcePath, const QByteArray &targetPath, TargetFolder folder,
                 int placedBy)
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
            if (!prepareEntry(entry, sourcePath, targetPath, folder, placedBy))
                return false;
        }
        return true;
    }

    bool prepareEntry(Entry &entry, const QByteArray &sourcePath, const QByteArray &targetPath,
                      TargetFolder folder, int placedBy)
    {
        const char *name = entry.name.constData();
        if (!lookUp(m_source->fd(), &entry))
            return errno == ENOENT;
        struct stat existing = {};
        if (folder == Existing &&
            fstatat(m_target->fd(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (entry.type != S_IFDIR) {
                addRemoval(entry, -1);
                return true;
            }
            return S_ISDIR(existing.st_mode) &&
                   mergeFolder(entry, existing, childPath(sourcePath, entry.name),
                               childPath(targetPath, entry.name));
        }
        QByteArray linkContent;
        bool renamable = m_sameFileSystem;
        if (entry.type == S_IFLNK) {
            const QByteArray current = readLink(m_source->fd(), name);
            if (current.isEmpty())
                return false;
            linkContent = movedLinkContent(sourcePath, targetPath, current);
            renamable = renamable && linkContent == current;
        } else if (entry.type == S_IFDIR && renamable) {
            renamable = movesWhole(entry, sourcePath, targetPath);
        }
        if (renamable) {
            m_steps.push_back({StepKind::RenameFromSource, m_source->node(), m_target->node(),
                               entry.name, QByteArray(), -1, Outcome::Pending});
            return true;
        }

        const QByteArray madeAs = folder == Fresh ? entry.name : partialName();
        const int step = folder == Fresh ? placedBy : int(m_steps.size());
        if (folder == Existing)
            m_steps.push_back({StepKind::PutInPlace, -1, m_target->node(), entry.name, madeAs, -1,
                               Outcome::Pending});
        bool made = false;
        switch (entry.type) {
        case S_IFDIR:
            made =
                makeFolder(entry, madeAs, childPath(sourcePath, entry.name),
                           childPath(targetPath, entry.name), step, folder == Existing ? step : -1);
            break;
        case S_IFLNK:
            made = symlinkat(linkContent.constData(), m_target->fd(), madeAs.constData()) == 0 &&
                   copyMetadataAt(entry, madeAs);
            break;
        default:
            // A file with more names is copied once; its other names become
            // links to that copy.
            if (entry.info.st_nlink > 1 && linkToCopy(entry, madeAs, &made))
                break;
            if (entry.type == S_IFREG)
                made = copyFile(entry, madeAs);
            else // FIFOs, sockets and device nodes are made anew, never opened.
                made = mknodat(m_target->fd(), madeAs.constData(), entry.info.st_mode,
                               entry.info.st_rdev) == 0 &&
                       copyMetadataAt(entry, madeAs);
            if (made && entry.info.st_nlink > 1)
                m_copies.insert({entry.info.st_dev, entry.info.st_ino}, {m_target->node(), madeAs});
            break;
        }
        if (made)
            addRemoval(entry, step);
        return made;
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
        const bool prepared = prepare(sourcePath, targetPath, Existing, -1);
        if (!m_source->leave() || !m_target->leave())
            return false;
        if (prepared)
            addRemoval(entry, -1);
        return prepared;
    }

    // A folder made anew, filled, then given the owner, mode and times of its
    // source. Its times are set again once step 3 has renamed entries into it.
    bool makeFolder(const Entry &entry, const QByteArray &madeAs, const QByteArray &sourcePath,
                    const QByteArray &targetPath, int placedBy, int ownStep)
    {
        if (mkdirat(m_target->fd(), madeAs.constData(), 0700) != 0 || !m_target->enter(madeAs))
            return false;
        if (!m_source->enter(entry.name)) {
            m_target->leave();
            return false;
        }
        if (ownStep >= 0)
            m_steps[size_t(ownStep)].folderNode = m_target->node();
        m_folderTimes.push_back({m_target->node(), times(entry.info)});
        const bool filled = prepare(sourcePath, targetPath, Fresh, placedBy) &&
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
        *made = folder.valid() && m_target->goTo(copy->folder) &&
                linkat(m_target->fd(), copy->name.constData(), folder.get(), madeAs.constData(),
                       0) == 0;
        // Back where the walk was, or nowhere: then step 1 stops.
        *made = m_target->goTo(here) && *made;
        return true;
    }

    void addRemoval(const Entry &entry, int after)
    {
        m_removals.push_back({m_source->node(), entry.name, entry.info.st_dev, entry.info.st_ino,
                              entry.type == S_IFDIR, after});
    }

    // Step 1 failed: the entries made so far go, the target top too when
    // this move made it.
    void undo(const TreePlace &target)
    {
        for (const Step &step : m_steps) {
            if (step.kind == StepKind::PutInPlace && m_target->goTo(step.targetFolder))
                removePartial(m_target->fd(), step.partial);
        }
        if (m_targetMade)
            unlinkat(target.parentFd, target.name.constData(), AT_REMOVEDIR);
    }

    // Step 3.
    bool putInPlace()
    {
        bool complete = true;
        for (Step &step : m_steps) {
            step.outcome =
                step.kind == StepKind::PutInPlace ? putInPlace(step) : renameFromSource(step);
            complete = complete && step.outcome != Outcome::Failed;
        }
        return complete;
    }

    Outcome putInPlace(const Step &step)
    {
        if (!m_target->goTo(step.targetFolder))
            return Outcome::Failed;
        const int folder = m_target->fd();
        if (renameat2(folder, step.partial.constData(), folder, step.name.constData(),
                      RENAME_NOREPLACE) == 0) {
            if (step.folderNode >= 0)
                m_target->rename(step.folderNode, step.name);
            return Outcome::Done;
        }
        // Something took the name meanwhile: a file there is kept; a folder
        // of ours cannot be added to it, so its sources stay.
        const bool taken = errno == EEXIST;
        removePartial(folder, step.partial);
        return taken && step.folderNode < 0 ? Outcome::Kept : Outcome::Failed;
    }

    Outcome renameFromSource(const Step &step)
    {
        if (!m_source->goTo(step.sourceFolder) || !m_target->goTo(step.targetFolder))
            return Outcome::Failed;
        return renameat2(m_source->fd(), step.name.constData(), m_target->fd(),
                         step.name.constData(), RENAME_NOREPLACE) == 0
                   ? Outcome::Done
                   : Outcome::Failed;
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

    // Step 5.
    bool removeSources()
    {
        bool complete = true;
        for (const Removal &removal : m_removals) {
            if (removal.after >= 0) {
                const Outcome placed = m_steps[size_t(removal.after)].outcome;
                if (placed != Outcome::Done && placed != Outcome::Kept) {
                    complete = false;
                    continue;
                }
            }
            complete = removeSource(removal) && complete;
        }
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
            return false; // not the entry that was copied
        return unlinkat(m_source->fd(), name, removal.directory ? AT_REMOVEDIR : 0) == 0;
    }

    bool removeSourceTop(const TreePlace &source, const struct stat &seen)
    {
        struct stat info = {};
        return fstatat(source.parentFd, source.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               sameFile(info, seen) &&
               unlinkat(source.parentFd, source.name.constData(), AT_REMOVEDIR) == 0;
    }

    // Removes what an interrupted move left half-made in a folder.
    static void removePartialCopies(int directoryFd)
    {
        std::vector<Entry> entries;
        listDirectory(directoryFd, &entries);
        for (const Entry &entry : entries) {
            if (isPartialCopy(entry.name))
                removePartial(directoryFd, entry.name);
        }
    }

    // What a link found in `sourcePath` holds once moved to `targetPath`.
    QByteArray movedLinkContent(const QByteArray &sourcePath, const QByteArray &targetPath,
                                const QByteArray &content) const
    {
        return relativePath(targetPath,
                            movedLinkTarget(absoluteTarget(sourcePath, content), m_relocations));
    }

    // Whether a folder can be renamed as one: no link in it needs new
    // content where it goes, and no half-made entry is left in it. Each
    // folder is scanned once; the answers for the folders below it are kept.
    bool movesWhole(const Entry &entry, const QByteArray &sourcePath, const QByteArray &targetPath)
    {
        FolderPath folder(openDirectory(m_source->fd(), entry.name.constData()));
        return folder.valid() && movesWhole(folder, childPath(sourcePath, entry.name),
                                            childPath(targetPath, entry.name));
    }

    bool movesWhole(FolderPath &folder, const QByteArray &sourcePath, const QByteArray &targetPath)
    {
        const FileId id = folder.id();
        const auto known = m_movesWhole.constFind(id);
        if (known != m_movesWhole.constEnd())
            return *known;
        std::vector<Entry> entries;
        bool whole = listDirectory(folder.fd(), &entries);
        for (auto entry = entries.cbegin(); whole && entry != entries.cend(); ++entry) {
            const char *name = entry->name.constData();
            if (isPartialCopy(entry->name)) {
                whole = false;
            } else if (entry->type == S_IFLNK) {
                const QByteArray content = readLink(folder.fd(), name);
                whole = !content.isEmpty() &&
                        movedLinkContent(sourcePath, targetPath, content) == content;
            } else if (entry->type == S_IFDIR) {
                whole = folder.enter(entry->name);
                if (whole) {
                    whole = movesWhole(folder, childPath(sourcePath, entry->name),
                                       childPath(targetPath, entry->name));
                    whole = folder.leave() && whole;
                }
            }
        }
        m_movesWhole.insert(id, whole);
        return whole;
    }

    const std::vector<Relocation> m_relocations;
    bool m_sameFileSystem = false;
    bool m_targetMade = false;
    std::unique_ptr<TreeWalk> m_source;
    std::unique_ptr<TreeWalk> m_target;
    std::vector<Step> m_steps;
    std::vector<Removal> m_removals;
    std::vector<FolderTimes> m_folderTimes;
    QHash<FileId, bool> m_movesWhole;
    // Files with more names, by device and inode: where this move copied them.
    struct Copy
    {
        int folder;
        QByteArray name;
    };
    QHash<FileId, Copy> m_copies;
};

} // namespace

bool moveTree(const TreePlace &source, const TreePlace &target,
              const std::vector<Relocation> &relocations)
{
    return TreeMove(relocations).run(source, target);
}
