#pragma once

#include "system/fs/folder.h"

#include <QByteArray>

#include <vector>

namespace debugmove {

// The folders of one tree that a move has seen, and a walk among them that
// goes from one to the next through held descriptors and names only, into
// each folder only while it is the one that was seen there.
class TreeWalk
{
public:
    TreeWalk(fs::Fd top, const QByteArray &path);

    bool valid() const { return m_path.valid(); }
    int fd() const { return m_path.fd(); }
    // The folder the walk is in.
    int node() const { return m_levels.back(); }

    // Goes down into a folder not seen before, when it is `expected`.
    bool enter(const QByteArray &name, const fs::FileId *expected);

    // Goes to a folder seen before, when it still stands where it was seen;
    // from folder to folder by the shortest way.
    bool goTo(int target);

    // The device path of a folder seen before.
    QByteArray pathOf(int folder) const;

private:
    struct Node
    {
        int parent;
        QByteArray name; // the top's: its path
        fs::FileId id;
        size_t depth;
    };

    bool onTheWay(int node) const;
    bool leave();

    fs::FolderPath m_path;
    std::vector<Node> m_nodes;
    std::vector<int> m_levels; // the node of each level of the walk
};

} // namespace debugmove
