#pragma once

#include <QByteArray>
#include <QStringList>

// A folder below a user's home that the daemon, running as root, writes to.
// It is reached from the home folder one component at a time without
// following links, so a link that the user planted in the path is never
// followed. Missing folders are created with the owner and group of the home
// folder, so that the user's own programs can still write there.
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

    UserFolder(const QString &home, const QStringList &components);
    ~UserFolder();

    UserFolder(const UserFolder &) = delete;
    UserFolder &operator=(const UserFolder &) = delete;

    Failure failure() const { return m_failure; }
    // errno of the step that failed.
    int error() const { return m_error; }

    // Writes `content` into a new file of the folder and renames it over
    // `name`: a link at `name` is replaced, never written through.
    bool replaceFile(const QString &name, const QByteArray &content, int *error) const;
    // Removes the entry `name` itself; true when it is gone or was not there.
    bool removeFile(const QString &name) const;

private:
    bool descend(const QString &name, uid_t owner, gid_t group);
    void fail(int error, const QString &name);

    int m_fd = -1;
    Failure m_failure = NoFailure;
    int m_error = 0;
};
