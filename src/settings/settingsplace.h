#pragma once

#include <QString>

// The entries of the file system that the settings store reads and writes:
// its folder, its file, the file's lock, and the organisation-wide file that
// QSettings falls back to. QSettings follows links and trusts whatever it
// finds; these checks stand before it.
//
// The daemon runs as root: a file that anyone else can change, or a link that
// points anywhere, must neither decide the device's state nor be written
// through. Every finding is logged as a warning in "devmode", once until it
// changes.
namespace SettingsPlace {

// True when what would be read can only have been written by root: the
// folder and the organisation folder are root's own directories (or the
// folder is absent), and each file is absent or a regular file of root, and
// none of them may be written by anyone but uid 0 or gid 0.
bool isTrusted(const QString &file, const QString &organisationFile);

// Readies `file` for a write by QSettings; false, with a warning, when the
// write must not happen. Makes the folder when it is missing. An entry in the
// file's place that is not such a regular file of root is
// removed first (a directory only when it is empty), so that nothing is
// written through a link and nothing of a stranger's file is kept. A missing
// file is made empty with mode 0644, whose mode QSettings keeps. The file's
// lock is waited for at most `lockWaitMs`; an entry at the lock's place that
// is not a regular file refuses the write.
bool prepareWrite(const QString &file, int lockWaitMs);

// Settles a file that QSettings has just written: no mode bits beyond 0644,
// and the folder flushed, so that the file's new name is on the disk when
// the write returns (QSettings renames a new file into place and flushes
// only its data). False when the folder could not be flushed.
bool settle(const QString &file);

} // namespace SettingsPlace
