// The reader ahead of its taker, over real files: every block in order and whole, a source that
// ends early, how far the reader runs ahead, a taker that stops before the end, a ring too
// large to be had; and eachBlock, which reads ahead or inline by one rule.
#include "os/file.h"
#include "os/readahead.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// What the reader and the taker tell through the watch, and how far the reader has read, kept
// in order for the taker to wait on: no sleeps, so the outcome does not hang on timing.
class watchLog {
  public:
    os::detail::readAheadWatch watch() {
        return {.rests = [this](std::int64_t read) { add(rests_, read); },
                .wakes = [this](std::int64_t given) { add(wakes_, given); }};
    }
    void readTo(std::int64_t end) {
        std::lock_guard l(mu_);
        furthest_ = std::max(furthest_, end);
        cv_.notify_all();
    }
    // Waits until the reader has rested `times` times in all, or has read up to `end` (after
    // which it has nothing left to rest for); gives the blocks read at each rest.
    std::vector<std::int64_t> restsAfter(std::size_t times, std::int64_t end) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return rests_.size() >= times || furthest_ >= end; });
        return rests_;
    }
    std::vector<std::int64_t> wakes() {
        std::lock_guard l(mu_);
        return wakes_;
    }

  private:
    void add(std::vector<std::int64_t>& to, std::int64_t v) {
        std::lock_guard l(mu_);
        to.push_back(v);
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::int64_t> rests_, wakes_;
    std::int64_t furthest_ = 0;
};

// A source that tells the log where each read ends, once it has read.
class loggedReader final : public os::readerAt {
  public:
    loggedReader(const os::readerAt& r, watchLog& log) : r_(r), log_(log) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        auto got = r_.readAt(buf, n, off);
        ++reads;
        log_.readTo(off + static_cast<std::int64_t>(n));
        return got;
    }
    mutable std::atomic<std::int64_t> reads{0};

  private:
    const os::readerAt& r_;
    watchLog& log_;
};

struct restCase {
    const char* name;
    std::size_t blocks;     // the ring
    std::int64_t givenBack; // blocks given back when the taker wakes the resting reader
};

class readAheadRests : public testing::TestWithParam<restCase> {};

// The ring is all the reader may fill: while the taker holds on to its first block, the reader
// reads as far as the ring holds and rests. Given back one at a time, the blocks wake it only
// once all but two of the ring are free (all but one for a ring of two), and then it fills the
// ring again and rests once more.
TEST_P(readAheadRests, readerRestsUntilPlacesComeFree) {
    const auto c = GetParam();
    constexpr std::int64_t block = 64, blocks = 100;
    fixtures::tempDir dir;
    fixtures::writeFile(dir / "data", fixtures::content(block * blocks));
    auto f = openFile(dir / "data");
    watchLog log;
    loggedReader src(f, log);
    const auto ringBlocks = static_cast<std::int64_t>(c.blocks);
    auto r = os::readAhead::start(src, block * blocks, block, c.blocks, log.watch());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->next().has_value());

    auto rests = log.restsAfter(1, block * blocks);
    ASSERT_EQ(rests, std::vector<std::int64_t>{ringBlocks})
        << "the reader should fill its ring, and no more, then rest";
    EXPECT_EQ(src.reads.load(), ringBlocks);

    for (std::int64_t given = 1; given <= c.givenBack; ++given) {
        ASSERT_TRUE(r->next().has_value()) << "block " << given;
        // The taker decides to wake the reader inside next(), so the log is complete here.
        const auto want = given < c.givenBack ? std::vector<std::int64_t>{}
                                              : std::vector<std::int64_t>{c.givenBack};
        EXPECT_EQ(log.wakes(), want) << "with " << given << " blocks given back";
    }
    rests = log.restsAfter(2, block * blocks);
    EXPECT_EQ(rests, (std::vector<std::int64_t>{ringBlocks, ringBlocks + c.givenBack}))
        << "woken, the reader should fill the places given back, and rest again";
    EXPECT_EQ(src.reads.load(), ringBlocks + c.givenBack);
}

INSTANTIATE_TEST_SUITE_P(
    rings, readAheadRests,
    testing::Values(restCase{.name = "ringOfTwo", .blocks = 2, .givenBack = 1},
                    restCase{.name = "ringOfFour", .blocks = 4, .givenBack = 2},
                    restCase{.name = "ringOfEight", .blocks = 8, .givenBack = 6}),
    [](const auto& p) { return std::string(p.param.name); });

// A ring that no memory can hold is an error value, not an exception; nothing is read.
TEST(readAhead, ringTooLargeForMemoryIsAnErrorValue) {
    fixtures::tempDir dir;
    fixtures::writeFile(dir / "data", fixtures::content(1000));
    auto f = openFile(dir / "data");
    watchedReader w(f);
    struct {
        const char* name;
        std::size_t block, blocks;
    } const rows[] = {
        {.name = "one block larger than an object may be", .block = SIZE_MAX, .blocks = 4},
        {.name = "two blocks larger together", .block = std::size_t{1} << 62, .blocks = 4},
    };
    for (const auto& row : rows) {
        auto r = os::readAhead::start(w, INT64_MAX, row.block, row.blocks);
        ASSERT_FALSE(r.has_value()) << row.name;
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_enough_memory)) << row.name;
    }
    EXPECT_EQ(w.reads.load(), 0);
}

struct eachCase {
    const char* name;
    std::size_t fileSize;
    std::int64_t n; // what eachBlock is asked for
    std::size_t block;
    int stopAfter = 0;      // blocks after which use answers false; 0 for never
    std::size_t wantBlocks; // blocks handed to use
    bool endsEarly = false; // io_error after them
};

class eachBlocks : public testing::TestWithParam<eachCase> {};

// Read ahead (more than one block) or inline (one block, or no reader to be had), every block of
// [0, n) reaches use in order and whole, the last one what remains; use can stop it; a source
// that ends early gives the blocks in front of the short one, then io_error. Each row goes both
// ways: by eachBlock's rule, and inline whatever the range.
TEST_P(eachBlocks, everyBlockOfTheRangeInOrder) {
    const auto c = GetParam();
    fixtures::tempDir dir;
    const auto data = fixtures::content(c.fileSize);
    fixtures::writeFile(dir / "data", data);
    auto f = openFile(dir / "data");

    using user = std::function<bool(std::span<const std::uint8_t>)>;
    using way =
        std::function<std::error_code(const os::readerAt&, std::int64_t, std::size_t, const user&)>;
    const struct {
        const char* name;
        way each;
    } ways[] = {
        {.name = "by the rule",
         .each = [](const os::readerAt& src, std::int64_t n, std::size_t block,
                    const user& use) { return os::eachBlock(src, n, block, 4, use); }},
        {.name = "inline", .each = os::detail::eachBlockInline},
    };
    for (const auto& w : ways) {
        bytes got;
        std::size_t blocks = 0;
        const auto ec = w.each(f, c.n, c.block, [&](std::span<const std::uint8_t> b) {
            const auto left = static_cast<std::size_t>(c.n) - got.size();
            EXPECT_EQ(b.size(), std::min(c.block, left)) << w.name << ", block " << blocks;
            got.insert(got.end(), b.begin(), b.end());
            ++blocks;
            return c.stopAfter == 0 || blocks < static_cast<std::size_t>(c.stopAfter);
        });
        if (c.endsEarly)
            EXPECT_EQ(ec, std::make_error_code(std::errc::io_error)) << w.name;
        else
            EXPECT_FALSE(ec) << w.name << ": " << ec.message();
        EXPECT_EQ(blocks, c.wantBlocks) << w.name;
        ASSERT_LE(got.size(), data.size()) << w.name;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << w.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ranges, eachBlocks,
    testing::Values(
        eachCase{.name = "nothing", .fileSize = 100, .n = 0, .block = 64, .wantBlocks = 0},
        eachCase{.name = "lessThanABlock", .fileSize = 100, .n = 50, .block = 64, .wantBlocks = 1},
        eachCase{.name = "oneWholeBlock", .fileSize = 100, .n = 64, .block = 64, .wantBlocks = 1},
        eachCase{.name = "blocksAheadLastShort",
                 .fileSize = 5000,
                 .n = 4999,
                 .block = 64,
                 .wantBlocks = 79},
        eachCase{
            .name = "oneBlockAndOneByte", .fileSize = 65, .n = 65, .block = 64, .wantBlocks = 2},
        eachCase{.name = "stoppedAhead",
                 .fileSize = 5000,
                 .n = 4999,
                 .block = 64,
                 .stopAfter = 3,
                 .wantBlocks = 3},
        eachCase{.name = "stoppedInline",
                 .fileSize = 100,
                 .n = 50,
                 .block = 64,
                 .stopAfter = 1,
                 .wantBlocks = 1},
        eachCase{.name = "endsEarlyAhead",
                 .fileSize = 1000,
                 .n = 1100,
                 .block = 100,
                 .wantBlocks = 10,
                 .endsEarly = true},
        eachCase{.name = "endsEarlyInline",
                 .fileSize = 1000,
                 .n = 1100,
                 .block = 2000,
                 .wantBlocks = 0,
                 .endsEarly = true}),
    [](const auto& p) { return std::string(p.param.name); });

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
