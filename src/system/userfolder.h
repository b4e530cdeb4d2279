#pragma once

#include "system/fs/fd.h"

#include <QByteArray>
#include <QStringList>

// A folder below a user's home that the daemon, running as root, writes to.
// It is reached from the folder holding the home one component at a time
// without following links, so a link planted in the path is never followed.
// A missing home is created for the user named, with that user's id and
// primary group when the user database has them. Missing folders below it
// are made with the ids of the home's owner, as that owner's own mkdir would
// make them: the owner can swap any entry of the home at any moment, so a
// folder made as root and handed over afterwards could be another one by
// then. Nothing is made in a folder below the home that neither its owner
// nor root owns, and nothing is written there.
class UserFolder
{
public:
    enum Failure {
        NoFailure,
        // A folder is missing and could not be created, or a file that is no
        // folder is in its place: nothing can be in the folder.
        NoFolder,
        // A symbolic link stands in place of a folder.
        LinkInPath,
        // A folder is there but could not be opened.
        Unreachable,
    };

    UserFolder(const QString &home, const QString &user, const QStringList &components);

    Failure failure() const { return m_failure; }
    // errno of the step that failed.
    int error() const { return m_error; }
    // The entry at which the walk stopped.
    QString failedPath() const { return m_failedPath; }
    // The first folder below the home that neither the home's owner nor root
    // owns (another user's, or a folder the walk made that was swapped for
    // one of root's), or empty. The walk goes
    // on through it to existing folders, so that a file there can still be
    // removed, but replaceFile refuses to write there.
    QString foreignFolder() const { return m_foreignFolder; }

    // Writes `content` into a new file of the folder, flushes it to the disk
    // and renames it over `name`, then flushes the folder: a link at `name`
    // is replaced, never written through. A write that fails before the
    // rename leaves `name` as it was; one whose new name cannot be flushed
    // removes it again. Temporary files that an earlier write left behind
    // are removed first.
    bool replaceFile(const QString &name, const QByteArray &content, int *error) const;
    // Removes the entry `name` itself, and temporary files a crash left;
    // true when it is gone or was not there, and that is on the disk.
    bool removeFile(const QString &name) const;

private:
    // Who gets a folder that the walk creates; -1 leaves the id the process
    // gave it.
    struct Owner
    {
        uid_t uid = uid_t(-1);
        gid_t gid = gid_t(-1);
    };
    enum Maker {
        // Root makes the folder and hands it to the owner: only where no one
        // but root can change the folder it is made in.
        RootForOwner,
        // The folder is made with the owner's ids.
        TheOwner,
    };

    // The user's id and primary group, when the user database has the user.
    static Owner userOwner(const QString &user);
    // `made`, when given, tells whether the folder was made by this step.
    bool descend(const QString &name, Owner owner, Maker maker, bool *made = nullptr);
    bool makeFolder(const QByteArray &entry, Owner owner, Maker maker) const;
    bool checkOwner(uid_t owner, bool made);
    void fail(int error, const QString &name);
    void removeTemporaryFiles(const QByteArray &name) const;
    bool syncFolder() const;

    fs::Fd m_fd;
    // The path of the folder open in m_fd.
    QString m_path;
    Failure m_failure = NoFailure;
    int m_error = 0;
    QString m_failedPath;
    QString m_foreignFolder;
};
