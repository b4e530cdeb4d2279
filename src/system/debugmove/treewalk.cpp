/*
 * Walks one folder tree and keeps each folder entered as a node with its parent, name, identity
 * and depth. A node's index is its lasting number, which goTo and pathOf take. The levels list the
 * nodes from the top to the current folder and must change in step with the held path.
 */
#include "treewalk.h"

#include "devicepath.h"

#include <QByteArrayList>

namespace debugmove {

using namespace fs;
using namespace DevicePath;

TreeWalk::TreeWalk(Fd top, const QByteArray &path) : m_path(std::move(top))
{
    if (m_path.valid())
        m_nodes.push_back({-1, path, m_path.id(), 0});
    m_levels.push_back(0);
}

bool TreeWalk::enter(const QByteArray &name, const FileId *expected)
{
    if (!m_path.enter(name, expected))
        return false;
    m_nodes.push_back({node(), name, m_path.id(), m_levels.size()});
    m_levels.push_back(int(m_nodes.size()) - 1);
    return true;
}

bool TreeWalk::goTo(int target)
{
    if (!valid())
        return false;
    std::vector<int> down;
    int shared = target;
    // Ends at node 0 at the latest, since the top is on every way. From a/b to a/c, only c is
    // collected and a is shared.
    while (!onTheWay(shared)) {
        down.push_back(shared);
        shared = m_nodes[size_t(shared)].parent;
    }
    while (m_levels.size() > m_nodes[size_t(shared)].depth + 1) {
        if (!leave()) {
            // Back at the top: the whole way down from there.
            down.clear();
            for (int at = target; at > 0; at = m_nodes[size_t(at)].parent)
                down.push_back(at);
            break;
        }
    }
    for (auto at = down.crbegin(); at != down.crend(); ++at) {
        const Node &next = m_nodes[size_t(*at)];
        // The recorded identity makes a folder replaced under the same name fail here.
        if (!m_path.enter(next.name, &next.id))
            return false;
        m_levels.push_back(*at);
    }
    return true;
}

QByteArray TreeWalk::pathOf(int folder) const
{
    QByteArrayList names;
    for (int at = folder; at > 0; at = m_nodes[size_t(at)].parent)
        names.prepend(m_nodes[size_t(at)].name);
    return names.isEmpty() ? m_nodes[0].name : childPath(m_nodes[0].name, names.join('/'));
}

bool TreeWalk::onTheWay(int node) const
{
    const size_t depth = m_nodes[size_t(node)].depth;
    return depth < m_levels.size() && m_levels[depth] == node;
}

bool TreeWalk::leave()
{
    const bool left = m_path.leave();
    // After a failed leave the walk is at the top, so only level 0 remains.
    m_levels.resize(left ? m_levels.size() - 1 : 1);
    return left;
}

} // namespace debugmove
