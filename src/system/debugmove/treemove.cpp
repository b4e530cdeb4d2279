#include "treemove.h"

#include "copyworkers.h"
#include "entrycopy.h"
#include "logging.h"
#include "movenames.h"
#include "readlease.h"
#include "system/fs/fd.h"
#include "system/fs/folder.h"
#include "treewalk.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include <stdio.h>
#include <unistd.h>

namespace debugmove {

using namespace fs;
using namespace DevicePath;

namespace {

// Passes after the first, for what appeared or changed while one ran.
constexpr int MorePasses = 2;
// Entries of one folder that a worker makes at once, and the bytes of the
// copies it makes at once. It removes a folder's entries all at once.
constexpr size_t EntriesPerBatch = 128;
constexpr qint64 BytesPerBatch = qint64(4) << 20;

// Whether an entry made just now in a folder that only root can change is
// the one made: of its kind, root's, with no other name.
bool isFreshEntry(int fd, mode_t type, struct stat *info)
{
    // The daemon's own, which it never changes.
    static const uid_t own = geteuid();
    return fstat(fd, info) == 0 && (info->st_mode & S_IFMT) == type && info->st_uid == own &&
           (type == S_IFDIR || info->st_nlink == 1);
}

// An entry a move made at the target: the source entry it was made from,
// and the size and time of change it was given.
struct MadeEntry
{
    FileId source;
    off_t size;
    timespec modified;
};
// What the passes of one move share: the entries made at the target.
using MadeEntries = QHash<FileId, MadeEntry>;

MadeEntry madeFrom(const struct stat &source)
{
    return {idOf(source), source.st_size, source.st_mtim};
}

// One pass of a move of one folder tree into another, in an order that
// neither a power cut nor a kill at any point can break, and that leaves
// every entry in the source tree until the target tree is complete:
// 1. Every entry that the target's folders lack is made in a staging folder
//    of the target top, which only root can reach, under a name of its own;
//    whatever goes inside it is made there with its own name. Within one
//    file system an entry is another name of the same file (as `cp -al`
//    does), else a copy, checked after the copy against what was listed; a
//    link that needs new content where it goes, and a folder, always anew.
//    Every call that gives an entry its owner, mode, attributes or times
//    goes to a descriptor of the entry just made. A folder of the source or
//    of the target is entered only while it is the one that was listed.
// 2. The target file system is synced.
// 3. The entries get their own names in the target's folders, each by one
//    rename from the staging folder.
// 4. The target file system is synced again.
// 5. The caller switches over to the target tree.
// 6. The sources are removed, each folder after its contents, each by its
//    name in a held folder and only while it is still the entry that was
//    moved, unchanged since.
// A pass that fails before step 5 removes the staging folder with what is
// left in it, and keeps every source.
class TreePass
{
public:
    TreePass(const std::vector<Relocation> &relocations, const QByteArray &leftOut,
             MadeEntries *made, InUse inUse)
        : m_relocations(relocations), m_leftOut(leftOut), m_made(made), m_inUse(inUse)
    {
    }

    // The first pass takes the source top's owner, mode and times for the
    // target top; later ones keep the target top's.
    bool run(int sourceTop, int targetTop, const QByteArray &sourcePath,
             const QByteArray &targetPath, const std::function<bool()> &switchOver, bool first)
    {
        struct stat sourceInfo = {};
        struct stat targetInfo = {};
        m_source = std::make_unique<TreeWalk>(Fd(fcntl(sourceTop, F_DUPFD_CLOEXEC, 0)), sourcePath);
        m_target = std::make_unique<TreeWalk>(Fd(fcntl(targetTop, F_DUPFD_CLOEXEC, 0)), targetPath);
        if (!m_source->valid() || !m_target->valid() || fstat(sourceTop, &sourceInfo) != 0 ||
            fstat(targetTop, &targetInfo) != 0) {
            warnMoveFailed("open", sourcePath, errno);
            return false;
        }
        m_targetTop = targetTop;
        m_sourceTop = sourceTop;
        // Another file system takes no second name of a file.
        m_linkable = sourceInfo.st_dev == targetInfo.st_dev;
        m_rootSourcePath = sourcePath;
        m_sourcePath = sourcePath;
        m_targetPath = targetPath;
        // Staging folders of moves this way that were interrupted: copies only.
        for (const Entry &entry : ownPartials(targetTop))
            removeEntry(targetTop, entry);
        if (!makeStage())
            return false;
        m_folderTimes.push_back({0, fileTimes(first ? sourceInfo : targetInfo)});
        bool ready = prepare();
        if (ready && first &&
            !copyMetadata(EntryRef::descriptor(sourceTop), EntryRef::descriptor(targetTop),
                          sourceInfo)) {
            warnMoveFailed("copy metadata to", targetPath, errno);
            ready = false;
        }
        // The staging folder is empty once every entry is in place; it goes
        // before the times of the folders are put back.
        ready =
            ready && sync() && putInPlace() && removeEmptyStage() && restoreFolderTimes() && sync();
        // The switch warns of its own failure.
        ready = ready && switchOver();
        if (!ready)
            removeTree(m_targetTop, m_stageName);
        else
            removeSources();
        return ready;
    }

private:
    // How a staged entry gets its name.
    enum Placement {
        Plain,   // the name is free
        Beside,  // the target keeps its own entry of the name, the copy goes beside it
        Replace, // the copy, newer, takes the name; the older entry goes beside it
    };
    // An entry staged in step 1, to get its own name in step 3.
    struct Step
    {
        int targetFolder;
        QByteArray name;
        QByteArray staged;
        Placement how;
        bool placed;
        bool leftOut; // its copy was left out: nothing staged
    };
    // A source entry to remove in step 6, when its step (if any) put its
    // copy in place.
    struct Removal
    {
        int sourceFolder;
        QByteArray name;
        Seen seen;
        bool sameFile; // the target has this very file: only its identity counts
        int step;
        bool leftOut;        // its copy was left out: the source stays
        bool folder = false; // removed once everything else is
    };
    struct FolderTimes
    {
        int targetFolder;
        std::array<timespec, 2> times;
    };
    // A folder of the source, and its counterpart at the target, being
    // walked in step 1.
    struct Frame
    {
        std::vector<Entry> entries;
        size_t next;
        int sourceNode;
        int targetNode;
        bool fresh; // made by this pass: what goes in it has its own name
        int step;   // the step that puts this folder, or the one made fresh around it, in place
        Entry folder;
        int sourcePathLength;
        int targetPathLength;
    };
    enum class Made { Yes, No, LeftOut };
    // A copy of one regular file, `name` in `sourceFolder`, made as
    // `madeAs` in `targetFolder`: all it needs, so that a worker can make it.
    struct FileCopy
    {
        std::shared_ptr<const Fd> sourceFolder;
        std::shared_ptr<const Fd> targetFolder;
        QByteArray name;
        QByteArray madeAs;
        QByteArray sourcePath; // of the entry and of its copy, for warnings
        QByteArray path;
        int targetNode = -1; // the target folder's, in the walk
        // For an entry that may be another name of its source (tryLink):
        // whether the file systems still may say so; the pass's.
        bool tryLink = false;
        std::atomic<bool> *linkable = nullptr;
        // For a link: the folders' paths and the trees that its content follows.
        QByteArray sourceFolderPath;
        QByteArray targetFolderPath;
        const std::vector<Relocation> *relocations = nullptr;
        CopyRefusals *refusals = nullptr; // the pass's
        bool linked = false;              // made as another name of its source
        struct stat seen = {};            // the source, as listed and then as copied
        struct stat made = {};            // the copy, as made
        Fd in;
        Fd out;
        Made result = Made::No;
        const char *failedStep = nullptr; // when the result is No, with `error`
        bool failedAtSource = false;
        int error = 0;

        Made failed(const char *step, bool atSource = false)
        {
            failedStep = step;
            failedAtSource = atSource;
            error = errno;
            return Made::No;
        }
        void warnFailed() const
        {
            warnMoveFailed(failedStep, failedAtSource ? sourcePath : path, error);
        }
    };
    // A descriptor of a folder the walk is in, shared by the copies made
    // from or in it.
    struct SharedFolder
    {
        int node = -1;
        std::shared_ptr<const Fd> fd;
    };
    // A job queued, not yet handed out: `step` is its own, when it was staged.
    struct Queued
    {
        std::shared_ptr<FileCopy> copy;
        size_t removal;
        int step;
    };
    // A folder that removed entries pass through.
    struct RemovingFolder
    {
        QByteArray name;
        Fd fd;
    };

    static void appendName(QByteArray *path, const QByteArray &name)
    {
        if (*path != "/")
            path->append('/');
        path->append(name);
    }
    QByteArray sourceEntryPath(const QByteArray &name) const
    {
        return childPath(m_sourcePath, name);
    }
    QByteArray targetEntryPath(const QByteArray &name) const
    {
        return childPath(m_targetPath, name);
    }

    bool makeStage()
    {
        m_stageName = partialName();
        struct stat info = {};
        if (mkdirat(m_targetTop, m_stageName.constData(), 0700) != 0 ||
            !m_target->enter(m_stageName, nullptr) ||
            !isFreshEntry(m_target->fd(), S_IFDIR, &info)) {
            warnMoveFailed("make", targetEntryPath(m_stageName), errno);
            return false;
        }
        m_stageNode = m_target->node();
        m_stage = Fd(fcntl(m_target->fd(), F_DUPFD_CLOEXEC, 0));
        return m_stage.valid() && m_target->goTo(0);
    }

    bool removeEmptyStage()
    {
        if (unlinkat(m_targetTop, m_stageName.constData(), AT_REMOVEDIR) == 0)
            return true;
        warnMoveFailed("remove", targetEntryPath(m_stageName), errno);
        return false;
    }

    bool sync()
    {
        if (syncfs(m_targetTop) == 0)
            return true;
        warnMoveFailed("sync", m_target->pathOf(0), errno);
        return false;
    }

    // Step 1. Every copy ends before a pass that failed removes its stage.
    bool prepare()
    {
        seedCopies();
        m_failed = !walk();
        submitBatch();
        m_workers.finishAll();
        return !m_failed && m_source->goTo(0) && m_target->goTo(0);
    }

    // Walks the whole tree, with a stack of its own.
    bool walk()
    {
        std::vector<Frame> frames;
        if (!pushFrame(&frames, false, -1, Entry{}))
            return false;
        while (!frames.empty()) {
            Frame &frame = frames.back();
            if (frame.next == frame.entries.size()) {
                if (!popFrame(&frames))
                    return false;
                continue;
            }
            Entry entry = std::move(frame.entries[frame.next++]);
            if (!m_source->goTo(frame.sourceNode) || !m_target->goTo(frame.targetNode)) {
                warnMoveFailed("enter", m_sourcePath, errno);
                return false;
            }
            if (!prepareEntry(&frames, entry) || m_failed)
                return false;
        }
        return true;
    }

    // Lists the source folder the walks are in, for a new frame.
    bool pushFrame(std::vector<Frame> *frames, bool fresh, int step, Entry folder)
    {
        const int sourceLength = m_sourcePath.size();
        const int targetLength = m_targetPath.size();
        if (!frames->empty()) {
            appendName(&m_sourcePath, folder.name);
            appendName(&m_targetPath, folder.name);
        }
        Frame frame{{},          0,    m_source->node(),  m_target->node(),
                    fresh,       step, std::move(folder), sourceLength,
                    targetLength};
        if (!listDirectory(m_source->fd(), &frame.entries)) {
            warnMoveFailed("list", m_sourcePath, errno);
            return false;
        }
        frames->push_back(std::move(frame));
        return true;
    }

    // A folder's contents are done: a folder made anew gets the owner,
    // mode and times of its source, once the copies in it are done, so
    // that none of them changes it after.
    bool popFrame(std::vector<Frame> *frames)
    {
        Frame done = std::move(frames->back());
        frames->pop_back();
        if (frames->empty())
            return true;
        submitBatch();
        if (done.fresh && !finishFolder(done))
            return false;
        m_sourcePath.truncate(done.sourcePathLength);
        m_targetPath.truncate(done.targetPathLength);
        m_removals.push_back({frames->back().sourceNode, done.folder.name, Seen(done.folder.info),
                              true, done.step, false, true});
        return true;
    }

    bool prepareEntry(std::vector<Frame> *frames, Entry &entry)
    {
        const Frame &frame = frames->back();
        const char *name = entry.name.constData();
        if (!lookUp(m_source->fd(), &entry)) {
            if (errno == ENOENT) // gone since listed
                return true;
            warnMoveFailed("look up", sourceEntryPath(entry.name), errno);
            return false;
        }
        if (frame.sourceNode == 0) {
            // A staging folder of a move the other way that was interrupted:
            // a copy only.
            if (isOwnPartial(entry)) {
                removeEntry(m_source->fd(), entry);
                return true;
            }
            if (!m_leftOut.isEmpty() && entry.name == m_leftOut)
                return true;
        }
        // In a folder this pass made, an entry that is no folder is opened,
        // checked and made by a worker, unless its file has other names
        // that must become names of its copy.
        if (frame.fresh && entry.type != S_IFDIR &&
            (entry.type == S_IFLNK || entry.info.st_nlink == 1))
            return queueEntry(entry, frame.step);

        // A link opened as itself; its content where it goes.
        Fd sourceEntry;
        QByteArray linkContent;
        bool linkable = entry.type != S_IFDIR;
        if (entry.type != S_IFDIR && entry.type != S_IFREG) {
            sourceEntry = Fd(openat(m_source->fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened = {};
            if (!sourceEntry.valid() || fstat(sourceEntry.get(), &opened) != 0 ||
                !sameFile(opened, entry.info))
                return leaveOut(entry, errno == ENOENT || sourceEntry.valid());
            if (entry.type == S_IFLNK) {
                const QByteArray current = readLink(sourceEntry.get(), "");
                if (current.isEmpty()) {
                    warnMoveFailed("read link", sourceEntryPath(entry.name), errno);
                    return false;
                }
                linkContent = movedLinkContent(m_sourcePath, m_targetPath, current, m_relocations);
                linkable = linkContent == current;
            }
        }

        Placement how = Plain;
        if (!frame.fresh) {
            struct stat existing = {};
            switch (howTargetTakes(entry, linkContent, &existing, &how)) {
            case Taking::Failed:
                return false;
            case Taking::Merged:
                return mergeFolder(frames, entry, existing);
            case Taking::Equal:
                m_removals.push_back({m_source->node(), entry.name, Seen(entry.info),
                                      sameFile(entry.info, existing), -1, false});
                return true;
            case Taking::Staged:
                break;
            }
        }

        // Where the entry is made: in the stage, to get its name in step 3,
        // or with its own name in a folder that this pass made.
        int step = frame.step;
        QByteArray madeAs = entry.name;
        if (!frame.fresh) {
            step = int(m_steps.size());
            madeAs = QByteArray::number(step);
            m_steps.push_back({m_target->node(), entry.name, madeAs, how, false, false});
        }
        const bool fresh = frame.fresh;
        const Made made = entry.type == S_IFDIR
                              ? makeFolder(frames, entry, madeAs, step)
                              : makeEntry(entry, sourceEntry, linkContent, linkable,
                                          fresh ? m_target->fd() : m_stage.get(), madeAs, step);
        if (made == Made::LeftOut && !fresh)
            m_steps.pop_back();
        return made != Made::No;
    }

    // How a target folder that this pass did not make takes a source entry,
    // by what it has of the entry's name (`existing`).
    enum class Taking {
        Staged, // the entry is made in the stage, to get its name in step 3 as `how` says
        Merged, // a folder of the name takes the source folder's contents
        Equal,  // it has what the entry would become: only the source goes
        Failed, // its entry could not be looked up (warned)
    };
    Taking howTargetTakes(const Entry &entry, const QByteArray &linkContent, struct stat *existing,
                          Placement *how) const
    {
        if (fstatat(m_target->fd(), entry.name.constData(), existing, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Taking::Staged;
            warnMoveFailed("look up", targetEntryPath(entry.name), errno);
            return Taking::Failed;
        }
        const bool bothFolders = entry.type == S_IFDIR && S_ISDIR(existing->st_mode);
        if (bothFolders && madeFromOther(*existing, entry.info)) {
            *how = Beside;
            return Taking::Staged;
        }
        if (bothFolders)
            return Taking::Merged;
        if (sameEntry(entry, *existing, linkContent))
            return Taking::Equal;
        *how = entry.type != S_IFDIR && !S_ISDIR(existing->st_mode) &&
                       isEarlier(existing->st_mtim, entry.info.st_mtim)
                   ? Replace
                   : Beside;
        return Taking::Staged;
    }

    // Not moved in this pass: its source changed, or is gone, since listed.
    // False, failing the move, when it could not be opened for another
    // reason.
    bool leaveOut(const Entry &entry, bool changed)
    {
        if (!changed)
            warnMoveFailed("open", sourceEntryPath(entry.name), errno);
        return changed;
    }

    // `linkable`: the entry may be another name of its source.
    Made makeEntry(Entry &entry, const Fd &sourceEntry, const QByteArray &linkContent,
                   bool linkable, int where, const QByteArray &madeAs, int step)
    {
        if (linkable && m_linkable) {
            const Made linked = linkFromSource(entry, where, madeAs, step);
            if (linked != Made::No || m_linkable)
                return linked;
        }
        // A file with more names is copied once; its other names become
        // links to that copy.
        if (entry.info.st_nlink > 1 && entry.type != S_IFLNK) {
            const auto copy = m_copies.constFind(idOf(entry.info));
            if (copy != m_copies.constEnd())
                return linkToCopy(entry, *copy, where, madeAs, step);
        }
        struct stat made = {};
        Made result = Made::No;
        if (entry.type == S_IFREG) {
            const bool staged = where == m_stage.get();
            auto copy = std::make_shared<FileCopy>();
            copy->sourceFolder = shared(&m_sourceFolder, m_source->node(), m_source->fd());
            copy->targetFolder =
                shared(&m_targetFolder, staged ? m_stageNode : m_target->node(), where);
            if (!copy->sourceFolder->valid() || !copy->targetFolder->valid()) {
                warnMoveFailed("open", m_sourcePath, errno);
                return Made::No;
            }
            copy->name = entry.name;
            copy->madeAs = madeAs;
            copy->sourcePath = sourceEntryPath(entry.name);
            copy->path = targetEntryPath(entry.name);
            copy->seen = entry.info;
            copy->targetNode = staged ? m_stageNode : m_target->node();
            copy->refusals = &m_refusals;
            if (entry.info.st_nlink == 1)
                return queueCopy(copy, entry, step, staged);
            // A file of more names is copied at once: its other names are
            // links to the copy.
            result = copyWhole(*copy);
            if (result == Made::No)
                copy->warnFailed();
            entry.info = copy->seen;
            made = copy->made;
        } else {
            if (const char *failed =
                    makeAnew(sourceEntry.get(), entry.info, linkContent, where, madeAs, &made)) {
                warnMoveFailed(failed, targetEntryPath(entry.name), errno);
                return Made::No;
            }
            result = Made::Yes;
        }
        if (result != Made::Yes)
            return result;
        if (entry.info.st_nlink > 1)
            m_copies.insert(
                idOf(entry.info),
                {where == m_stage.get() ? m_stageNode : m_target->node(), madeAs, idOf(made)});
        m_made->insert(idOf(made), madeFrom(entry.info));
        m_removals.push_back({m_source->node(), entry.name, Seen(entry.info), false, step, false});
        return Made::Yes;
    }

    // Another name of the source entry itself, within one file system.
    Made linkFromSource(const Entry &entry, int where, const QByteArray &madeAs, int step)
    {
        struct stat linked = {};
        const Made made = linkName(m_source->fd(), entry.name, where, madeAs, entry.info, &linked);
        if (made == Made::No)
            m_linkable = errno != EXDEV;
        if (made != Made::Yes)
            return made;
        m_made->insert(idOf(linked), madeFrom(entry.info));
        m_removals.push_back({m_source->node(), entry.name, Seen(entry.info), true, step, false});
        return Made::Yes;
    }

    // Makes `madeAs` in `folder` another name of the file `name` in
    // `sourceFolder`, when that name still leads to the file `seen`
    // (`linked`); else it is left out. No, with errno set, when the kernel
    // makes no second name.
    static Made linkName(int sourceFolder, const QByteArray &name, int folder,
                         const QByteArray &madeAs, const struct stat &seen, struct stat *linked)
    {
        if (linkat(sourceFolder, name.constData(), folder, madeAs.constData(), 0) != 0)
            return Made::No;
        // The name may have been given to another file since it was listed.
        if (fstatat(folder, madeAs.constData(), linked, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(*linked, seen)) {
            unlinkat(folder, madeAs.constData(), 0);
            return Made::LeftOut;
        }
        return Made::Yes;
    }

    // Makes a link whose content is `content`, or a special file, anew as
    // `madeAs` in `folder` (`made`), with the metadata of its source
    // `source` (opened O_PATH), whose details are `info`. The step that
    // failed, with errno set, or none.
    static const char *makeAnew(int source, const struct stat &info, const QByteArray &content,
                                int folder, const QByteArray &madeAs, struct stat *made)
    {
        const int done = S_ISLNK(info.st_mode)
                             ? symlinkat(content.constData(), folder, madeAs.constData())
                             : mknodat(folder, madeAs.constData(), info.st_mode, info.st_rdev);
        const Fd copy(
            done == 0 ? openat(folder, madeAs.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (!copy.valid() || !isFreshEntry(copy.get(), info.st_mode & S_IFMT, made))
            return "make";
        if (!copyMetadata(EntryRef::pathDescriptor(source), EntryRef::pathDescriptor(copy.get()),
                          info))
            return "copy metadata to";
        return nullptr;
    }

    struct Copy
    {
        int folder;
        QByteArray name;
        FileId id;
    };

    // Makes `madeAs` another name of the copy this move made of an entry's
    // file.
    Made linkToCopy(const Entry &entry, const Copy &copy, int where, const QByteArray &madeAs,
                    int step)
    {
        const int here = m_target->node();
        const Fd folder(fcntl(where, F_DUPFD_CLOEXEC, 0));
        struct stat linked = {};
        bool made =
            folder.valid() && m_target->goTo(copy.folder) &&
            linkat(m_target->fd(), copy.name.constData(), folder.get(), madeAs.constData(), 0) == 0;
        const int error = errno;
        made = made &&
               fstatat(folder.get(), madeAs.constData(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
               idOf(linked) == copy.id;
        if (!m_target->goTo(here) || !made) {
            warnMoveFailed("link", targetEntryPath(entry.name), made ? errno : error);
            return Made::No;
        }
        m_removals.push_back({m_source->node(), entry.name, Seen(entry.info), false, step, false});
        return Made::Yes;
    }

    // Opens a file to copy, the one listed, and makes its copy, empty.
    static Made startCopy(FileCopy &copy)
    {
        // Never blocks on a FIFO swapped in for the file; the file opened
        // must be the one listed.
        copy.in = Fd(openat(copy.sourceFolder->get(), copy.name.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat seen = {};
        if (!copy.in.valid() || fstat(copy.in.get(), &seen) != 0 || !sameFile(seen, copy.seen)) {
            // Not copied in this pass when it changed, or is gone, since
            // listed; failing the move when it could not be opened for
            // another reason.
            const bool changed = errno == ENOENT || errno == ELOOP || copy.in.valid();
            return changed ? Made::LeftOut : copy.failed("open", true);
        }
        copy.out = Fd(openat(copy.targetFolder->get(), copy.madeAs.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.out.valid() || !isFreshEntry(copy.out.get(), S_IFREG, &copy.made))
            return copy.failed("make");
        return Made::Yes;
    }

    static Made copyWhole(FileCopy &copy)
    {
        const Made started = startCopy(copy);
        return started == Made::Yes ? copyChecked(copy) : started;
    }

    // The descriptor of the folder `fd`, the walk's `node`, for copies.
    static std::shared_ptr<const Fd> shared(SharedFolder *folder, int node, int fd)
    {
        if (!folder->fd || folder->node != node) {
            folder->fd = std::make_shared<const Fd>(fcntl(fd, F_DUPFD_CLOEXEC, 0));
            folder->node = node;
        }
        return folder->fd;
    }

    // Copies a file until the copy is whole (copyUntilStable), then gives the
    // copy its source's metadata; a file that keeps changing is left out.
    // Touches nothing but `copy`, so that it can run on a worker; a failure
    // is kept in `copy`, for the walk to warn of.
    static Made copyChecked(FileCopy &copy)
    {
        const int in = copy.in.get();
        const int out = copy.out.get();
        const struct stat &seen = copy.seen;
        switch (copyUntilStable(in, out, &copy.seen, copy.refusals)) {
        case StableCopy::Failed:
            return copy.failed("copy");
        case StableCopy::Changing:
            unlinkat(copy.targetFolder->get(), copy.madeAs.constData(), 0);
            return Made::LeftOut;
        case StableCopy::Whole:
            break;
        }
        if (!copyMetadata(EntryRef::descriptor(in), EntryRef::descriptor(out), seen))
            return copy.failed("copy metadata to");
        // The disk starts on the data now, while the move goes on, rather
        // than all at once when the file system is synced; the sync still
        // waits for it and tells of any failure.
        if (seen.st_blocks > 0)
            sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (!copy.out.close())
            return copy.failed("copy");
        return Made::Yes;
    }

    // Files with more names whose copy the target holds already under one of
    // them (a move cut short made it): their other names become names of that
    // copy too, not copies of their own, whichever name the walk meets first.
    // Goes through the folders both sides have.
    void seedCopies()
    {
        std::vector<std::pair<int, int>> folders{{0, 0}};
        while (!folders.empty()) {
            const auto [sourceNode, targetNode] = folders.back();
            folders.pop_back();
            std::vector<Entry> entries;
            if (!m_source->goTo(sourceNode) || !m_target->goTo(targetNode) ||
                !listDirectory(m_source->fd(), &entries))
                continue;
            for (Entry &entry : entries) {
                struct stat existing = {};
                if (!lookUp(m_source->fd(), &entry) ||
                    fstatat(m_target->fd(), entry.name.constData(), &existing,
                            AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (entry.type == S_IFDIR && S_ISDIR(existing.st_mode)) {
                    const FileId sourceId = idOf(entry.info);
                    const FileId targetId = idOf(existing);
                    if (m_source->enter(entry.name, &sourceId) &&
                        m_target->enter(entry.name, &targetId))
                        folders.push_back({m_source->node(), m_target->node()});
                    if (!m_source->goTo(sourceNode) || !m_target->goTo(targetNode))
                        break;
                } else if (entry.type == S_IFREG && entry.info.st_nlink > 1 &&
                           !sameFile(entry.info, existing) &&
                           !m_copies.contains(idOf(entry.info)) &&
                           sameEntry(entry, existing, QByteArray())) {
                    m_copies.insert(idOf(entry.info),
                                    {m_target->node(), entry.name, idOf(existing)});
                }
            }
        }
        m_source->goTo(0);
        m_target->goTo(0);
    }

    // A file of one name is opened, copied and checked by a worker while
    // the walk goes on; its source is booked for removal now, in its place
    // among the others, and the books are settled when the copy is done.
    // Jobs go out in batches of one target folder's, so that each worker
    // makes entries in a folder of its own, not waiting for the others' on
    // its lock; a batch of large copies is a short one.
    Made queueCopy(const std::shared_ptr<FileCopy> &copy, const Entry &entry, int step, bool staged)
    {
        const size_t removal = m_removals.size();
        m_removals.push_back({m_source->node(), entry.name, Seen(entry.info), false, step, false});
        ++m_outstanding[copy->targetNode];
        if (!m_batch.empty() && m_batch.front().copy->targetNode != copy->targetNode)
            submitBatch();
        m_batch.push_back({copy, removal, staged ? step : -1});
        if (S_ISREG(copy->seen.st_mode))
            m_batchBytes += qint64(copy->seen.st_blocks) * 512;
        if (m_batch.size() == EntriesPerBatch || m_batchBytes >= BytesPerBatch)
            submitBatch();
        return Made::Yes;
    }

    void submitBatch()
    {
        if (m_batch.empty())
            return;
        auto batch = std::make_shared<std::vector<Queued>>(std::move(m_batch));
        m_batch.clear();
        m_batchBytes = 0;
        m_workers.submit(
            [batch] {
                for (const Queued &queued : *batch) {
                    FileCopy &copy = *queued.copy;
                    copy.result = makeQueued(copy);
                    copy.in = Fd();
                    copy.out = Fd();
                    copy.sourceFolder.reset();
                    copy.targetFolder.reset();
                }
            },
            [this, batch] {
                for (const Queued &queued : *batch)
                    settleCopy(*queued.copy, queued.removal, queued.step);
            });
    }

    // `step`: the copy's own step, when it was staged.
    void settleCopy(const FileCopy &copy, size_t removal, int step)
    {
        switch (copy.result) {
        case Made::Yes:
            m_removals[removal].seen = Seen(copy.seen);
            m_removals[removal].sameFile = copy.linked;
            m_made->insert(idOf(copy.made), madeFrom(copy.seen));
            break;
        case Made::LeftOut:
            m_removals[removal].leftOut = true;
            if (step >= 0)
                m_steps[size_t(step)].leftOut = true;
            break;
        case Made::No:
            // The first failure fails the pass; the copies under way then
            // go with the stage.
            if (!m_failed)
                copy.warnFailed();
            m_failed = true;
            break;
        }
        doneIn(copy.targetNode);
    }

    // An entry of a folder made by this pass, made by a worker; its source
    // is booked for removal now, in its place among the others, and the
    // books are settled when it is made.
    bool queueEntry(const Entry &entry, int step)
    {
        auto job = std::make_shared<FileCopy>();
        job->sourceFolder = shared(&m_sourceFolder, m_source->node(), m_source->fd());
        job->targetFolder = shared(&m_targetFolder, m_target->node(), m_target->fd());
        if (!job->sourceFolder->valid() || !job->targetFolder->valid()) {
            warnMoveFailed("open", m_sourcePath, errno);
            return false;
        }
        job->name = entry.name;
        job->madeAs = entry.name;
        job->sourcePath = sourceEntryPath(entry.name);
        job->path = targetEntryPath(entry.name);
        job->seen = entry.info;
        job->targetNode = m_target->node();
        job->tryLink = true;
        job->linkable = &m_linkable;
        if (entry.type == S_IFLNK) {
            job->sourceFolderPath = m_sourcePath;
            job->targetFolderPath = m_targetPath;
            job->relocations = &m_relocations;
        }
        job->refusals = &m_refusals;
        queueCopy(job, entry, step, false);
        return true;
    }

    // What a worker makes of a queued entry: another name of its source
    // where the file systems allow and the entry stays the same so (a link
    // whose content must change never), else a copy of a file, else the
    // link or special file made anew with the metadata of its source.
    static Made makeQueued(FileCopy &job)
    {
        const mode_t type = job.seen.st_mode & S_IFMT;
        if (type == S_IFREG) {
            if (job.tryLink && *job.linkable) {
                const Made linked = linkQueued(job);
                if (linked != Made::No || *job.linkable)
                    return linked;
            }
            return copyWhole(job);
        }
        // A link opened as itself; its content where it goes.
        const Fd source(
            openat(job.sourceFolder->get(), job.name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened = {};
        if (!source.valid() || fstat(source.get(), &opened) != 0 || !sameFile(opened, job.seen)) {
            // Not moved in this pass when it changed, or is gone, since listed.
            const bool changed = errno == ENOENT || source.valid();
            return changed ? Made::LeftOut : job.failed("open", true);
        }
        QByteArray content;
        bool linkable = true;
        if (type == S_IFLNK) {
            const QByteArray current = readLink(source.get(), "");
            if (current.isEmpty())
                return job.failed("read link", true);
            content = movedLinkContent(job.sourceFolderPath, job.targetFolderPath, current,
                                       *job.relocations);
            linkable = content == current;
        }
        if (linkable && job.tryLink && *job.linkable) {
            const Made linked = linkQueued(job);
            if (linked != Made::No || *job.linkable)
                return linked;
        }
        if (const char *failed = makeAnew(source.get(), job.seen, content, job.targetFolder->get(),
                                          job.madeAs, &job.made))
            return job.failed(failed);
        return Made::Yes;
    }

    // Another name of a queued entry's source, within one file system. No,
    // with the pass's `linkable` cleared, when the kernel says the file
    // systems are two.
    static Made linkQueued(FileCopy &job)
    {
        const Made made = linkName(job.sourceFolder->get(), job.name, job.targetFolder->get(),
                                   job.madeAs, job.seen, &job.made);
        if (made == Made::No && errno != EXDEV)
            return job.failed("link");
        if (made == Made::No)
            *job.linkable = false;
        job.linked = made == Made::Yes;
        return made;
    }

    // A job made in the target folder `node` is settled.
    void doneIn(int node)
    {
        const auto outstanding = m_outstanding.find(node);
        if (outstanding == m_outstanding.end() || --*outstanding > 0)
            return;
        m_outstanding.erase(outstanding);
        const auto awaiting = m_awaiting.find(node);
        if (awaiting == m_awaiting.end())
            return;
        const AwaitingFolder folder = *awaiting;
        m_awaiting.erase(awaiting);
        if (!m_failed && !copyMetadata(EntryRef::descriptor(folder.source->get()),
                                       EntryRef::descriptor(folder.target->get()), folder.info)) {
            warnMoveFailed("copy metadata to", folder.path, errno);
            m_failed = true;
        }
    }

    // A folder made anew whose contents the walk is done with gets the owner,
    // mode and times of its source: now, or when the last of the jobs made
    // in it is settled, so that none of them changes it after.
    bool finishFolder(const Frame &done)
    {
        if (!m_source->goTo(done.sourceNode) || !m_target->goTo(done.targetNode)) {
            warnMoveFailed("copy metadata to", m_targetPath, errno);
            return false;
        }
        if (m_outstanding.contains(done.targetNode)) {
            AwaitingFolder folder{shared(&m_sourceFolder, done.sourceNode, m_source->fd()),
                                  shared(&m_targetFolder, done.targetNode, m_target->fd()),
                                  done.folder.info, m_targetPath};
            if (folder.source->valid() && folder.target->valid()) {
                m_awaiting.insert(done.targetNode, folder);
                return true;
            }
        } else if (copyMetadata(EntryRef::descriptor(m_source->fd()),
                                EntryRef::descriptor(m_target->fd()), done.folder.info)) {
            return true;
        }
        warnMoveFailed("copy metadata to", m_targetPath, errno);
        return false;
    }

    // A folder the target has already: its contents are added to it, and it
    // takes the times of the one of the two that is in use.
    bool mergeFolder(std::vector<Frame> *frames, const Entry &entry, const struct stat &existing)
    {
        const FileId sourceId = idOf(entry.info);
        const FileId targetId = idOf(existing);
        if (!m_source->enter(entry.name, &sourceId))
            return leftOutFolder(sourceEntryPath(entry.name));
        if (!m_target->enter(entry.name, &targetId))
            return leftOutFolder(targetEntryPath(entry.name));
        m_folderTimes.push_back(
            {m_target->node(), fileTimes(m_inUse == InUse::Source ? entry.info : existing)});
        return pushFrame(frames, false, -1, entry);
    }

    // A folder made anew, to be filled, then given the owner, mode and times
    // of its source.
    Made makeFolder(std::vector<Frame> *frames, const Entry &entry, const QByteArray &madeAs,
                    int step)
    {
        const bool staged = !frames->back().fresh;
        const FileId sourceId = idOf(entry.info);
        struct stat made = {};
        if (!m_source->enter(entry.name, &sourceId))
            return leftOutFolder(sourceEntryPath(entry.name)) ? Made::LeftOut : Made::No;
        if ((staged && !m_target->goTo(m_stageNode)) ||
            mkdirat(m_target->fd(), madeAs.constData(), 0700) != 0 ||
            !m_target->enter(madeAs, nullptr) || !isFreshEntry(m_target->fd(), S_IFDIR, &made)) {
            warnMoveFailed("make", targetEntryPath(entry.name), errno);
            return Made::No;
        }
        m_made->insert(idOf(made), madeFrom(entry.info));
        return pushFrame(frames, true, step, entry) ? Made::Yes : Made::No;
    }

    // A folder that could not be entered. One replaced since it was listed
    // (by another folder, or anything else), or gone, keeps its entries where
    // they are, as a file that changed does, and the move goes on: true.
    // False, failing the move, for any other reason.
    static bool leftOutFolder(const QByteArray &path)
    {
        if (errno == ESTALE || errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return true;
        warnMoveFailed("enter", path, errno);
        return false;
    }

    // Whether the target has what the source entry would become.
    bool sameEntry(const Entry &entry, const struct stat &existing,
                   const QByteArray &linkContent) const
    {
        const struct stat &info = entry.info;
        if (sameFile(info, existing))
            return true;
        if ((existing.st_mode & S_IFMT) != entry.type || existing.st_uid != info.st_uid ||
            existing.st_gid != info.st_gid ||
            (entry.type != S_IFLNK && (existing.st_mode & 07777) != (info.st_mode & 07777)))
            return false;
        switch (entry.type) {
        case S_IFLNK: {
            // Links that name the same path, written alike or not.
            const QByteArray content = readLink(m_target->fd(), entry.name.constData());
            return !content.isEmpty() && absoluteTarget(m_targetPath, content) ==
                                             absoluteTarget(m_targetPath, linkContent);
        }
        case S_IFREG:
            return existing.st_size == info.st_size && sameTime(existing.st_mtim, info.st_mtim);
        default:
            return existing.st_rdev == info.st_rdev;
        }
    }

    // Whether the target's entry is one this move made from another source
    // entry than the one now at its name.
    bool madeFromOther(const struct stat &existing, const struct stat &source) const
    {
        const auto made = m_made->constFind(idOf(existing));
        return made != m_made->constEnd() && !(made->source == idOf(source));
    }

    // Step 3.
    bool putInPlace()
    {
        for (Step &step : m_steps) {
            if (step.leftOut)
                continue;
            if (!m_target->goTo(step.targetFolder)) {
                warnMoveFailed("enter", m_target->pathOf(step.targetFolder), errno);
                return false;
            }
            if (!place(step))
                return false;
        }
        return true;
    }

    bool place(Step &step)
    {
        const int folder = m_target->fd();
        const int stage = m_stage.get();
        const auto path = [&] { return childPath(m_target->pathOf(step.targetFolder), step.name); };
        if (step.how == Plain) {
            step.placed = renameat2(stage, step.staged.constData(), folder, step.name.constData(),
                                    RENAME_NOREPLACE) == 0;
            // Something took the name meanwhile: it keeps it.
            if (!step.placed && errno == EEXIST)
                step.how = Beside;
        } else if (step.how == Replace) {
            if (renameat2(stage, step.staged.constData(), folder, step.name.constData(),
                          RENAME_EXCHANGE) == 0)
                return keepReplaced(step, folder, path());
            // The older entry is gone meanwhile.
            if (errno == ENOENT)
                step.placed = renameat2(stage, step.staged.constData(), folder,
                                        step.name.constData(), RENAME_NOREPLACE) == 0;
        }
        if (step.how == Beside) {
            const QByteArray kept = keptName(step.name);
            step.placed = renameat2(stage, step.staged.constData(), folder, kept.constData(),
                                    RENAME_NOREPLACE) == 0;
            if (step.placed)
                warnKeptBeside(step, kept);
        }
        if (!step.placed)
            warnMoveFailed("rename into place", path(), errno);
        return step.placed;
    }

    // The copy has the name now, and the older entry stands in the stage:
    // an earlier copy of this move's own that no one changed since goes,
    // anything else is kept beside.
    bool keepReplaced(Step &step, int folder, const QByteArray &path)
    {
        const int stage = m_stage.get();
        struct stat older = {};
        step.placed = true;
        if (fstatat(stage, step.staged.constData(), &older, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(older.st_mode)) {
            const auto made = m_made->constFind(idOf(older));
            if (made != m_made->constEnd() && made->size == older.st_size &&
                sameTime(made->modified, older.st_mtim) &&
                unlinkat(stage, step.staged.constData(), 0) == 0)
                return true;
        }
        const QByteArray kept = keptName(step.name);
        if (renameat2(stage, step.staged.constData(), folder, kept.constData(), RENAME_NOREPLACE) ==
            0) {
            warnKeptBeside(step, kept);
            return true;
        }
        const int error = errno;
        renameat2(stage, step.staged.constData(), folder, step.name.constData(), RENAME_EXCHANGE);
        warnMoveFailed("rename into place", path, error);
        step.placed = false;
        return false;
    }

    // Both versions of an entry stand now: the one with its name, and `kept`.
    void warnKeptBeside(const Step &step, const QByteArray &kept) const
    {
        const QByteArray folder = m_target->pathOf(step.targetFolder);
        qCWarning(lcSystem) << "Debug symbol entry kept in two versions, the one in use"
                            << childPath(folder, step.name) << "and beside it"
                            << childPath(folder, kept);
    }

    bool restoreFolderTimes()
    {
        for (const FolderTimes &folder : m_folderTimes) {
            if (!m_target->goTo(folder.targetFolder) ||
                futimens(m_target->fd(), folder.times.data()) != 0) {
                warnMoveFailed("copy metadata to", m_target->pathOf(folder.targetFolder), errno);
                return false;
            }
        }
        return true;
    }

    // Step 6. What changed since it was moved stays, for the next pass. The
    // entries that are no folders are removed on the workers, each folder's
    // by one worker, which alone takes that folder's lock; then the folders,
    // each after everything in it.
    void removeSources()
    {
        QSet<int> unreachable;
        std::vector<const Removal *> folders;
        std::shared_ptr<RemovalBatch> batch;
        m_sourceFolder = SharedFolder();
        for (const Removal &removal : m_removals) {
            if (removal.leftOut || (removal.step >= 0 && !m_steps[size_t(removal.step)].placed) ||
                unreachable.contains(removal.sourceFolder))
                continue;
            if (removal.folder) {
                folders.push_back(&removal);
                continue;
            }
            if (m_removingFolders.empty() && !makeRemovingFolders())
                break;
            if (!batch || batch->sourceFolder != removal.sourceFolder) {
                submitRemovals(batch);
                batch.reset();
                if (!m_source->goTo(removal.sourceFolder)) {
                    warnMoveFailed("enter", m_source->pathOf(removal.sourceFolder), errno);
                    unreachable.insert(removal.sourceFolder);
                    continue;
                }
                batch = std::make_shared<RemovalBatch>();
                batch->sourceFolder = removal.sourceFolder;
                batch->folder = shared(&m_sourceFolder, m_source->node(), m_source->fd());
                batch->path = m_source->pathOf(removal.sourceFolder);
                batch->removing = &m_removingFolders[m_batches++ % m_removingFolders.size()].fd;
                if (!batch->folder->valid()) {
                    warnMoveFailed("enter", batch->path, errno);
                    batch.reset();
                    unreachable.insert(removal.sourceFolder);
                    continue;
                }
            }
            batch->entries.push_back({&removal, QByteArray::number(m_hiddenCount++)});
        }
        submitRemovals(batch);
        m_workers.finishAll();
        m_sourceFolder = SharedFolder();
        for (const Removal *removal : folders)
            removeFolder(*removal);
        settleRemovals();
    }

    // A source folder goes only when empty: what a user put in it stays.
    void removeFolder(const Removal &removal)
    {
        if (!m_source->goTo(removal.sourceFolder)) {
            warnMoveFailed("enter", m_source->pathOf(removal.sourceFolder), errno);
            return;
        }
        const char *name = removal.name.constData();
        struct stat now = {};
        if (fstatat(m_source->fd(), name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isTheMoved(now, removal.seen, removal.sameFile) || !S_ISDIR(now.st_mode))
            return;
        if (unlinkat(m_source->fd(), name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
            errno != ENOENT)
            warnMoveFailed("remove", childPath(m_source->pathOf(removal.sourceFolder), name),
                           errno);
    }

    // Source entries of one folder to remove, all a worker needs for it.
    struct RemovalBatch
    {
        struct Item
        {
            const Removal *removal;
            QByteArray hidden; // its name in the removing folder, while it is checked
        };
        int sourceFolder = -1;
        std::shared_ptr<const Fd> folder;
        QByteArray path; // of the folder, for warnings
        const Fd *removing = nullptr;
        std::vector<Item> entries;
    };

    void submitRemovals(const std::shared_ptr<RemovalBatch> &batch)
    {
        if (!batch)
            return;
        m_workers.submit(
            [batch] {
                for (const RemovalBatch::Item &item : batch->entries)
                    removeSource(*batch, item);
                batch->folder.reset();
            },
            [] {});
    }

    // Removes a source entry that is not a folder, when it is still the
    // entry that was moved. In a folder that others can change, the entry at
    // a name can be replaced at any moment (a save renamed over it), so the
    // entry is first renamed into a folder that only root can reach, checked
    // there, where no name leads to it, and removed only when it is the entry
    // that was moved, else put back. Touches nothing but the batch and the
    // removal's own books, so that it can run on a worker.
    static void removeSource(const RemovalBatch &batch, const RemovalBatch::Item &item)
    {
        const Removal &removal = *item.removal;
        const int folder = batch.folder->get();
        const char *name = removal.name.constData();
        struct stat now = {};
        if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isTheMoved(now, removal.seen, removal.sameFile))
            return;
        const int where = batch.removing->get();
        const char *hidden = item.hidden.constData();
        if (renameat2(folder, name, where, hidden, RENAME_NOREPLACE) != 0) {
            if (errno != ENOENT)
                warnMoveFailed("remove", childPath(batch.path, removal.name), errno);
            return;
        }
        if (fstatat(where, hidden, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            stillTheMoved(now, removal.seen, removal.sameFile)) {
            // The lease, held until the entry is gone, tells that no one
            // may still write to the file it names.
            bool leased = false;
            const Fd unused = S_ISREG(now.st_mode) && !removal.sameFile
                                  ? unwritable(where, item.hidden, removal.seen, &leased)
                                  : Fd();
            if ((unused.valid() ? !leased || ReadLease::stands(unused.get())
                                : !S_ISREG(now.st_mode) || removal.sameFile) &&
                unlinkat(where, hidden, 0) == 0)
                return;
        }
        putBack(batch, item);
    }

    // Puts an entry that is not to be removed back at its name; when the
    // name has been taken meanwhile (a newer save), beside it.
    static void putBack(const RemovalBatch &batch, const RemovalBatch::Item &item)
    {
        const Removal &removal = *item.removal;
        const int folder = batch.folder->get();
        const int where = batch.removing->get();
        if (renameat2(where, item.hidden.constData(), folder, removal.name.constData(),
                      RENAME_NOREPLACE) == 0)
            return;
        const QByteArray kept = keptName(removal.name);
        if (errno == EEXIST && renameat2(where, item.hidden.constData(), folder, kept.constData(),
                                         RENAME_NOREPLACE) == 0) {
            qCWarning(lcSystem) << "Debug symbol entry kept in two versions, the one in use"
                                << childPath(batch.path, removal.name) << "and beside it"
                                << childPath(batch.path, kept);
            return;
        }
        warnMoveFailed("rename into place", childPath(batch.path, removal.name), errno);
    }

    // The folders that entries pass through on their way out, one for each
    // worker, so that the workers' removals do not wait for each other's
    // folder: in the source top, which only root can change, and only root
    // may enter them.
    bool makeRemovingFolders()
    {
        for (int i = 0; i < m_workers.threads(); ++i) {
            const QByteArray name = partialName();
            struct stat info = {};
            const bool made = mkdirat(m_sourceTop, name.constData(), 0700) == 0;
            // Kept in the list even when not the one made, so that it goes.
            if (made)
                m_removingFolders.push_back({name, openDirectory(m_sourceTop, name.constData())});
            if (!made || !m_removingFolders.back().fd.valid() ||
                !isFreshEntry(m_removingFolders.back().fd.get(), S_IFDIR, &info)) {
                warnMoveFailed("make", childPath(m_rootSourcePath, name), errno);
                settleRemovals();
                return false;
            }
        }
        return true;
    }

    // The removing folders go once empty. What could not be put back stays
    // in the source under a name that is moved like any other.
    void settleRemovals()
    {
        for (RemovingFolder &folder : m_removingFolders) {
            folder.fd = Fd();
            if (unlinkat(m_sourceTop, folder.name.constData(), AT_REMOVEDIR) == 0)
                continue;
            const QByteArray kept = keptName("entries");
            if (renameat2(m_sourceTop, folder.name.constData(), m_sourceTop, kept.constData(),
                          RENAME_NOREPLACE) == 0)
                qCWarning(lcSystem) << "Debug symbol entries that could not be put back are kept in"
                                    << childPath(m_rootSourcePath, kept);
        }
        m_removingFolders.clear();
    }

    const std::vector<Relocation> m_relocations;
    const QByteArray m_leftOut;
    MadeEntries *m_made;
    const InUse m_inUse;
    // While the target may lie on the source's file system: not when its
    // device is another, nor once the kernel has said so.
    std::atomic<bool> m_linkable{true};
    std::unique_ptr<TreeWalk> m_source;
    std::unique_ptr<TreeWalk> m_target;
    int m_targetTop = -1;
    int m_sourceTop = -1;
    QByteArray m_rootSourcePath; // of the source top
    std::vector<RemovingFolder> m_removingFolders;
    size_t m_batches = 0; // of removals handed out
    int m_hiddenCount = 0;
    QByteArray m_sourcePath; // of the folder being walked
    QByteArray m_targetPath;
    QByteArray m_stageName;
    Fd m_stage;
    int m_stageNode = -1;
    std::vector<Step> m_steps;
    std::vector<Removal> m_removals;
    std::vector<FolderTimes> m_folderTimes;
    // The folders that the walk is in, for the copies queued from there.
    SharedFolder m_sourceFolder;
    SharedFolder m_targetFolder;
    // Set once the pass has failed, by the walk or by a copy; what fails
    // after goes unwarned.
    bool m_failed = false;
    // A folder made anew that takes its source's metadata once the jobs made
    // in it are settled.
    struct AwaitingFolder
    {
        std::shared_ptr<const Fd> source;
        std::shared_ptr<const Fd> target;
        struct stat info;
        QByteArray path;
    };
    // Jobs handed out and not yet settled, by the target folder they make
    // entries in; the folders waiting for theirs.
    QHash<int, int> m_outstanding;
    QHash<int, AwaitingFolder> m_awaiting;
    std::vector<Queued> m_batch;
    qint64 m_batchBytes = 0;
    // Files with more names, by device and inode: where this pass copied them.
    QHash<FileId, Copy> m_copies;
    CopyRefusals m_refusals;
    // Last, so that its workers end before anything a copy's books go to.
    CopyWorkers m_workers{CopyWorkers::defaultThreads()};
};

// Whether a folder holds anything but `leftOut`.
bool holdsEntries(int directoryFd, const QByteArray &leftOut)
{
    std::vector<Entry> entries;
    listDirectory(directoryFd, &entries);
    return std::any_of(entries.cbegin(), entries.cend(),
                       [&](const Entry &entry) { return entry.name != leftOut; });
}

} // namespace

TreeMoveOutcome moveTree(const TreePlace &source, const TreePlace &target,
                         const std::vector<Relocation> &relocations,
                         const std::function<bool()> &switchOver, InUse inUse,
                         const QByteArray &leftOut)
{
    const Fd sourceTop = openDirectory(source.parentFd, source.name.constData());
    const Fd targetTop = openDirectory(target.parentFd, target.name.constData());
    struct stat sourceInfo = {};
    struct stat targetInfo = {};
    if (!sourceTop.valid() || fstat(sourceTop.get(), &sourceInfo) != 0) {
        warnMoveFailed("open", source.path, errno);
        return TreeMoveOutcome::NotSwitched;
    }
    if (!targetTop.valid() || fstat(targetTop.get(), &targetInfo) != 0) {
        warnMoveFailed("open", target.path, errno);
        return TreeMoveOutcome::NotSwitched;
    }
    if (sameFile(sourceInfo, targetInfo)) {
        warnMoveFailed("open", target.path, EEXIST);
        return TreeMoveOutcome::NotSwitched;
    }
    MadeEntries made;
    if (!TreePass(relocations, leftOut, &made, inUse)
             .run(sourceTop.get(), targetTop.get(), source.path, target.path, switchOver, true))
        return TreeMoveOutcome::NotSwitched;
    // The target is in use now: what changed meanwhile goes after it.
    for (int pass = 0; pass < MorePasses && holdsEntries(sourceTop.get(), leftOut); ++pass) {
        if (!TreePass(relocations, leftOut, &made, InUse::Target)
                 .run(
                     sourceTop.get(), targetTop.get(), source.path, target.path,
                     [] { return true; }, false))
            break;
    }
    return holdsEntries(sourceTop.get(), leftOut) ? TreeMoveOutcome::LeftInSource
                                                  : TreeMoveOutcome::Switched;
}

} // namespace debugmove
