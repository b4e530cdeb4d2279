// Path arithmetic of the debug tree move: nothing here touches a file.
#include "system/debugmove/devicepath.h"

#include <QtTest>

using namespace debugmove::DevicePath;

namespace {

// Each pair is a tree's present path and the path it gets. Both trees keep their full device path
// below /home/.system, so the way back needs no more than the same pairs swapped.
const std::vector<Relocation> ToHome = {
    {"/usr/lib/debug", "/home/.system/usr/lib/debug"},
    {"/usr/src/debug", "/home/.system/usr/src/debug"},
};
// Must stay the mirror image of ToHome: the rows pick one list or the other by a flag, and a pair
// changed in one list alone would test a move that cannot be undone.
const std::vector<Relocation> Back = {
    {"/home/.system/usr/lib/debug", "/usr/lib/debug"},
    {"/home/.system/usr/src/debug", "/usr/src/debug"},
};

} // namespace

// Qt Test pairs the slots by name: before a test it calls the slot with the same name plus
// "_data", then runs the test once for each row added there. Renaming one of a pair without the
// other leaves the test without its rows.
class TestDevicePath : public QObject
{
    Q_OBJECT

private slots:
    void host_paths_lie_below_the_root_data();
    void host_paths_lie_below_the_root();
    void clean_paths_resolve_dots_by_name_data();
    void clean_paths_resolve_dots_by_name();
    void relative_paths_lead_from_one_folder_to_a_path_data();
    void relative_paths_lead_from_one_folder_to_a_path();
    void link_targets_are_taken_from_the_links_folder_data();
    void link_targets_are_taken_from_the_links_folder();
    void link_targets_follow_the_tree_they_lie_in_data();
    void link_targets_follow_the_tree_they_lie_in();
};

void TestDevicePath::host_paths_lie_below_the_root_data()
{
    QTest::addColumn<QByteArray>("root");
    QTest::addColumn<QByteArray>("devicePath");
    QTest::addColumn<QByteArray>("host");
    // Plain joining would give "//usr/lib/debug" here; the root's own slash has to go before the
    // device path is added.
    QTest::newRow("the device itself")
        << QByteArray("/") << QByteArray("/usr/lib/debug") << QByteArray("/usr/lib/debug");
    QTest::newRow("a root of its own")
        << QByteArray("/tmp/x/root") << QByteArray("/usr") << QByteArray("/tmp/x/root/usr");
    // The slashes at the end of the root are dropped and the device path keeps its own, so
    // "/tmp/root//" and "/" give "/tmp/root/" with a single slash at the end.
    QTest::newRow("trailing slashes")
        << QByteArray("/tmp/root//") << QByteArray("/") << QByteArray("/tmp/root/");
}

void TestDevicePath::host_paths_lie_below_the_root()
{
    QFETCH(QByteArray, root);
    QFETCH(QByteArray, devicePath);
    QFETCH(QByteArray, host);
    QCOMPARE(hostPath(root, devicePath), host);
}

void TestDevicePath::clean_paths_resolve_dots_by_name_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("clean");
    QTest::newRow("clean already") << QByteArray("/usr/lib") << QByteArray("/usr/lib");
    QTest::newRow("root") << QByteArray("/") << QByteArray("/");
    QTest::newRow("doubled and trailing slashes")
        << QByteArray("//usr///lib/") << QByteArray("/usr/lib");
    QTest::newRow("dots") << QByteArray("/usr/./lib/.") << QByteArray("/usr/lib");
    // Dots are resolved in the text alone: the two ".." take away "debug" and "lib", which leaves
    // "/usr" for "bin" to follow. No link on a disk is asked.
    QTest::newRow("dot dots") << QByteArray("/usr/lib/debug/../../bin") << QByteArray("/usr/bin");
    // The first ".." removes "usr"; the other two find nothing left to remove and are dropped, as
    // the kernel treats ".." in the root folder.
    QTest::newRow("above the root") << QByteArray("/usr/../../../etc") << QByteArray("/etc");
    QTest::newRow("only dot dots") << QByteArray("/../..") << QByteArray("/");
    // Parts count as dots only when the whole part is "." or "..". A test for a leading dot would
    // lose "..b", ".c" and "...", which are ordinary names.
    QTest::newRow("names that start with dots")
        << QByteArray("/a/..b/.c/...") << QByteArray("/a/..b/.c/...");
}

void TestDevicePath::clean_paths_resolve_dots_by_name()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, clean);
    QCOMPARE(cleanPath(path), clean);
}

void TestDevicePath::relative_paths_lead_from_one_folder_to_a_path_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QByteArray>("relative");
    // The result is "." and not an empty text, because Linux refuses to make a symbolic link with
    // an empty target.
    QTest::newRow("same folder") << QByteArray("/usr/lib") << QByteArray("/usr/lib")
                                 << QByteArray(".");
    QTest::newRow("below") << QByteArray("/usr/lib") << QByteArray("/usr/lib/debug/x")
                           << QByteArray("debug/x");
    QTest::newRow("above") << QByteArray("/usr/lib/debug/a") << QByteArray("/usr")
                           << QByteArray("../../..");
    // The common part is "/usr". Two steps up leave "debug" and "lib", then "src/debug" leads down
    // again.
    QTest::newRow("beside") << QByteArray("/usr/lib/debug") << QByteArray("/usr/src/debug")
                            << QByteArray("../../src/debug");
    QTest::newRow("from the root")
        << QByteArray("/") << QByteArray("/usr/bin") << QByteArray("usr/bin");
    QTest::newRow("to the root") << QByteArray("/usr/bin") << QByteArray("/")
                                 << QByteArray("../..");
    // The common start is measured in whole names. Compared by characters, the paths would share
    // "/usr/lib" and the result would be wrong; here they share "/usr" alone, so one step up
    // leaves "lib64".
    QTest::newRow("shared start of a name")
        << QByteArray("/usr/lib64") << QByteArray("/usr/lib/x") << QByteArray("../lib/x");
    // Nothing but the root is shared, so there is one ".." for each of the seven folders from
    // "home" down to "ab".
    QTest::newRow("into home") << QByteArray("/home/.system/usr/lib/debug/.build-id/ab")
                               << QByteArray("/usr/bin/foo")
                               << QByteArray("../../../../../../../usr/bin/foo");
}

void TestDevicePath::relative_paths_lead_from_one_folder_to_a_path()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QByteArray, relative);
    QCOMPARE(relativePath(from, to), relative);
    // The way back: read from the same folder, the relative path must lead to the path it was made
    // for. This ties the two functions together, so a change to one that the other does not follow
    // fails here.
    QCOMPARE(absoluteTarget(from, relative), to);
}

void TestDevicePath::link_targets_are_taken_from_the_links_folder_data()
{
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("absolute") << QByteArray("/usr/lib/debug") << QByteArray("/usr/bin/foo")
                              << QByteArray("/usr/bin/foo");
    // The two ".." climb from "ab" and ".build-id" to "/usr/lib/debug", and the rest of the
    // content is added there. The folder that counts is the one that holds the link.
    QTest::newRow("relative") << QByteArray("/usr/lib/debug/.build-id/ab")
                              << QByteArray("../../usr/bin/foo.debug")
                              << QByteArray("/usr/lib/debug/usr/bin/foo.debug");
    QTest::newRow("its own folder")
        << QByteArray("/usr/src/debug/foo") << QByteArray(".") << QByteArray("/usr/src/debug/foo");
    // Three steps up from a folder one level deep stop at the root, so the result is still an
    // absolute path without any "..".
    QTest::newRow("up past the root")
        << QByteArray("/usr") << QByteArray("../../../etc/passwd") << QByteArray("/etc/passwd");
}

void TestDevicePath::link_targets_are_taken_from_the_links_folder()
{
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, target);
    QCOMPARE(absoluteTarget(folder, content), target);
}

void TestDevicePath::link_targets_follow_the_tree_they_lie_in_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("toHome");
    QTest::addColumn<QByteArray>("moved");
    QTest::newRow("library tree to home")
        << QByteArray("/usr/lib/debug/usr/bin/foo.debug") << true
        << QByteArray("/home/.system/usr/lib/debug/usr/bin/foo.debug");
    QTest::newRow("source tree to home") << QByteArray("/usr/src/debug/foo/x.h") << true
                                         << QByteArray("/home/.system/usr/src/debug/foo/x.h");
    // A tree's top has no slash after the matched part, so a match on "/usr/lib/debug/" alone
    // would miss it.
    QTest::newRow("a tree top itself")
        << QByteArray("/usr/lib/debug") << true << QByteArray("/home/.system/usr/lib/debug");
    QTest::newRow("back from home") << QByteArray("/home/.system/usr/src/debug/foo") << false
                                    << QByteArray("/usr/src/debug/foo");
    QTest::newRow("outside the trees stays")
        << QByteArray("/usr/bin/foo") << true << QByteArray("/usr/bin/foo");
    // The match must end where a name ends: "/usr/lib/debug" is the start of "/usr/lib/debugger"
    // as text, yet not a folder above it.
    QTest::newRow("a name that only starts like a tree")
        << QByteArray("/usr/lib/debugger/x") << true << QByteArray("/usr/lib/debugger/x");
    // "/usr/lib/debug" occurs within this path but not at its start, so it must stay. Replacing it
    // wherever it occurs would put the home prefix in twice.
    QTest::newRow("the home tree's root path moving home")
        << QByteArray("/home/.system/usr/lib/debug/x") << true
        << QByteArray("/home/.system/usr/lib/debug/x");
    // Lying below /home/.system is not enough to be moved back: the path must lie in one of the
    // two trees listed in Back.
    QTest::newRow("home base outside the trees moving back")
        << QByteArray("/home/.system/opt/tool") << false << QByteArray("/home/.system/opt/tool");
    QTest::newRow("root tree moving back")
        << QByteArray("/usr/lib/debug/x") << false << QByteArray("/usr/lib/debug/x");
}

void TestDevicePath::link_targets_follow_the_tree_they_lie_in()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, toHome);
    QFETCH(QByteArray, moved);
    QCOMPARE(movedLinkTarget(target, toHome ? ToHome : Back), moved);
}

// Makes a main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestDevicePath)
#include "tst_devicepath.moc"
