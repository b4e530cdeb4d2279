#pragma once

#include <sys/stat.h>

// What a move keeps of each entry it makes anew: one call for the data of a
// file, one for everything else of any entry.

// An entry, by an open descriptor where it has one (files and folders), else
// by the folder that holds it and its name (links and special files, which
// are never opened).
struct EntryRef
{
    int fd;
    int directoryFd;
    const char *name;

    static EntryRef open(int fd) { return {fd, -1, nullptr}; }
    static EntryRef at(int directoryFd, const char *name) { return {-1, directoryFd, name}; }
};

// Copies all data of the file `in` into the empty file `out`.
bool copyData(int in, int out);

// Gives `copy` the owner, mode and times of `source`, whose details are `info`.
bool copyMetadata(const EntryRef &source, const EntryRef &copy, const struct stat &info);
