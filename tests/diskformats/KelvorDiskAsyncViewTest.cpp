// Answers over pending operations checked against a small model that
// applies the same operations to a tree in memory: every queued sequence is
// crossed with entry, listing and read questions about every path it
// touches. The queue thread never starts, so everything stays pending.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskformats/QueueFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using namespace queuetest;

// Every parameterized case runs one list of steps twice, through QueueView::Queue into the real
// queue and through Model::Apply into a map of paths. CheckPath then puts the same questions to
// both and compares the answers. This works only because SetUp gives the store and the model the
// same starting tree, and because each step is applied to both in the same order. The
// QueueViewEmpty tests do without the model: one compares the queue with the disk beneath it, the
// other checks a single queued write laid over a stored file.
enum class Op { Write, WriteAttrs, Mkdir, Remove, Copy, Move, SetAttrs };

// Mkdir, Remove and SetAttrs do not read b. Attribute values are not part of a step; they come
// from the fixture's attrs.
struct Step {
    Op op;
    std::string a, b;  // path (source); destination or data
};

// Directories keep data and attrs empty. For files, attrs holds the text form that Text() gives,
// so it can be compared directly with an entry.
struct Node {
    bool dir = false;
    std::string data, attrs;
};

// The tree the queue should show: paths to nodes; the root is implicit.
class Model {
public:
    // Keys begin with a slash and have none at the end; CopyTree, Below and Children cut paths by
    // length and rely on that.
    std::map<std::string, Node> nodes;

    // The slash test keeps /docs2/extra.txt from counting as below /docs, and the size test keeps
    // that index in range. A path is not below itself. With an empty dir, each key counts as below
    // the root, since its first character is a slash.
    static bool Below(const std::string& dir, const std::string& path) {
        return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
    }
    void Erase(const std::string& path) {
        // The iterator moves on through the result of erase, because the erased one is no longer
        // valid. A path that is not in the map removes nothing.
        for (auto it = nodes.begin(); it != nodes.end();)
            it = (it->first == path || Below(path, it->first)) ? nodes.erase(it) : std::next(it);
    }
    void CopyTree(const std::string& from, const std::string& to) {
        // Copies are gathered first so that the loop does not meet its own insertions when the
        // destination sorts after the source. From /docs to /docs2, /docs/sub/c.txt keeps its tail
        // /sub/c.txt and becomes /docs2/sub/c.txt.
        std::map<std::string, Node> copied;
        for (const auto& [path, node] : nodes)
            if (path == from || Below(from, path)) copied[to + path.substr(from.size())] = node;
        // This merges into the destination: equal paths are overwritten, and other nodes already
        // there stay.
        for (auto& [path, node] : copied) nodes[path] = node;
    }
    void Apply(const Step& s, const std::string& attrs) {
        switch (s.op) {
            case Op::Write:
            case Op::WriteAttrs: {
                Node node{false, s.b, s.op == Op::WriteAttrs ? attrs : std::string()};
                auto it = nodes.find(s.a);
                // A plain write over an existing file keeps that file's attributes; a new file
                // starts with none. WriteAttrs always takes the given ones.
                if (s.op == Op::Write && it != nodes.end() && !it->second.dir) node.attrs = it->second.attrs;
                nodes[s.a] = node;
                break;
            }
            case Op::Mkdir:
                nodes[s.a] = Node{true, "", ""};
                break;
            case Op::Remove:
                Erase(s.a);
                break;
            case Op::Copy:
                CopyTree(s.a, s.b);
                break;
            case Op::Move:
                // The copy has to come first, since Erase removes the nodes it reads.
                CopyTree(s.a, s.b);
                Erase(s.a);
                break;
            case Op::SetAttrs:
                // The index operator would add an empty file for an unknown path, so a sequence
                // may use SetAttrs only on a file that exists by then.
                nodes[s.a].attrs = attrs;
                break;
        }
    }
    std::set<std::pair<std::string, bool>> Children(const std::string& dir) const {
        std::set<std::pair<std::string, bool>> names;
        // A further slash after the child's name marks a deeper node: under /docs, sub is listed
        // but /docs/sub/c.txt is not. For the root the search starts at index 1, just past the
        // leading slash.
        for (const auto& [path, node] : nodes)
            if (Below(dir, path) && path.find('/', dir.size() + 1) == std::string::npos)
                names.insert({path.substr(dir.size() + 1), node.dir});
        return names;
    }
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class QueueView : public QueueFixture, public ::testing::WithParamInterface<Sequence> {
protected:
    void SetUp() override {
        const std::map<std::string, std::string> files = {{"/docs/a.txt", "alpha"},
                                                          {"/docs/b.txt", "bravo"},
                                                          {"/docs/sub/c.txt", "charlie"},
                                                          {"/top.txt", "top"},
                                                          {"/other/d.txt", "delta"}};
        for (const auto& [path, data] : files) {
            // Store keys have no leading slash, while the queue and the model use one.
            store.PutObject(path.substr(1), data);
            model.nodes[path] = Node{false, data, ""};
        }
        // Only files are put into the store, so its directories follow from the object keys. The
        // model derives nothing and needs them spelled out.
        for (const char* d : {"/docs", "/docs/sub", "/other"}) model.nodes[d] = Node{true, "", ""};
    }

    void Queue(const Step& s) {
        // This class's Queue(Step) hides the fixture's Queue(), so the fixture's has to be named
        // in full.
        KelvorDiskAsync& q = QueueFixture::Queue();
        switch (s.op) {
            case Op::Write:
                Put(s.a.c_str(), s.b);
                break;
            case Op::WriteAttrs:
                Put(s.a.c_str(), s.b, &attrs);
                break;
            case Op::Mkdir:
                q.CreateDirectory(s.a.c_str(), 0);
                break;
            case Op::Remove:
                q.Delete(s.a.c_str(), 0, nullptr);
                break;
            case Op::Copy:
            case Op::Move:
                // Copy and move share this call and differ only in the fourth argument.
                q.CopyMovePath(s.a.c_str(), s.b.c_str(), true, s.op == Op::Move, false, 0);
                break;
            case Op::SetAttrs: {
                // Handing over a copy keeps attrs intact for later steps, whatever the call does
                // with its argument.
                CStr copy = attrs;
                q.SetFileAttributes(s.a.c_str(), copy, 0);
                break;
            }
        }
    }

    // Every path the model knows before or after, their parents and one missing.
    std::set<std::string> Questions(const std::set<std::string>& before) {
        // Paths from before the steps are needed to notice leftovers: after /docs/b.txt is moved,
        // only this set still asks about the old name.
        std::set<std::string> paths = before;
        for (const auto& [path, node] : model.nodes) paths.insert(path);
        paths.insert("/missing");
        paths.insert("");
        return paths;
    }

    void CheckPath(const std::string& path) {
        SCOPED_TRACE("path " + path);
        const auto it = model.nodes.find(path);
        // The model does not store the root, so the empty path is treated as an existing
        // directory.
        const bool exists = path.empty() || it != model.nodes.end();
        const bool isDir = path.empty() || (exists && it->second.dir);
        if (!path.empty()) {
            std::unique_ptr<DirectoryEntry> entry(QueueFixture::Queue().GetDirectoryEntry(path.c_str()));
            // Has to be fatal: for a path the model lacks, the iterator is at the end and must not
            // be read below. It leaves only this call, so the remaining paths are still checked.
            ASSERT_EQ(entry != nullptr, exists);
            if (entry) {
                EXPECT_EQ(std::string(entry->path), path);
                EXPECT_EQ(entry->isDirectory, isDir);
                if (!isDir) {
                    EXPECT_EQ(entry->size, int64_t(it->second.data.size()));
                    EXPECT_EQ(Text(entry->attributes), it->second.attrs);
                }
            }
        }
        // Missing paths are listed too; they must yield a list object that is empty, with found
        // set to false.
        if (!exists || isDir) {
            // Starting from true shows up a call that leaves the flag untouched for a missing
            // path.
            bool found = true;
            std::unique_ptr<DirectoryList> list(QueueFixture::Queue().GetDirectoryListing(path.c_str(), &found));
            ASSERT_TRUE(list);
            EXPECT_EQ(found, exists);
            // Collecting into a set makes the comparison independent of the listing's order.
            std::set<std::pair<std::string, bool>> names;
            for (DirectoryEntry* e = list->GetFirst(); e; e = e->next[0])
                names.insert({e->GetFileNameFromPath(), e->isDirectory});
            EXPECT_EQ(names, model.Children(path));
        }
        if (!path.empty()) {
            if (exists && !isDir) {
                EXPECT_EQ(Read(path.c_str()), it->second.data);
            } else {
                // Reading a directory must fail in exactly the same way as reading a missing path.
                const auto e = ThrownBy([&] { Read(path.c_str()); });
                EXPECT_EQ(e.code, xFileNotFound);
                EXPECT_EQ(e.message, "Wrong file name or directory.");
            }
        }
    }

    Model model;
    CStr attrs = Attrs("mode", "640");
};

TEST_P(QueueView, AnswersEqualTheModel) {
    std::set<std::string> before;
    // Taken before the first step, because the model forgets paths that are removed or moved.
    for (const auto& [path, node] : model.nodes) before.insert(path);
    const std::string attrText = Text(attrs);
    for (const Step& step : GetParam().steps) {
        Queue(step);
        model.Apply(step, attrText);
    }
    // Guards against an empty proof: if nothing were pending, the answers would not come from the
    // queue's view at all.
    ASSERT_GT(QueueFixture::Queue().QueuedOperationCount(), 0);
    for (const std::string& path : Questions(before)) CheckPath(path);
}

// Several cases depend on order. In DirectoryCopiedIntoExisting, /dest/a.txt turns from old to
// alpha while /dest/keep.txt stays. In NestedCopiesOfCopies the source is rewritten last, so
// /c1/sub/c.txt and /c2/sub/c.txt must still read charlie. The names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, QueueView,
    ::testing::Values(
        Sequence{"RewriteStoredFile", {{Op::Write, "/docs/a.txt", "new alpha"}}},
        Sequence{"NewFileWithAttributes", {{Op::WriteAttrs, "/new.txt", "n"}, {Op::SetAttrs, "/new.txt", ""}}},
        Sequence{"AttributesOnStoredFile", {{Op::SetAttrs, "/docs/b.txt", ""}, {Op::Write, "/docs/b.txt", "b2"}}},
        Sequence{"CopyThenRewriteSource",
                 {{Op::Copy, "/docs/a.txt", "/copy.txt"}, {Op::Write, "/docs/a.txt", "changed"}}},
        Sequence{"CopyOfQueuedWrite", {{Op::Write, "/docs/x.txt", "xray"}, {Op::Copy, "/docs/x.txt", "/docs/y.txt"}}},
        Sequence{"MoveStoredFile", {{Op::Move, "/docs/b.txt", "/moved.txt"}}},
        Sequence{"MoveQueuedFile", {{Op::WriteAttrs, "/q.txt", "q"}, {Op::Move, "/q.txt", "/other/q.txt"}}},
        Sequence{"DirectoryCreatedAndFilled",
                 {{Op::Mkdir, "/newdir", ""}, {Op::Write, "/newdir/f.txt", "f"}, {Op::Mkdir, "/newdir/inner", ""}}},
        Sequence{"DirectoryDeleted", {{Op::Remove, "/docs", ""}}},
        Sequence{
            "FileDeletedThenWrittenAgain",
            {{Op::Write, "/docs/a.txt", "1"}, {Op::Remove, "/docs/a.txt", ""}, {Op::WriteAttrs, "/docs/a.txt", "22"}}},
        Sequence{"DirectoryCopiedThenExtended", {{Op::Copy, "/docs", "/docs2"}, {Op::Write, "/docs2/extra.txt", "e"}}},
        Sequence{"DirectoryCopiedIntoExisting",
                 {{Op::Mkdir, "/dest", ""},
                  {Op::Write, "/dest/a.txt", "old"},
                  {Op::Write, "/dest/keep.txt", "keep"},
                  {Op::Copy, "/docs", "/dest"}}},
        Sequence{"DirectoryMoved", {{Op::Move, "/docs", "/archive"}}},
        Sequence{"NestedCopiesOfCopies",
                 {{Op::Copy, "/docs", "/c1"}, {Op::Copy, "/c1", "/c2"}, {Op::Write, "/docs/sub/c.txt", "late"}}},
        Sequence{"CopyOfFileWithAttributes", {{Op::SetAttrs, "/docs/b.txt", ""}, {Op::Copy, "/docs/b.txt", "/b2.txt"}}},
        Sequence{"SubdirectoryRecreatedEmpty", {{Op::Remove, "/docs/sub", ""}, {Op::Mkdir, "/docs/sub", ""}}},
        Sequence{"MovedDirectoryThenChanged",
                 {{Op::Move, "/docs", "/m"}, {Op::Remove, "/m/a.txt", ""}, {Op::Write, "/m/sub/n.txt", "n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

using QueueViewEmpty = QueueFixture;

// With nothing queued the answers are the format disk's own.
TEST_F(QueueViewEmpty, AnswersAreTheDisks) {
    store.PutObject("docs/a.txt", "alpha");
    store.PutObject("docs/sub/c.txt", "charlie");
    for (const char* path : {"/docs", "/docs/a.txt", "/docs/sub", "/none"}) {
        SCOPED_TRACE(path);
        std::unique_ptr<DirectoryEntry> mine(Queue().GetDirectoryEntry(path));
        std::unique_ptr<DirectoryEntry> disks(disk.GetDirectoryEntry(path));
        // For /none both sides must be null; the check is fatal because the block below reads both
        // entries.
        ASSERT_EQ(mine != nullptr, disks != nullptr);
        if (mine) {
            EXPECT_STREQ(mine->path, disks->path);
            EXPECT_EQ(mine->isDirectory, disks->isDirectory);
            EXPECT_EQ(mine->size, disks->size);
            EXPECT_EQ(mine->modifiedTime, disks->modifiedTime);
            EXPECT_EQ(Text(mine->attributes), Text(disks->attributes));
        }
    }
    // The empty path asks for the root, and /none compares how both sides report a missing
    // directory.
    for (const char* path : {"", "/docs", "/none"}) {
        bool foundMine = false, foundDisk = false;
        std::unique_ptr<DirectoryList> mine(Queue().GetDirectoryListing(path, &foundMine));
        std::unique_ptr<DirectoryList> disks(disk.GetDirectoryListing(path, &foundDisk));
        EXPECT_EQ(foundMine, foundDisk) << path;
        EXPECT_EQ(mine->Count(), disks->Count()) << path;
    }
    EXPECT_EQ(Read("/docs/a.txt"), "alpha");
}

TEST_F(QueueViewEmpty, QueuedWriteShowsQueuedSizeAndOlderAttributes) {
    store.PutObject("a.txt", "old", std::string(TestFormatDisk::AttributesHeader) + "mode=600\r\n");
    // Fetched before the write is queued, so it holds the stored attributes that the later entry
    // is compared with.
    std::unique_ptr<DirectoryEntry> stored(Queue().GetDirectoryEntry("/a.txt"));
    ASSERT_TRUE(stored);
    Put("/a.txt", "newer data");
    std::unique_ptr<DirectoryEntry> entry(Queue().GetDirectoryEntry("/a.txt"));
    ASSERT_TRUE(entry);
    // The length of "newer data"; the stored object has only 3 bytes, so the size must come from
    // the queued write.
    EXPECT_EQ(entry->size, 10);
    // The time also comes from the queued write, and the clock does not move between Put and this
    // check.
    EXPECT_EQ(entry->modifiedTime, queueClock->WallTime());
    EXPECT_EQ(Text(entry->attributes), Text(stored->attributes));
    EXPECT_EQ(Read("/a.txt"), "newer data");
}

}  // namespace
