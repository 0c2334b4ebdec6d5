// The reader ahead of its taker, over real files: every block in order and whole, a source that
// ends early, how far the reader runs ahead, and a taker that stops before the end.
#include "os/file.h"
#include "os/readahead.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using fixtures::bytes;

os::File openFile(const std::string& path) {
    auto f = os::File::openRead(path);
    EXPECT_TRUE(f.has_value()) << path;
    return f ? std::move(*f) : os::File{};
}

// Passes every read on to the file and counts, for the taker to look at while the reader runs,
// how many were asked for and where the furthest one ended.
class watchedReader final : public os::readerAt {
  public:
    explicit watchedReader(const os::readerAt& r) : r_(r) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        ++reads;
        furthest = std::max<std::int64_t>(furthest, off + static_cast<std::int64_t>(n));
        return r_.readAt(buf, n, off);
    }
    mutable std::atomic<int> reads{0};
    mutable std::atomic<std::int64_t> furthest{0};

  private:
    const os::readerAt& r_;
};

struct ringCase {
    const char* name;
    std::size_t fileSize;
    std::int64_t size; // what the reader is asked to read
    std::size_t block;
    std::size_t blocks;
};

class readAheadRings : public testing::TestWithParam<ringCase> {};

TEST_P(readAheadRings, everyBlockInOrderThenTheEnd) {
    const auto c = GetParam();
    fixtures::tempDir dir;
    const auto data = fixtures::content(c.fileSize);
    fixtures::writeFile(dir / "data", data);
    auto f = openFile(dir / "data");
    auto r = os::readAhead::start(f, c.size, c.block, c.blocks);
    ASSERT_TRUE(r.has_value()) << r.error().message();

    bytes got;
    std::size_t taken = 0;
    for (;;) {
        auto b = r->next();
        ASSERT_TRUE(b.has_value()) << "block " << taken << ": " << b.error().message();
        if (b->empty()) break;
        // Whole blocks, the last one what remains.
        const auto left = static_cast<std::size_t>(c.size) - got.size();
        EXPECT_EQ(b->size(), std::min(c.block, left)) << "block " << taken;
        got.insert(got.end(), b->begin(), b->end());
        ++taken;
    }
    EXPECT_EQ(taken, (static_cast<std::size_t>(c.size) + c.block - 1) / c.block);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), data.begin() + c.size));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.size));
    // The end stays the end.
    auto again = r->next();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

INSTANTIATE_TEST_SUITE_P(
    sizes, readAheadRings,
    testing::Values(
        ringCase{.name = "nothing", .fileSize = 100, .size = 0, .block = 64, .blocks = 4},
        ringCase{.name = "lessThanABlock", .fileSize = 100, .size = 10, .block = 64, .blocks = 4},
        ringCase{
            .name = "wholeBlocks", .fileSize = 64 * 40, .size = 64 * 40, .block = 64, .blocks = 4},
        ringCase{
            .name = "lastBlockShort", .fileSize = 5000, .size = 4999, .block = 64, .blocks = 8},
        ringCase{.name = "ringOfTwo", .fileSize = 3000, .size = 3000, .block = 100, .blocks = 2},
        ringCase{.name = "ringLargerThanTheSource",
                 .fileSize = 300,
                 .size = 300,
                 .block = 100,
                 .blocks = 8},
        ringCase{.name = "onlyTheFrontOfALongerFile",
                 .fileSize = 10000,
                 .size = 6000,
                 .block = 512,
                 .blocks = 8}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(readAhead, sourceEndingEarlyGivesTheBlocksBeforeThenTheError) {
    fixtures::tempDir dir;
    const auto data = fixtures::content(1000);
    fixtures::writeFile(dir / "data", data);
    auto f = openFile(dir / "data");
    // Asked for more than there is: blocks 0 to 8 are whole, block 9 comes up short.
    auto r = os::readAhead::start(f, 1100, 100, 4);
    ASSERT_TRUE(r.has_value());
    for (int i = 0; i < 10; ++i) {
        auto b = r->next();
        ASSERT_TRUE(b.has_value()) << "block " << i;
        ASSERT_EQ(b->size(), 100u);
        EXPECT_TRUE(std::equal(b->begin(), b->end(), data.begin() + 100 * i)) << "block " << i;
    }
    for (int i = 0; i < 2; ++i) {
        auto b = r->next();
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error(), std::make_error_code(std::errc::io_error));
    }
}

// The ring is all the reader may fill: while the taker holds on to its first block, the reader
// reads no further than the ring holds, however long it is given.
TEST(readAhead, readerStaysWithinItsRing) {
    fixtures::tempDir dir;
    fixtures::writeFile(dir / "data", fixtures::content(100 * 64));
    auto f = openFile(dir / "data");
    watchedReader w(f);
    auto r = os::readAhead::start(w, 100 * 64, 64, 4);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->next().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w.reads.load(), 4) << "the reader should have filled its ring, and no more";
    EXPECT_EQ(w.furthest.load(), 4 * 64);

    // Given back one at a time, the reader is woken once two places of four are free, and
    // fills the ring again.
    ASSERT_TRUE(r->next().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w.reads.load(), 4) << "woken for a single free place";
    ASSERT_TRUE(r->next().has_value());
    for (int i = 0; i < 200 && w.reads.load() < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.reads.load(), 6);
}

// A taker that stops early: destroying the reader returns at once, ends its thread, and no read
// comes after.
TEST(readAhead, stoppingBeforeTheEndEndsTheReader) {
    fixtures::tempDir dir;
    fixtures::writeFile(dir / "data", fixtures::content(1000 * 64));
    auto f = openFile(dir / "data");
    watchedReader w(f);
    {
        auto r = os::readAhead::start(w, 1000 * 64, 64, 8);
        ASSERT_TRUE(r.has_value());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(r->next().has_value());
    }
    const int reads = w.reads.load();
    EXPECT_LE(reads, 3 + 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(w.reads.load(), reads) << "a read came after the reader was destroyed";

    // Destroyed before anything was taken, too.
    { auto r = os::readAhead::start(w, 1000 * 64, 64, 8); }
    EXPECT_LE(w.reads.load(), reads + 8);
}

// Moved, the reader goes on where it was; the moved-from one holds nothing to stop.
TEST(readAhead, movedReaderGoesOn) {
    fixtures::tempDir dir;
    const auto data = fixtures::content(64 * 10);
    fixtures::writeFile(dir / "data", data);
    auto f = openFile(dir / "data");
    auto r = os::readAhead::start(f, 64 * 10, 64, 3);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->next().has_value());
    os::readAhead moved = std::move(*r);
    bytes rest;
    for (auto b = moved.next(); b && !b->empty(); b = moved.next())
        rest.insert(rest.end(), b->begin(), b->end());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 64, data.end()));
    EXPECT_EQ(rest.size(), data.size() - 64);
}

} // namespace
