// Byte ranges of the embedded files as curl asks for them: single, multiple, suffix,
// open-ended, unsatisfiable, and HEAD.
#include "tests/lobby/served.h"

#include "lobby/media.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawnp so
// that curl runs with the test's own environment.
extern char** environ;

namespace {

using namespace httptest;

struct fetched {
    // Stays 0 when curl could not be started or no status line was saved, so each comparison with
    // a real status fails.
    int status = 0;
    std::string head;                           // status line and headers as received
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF, which a plain char above 127 may be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A file that does not exist reads as an empty string, which is what a request without a saved
// body comes to.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs curl with the arguments (no shell) and reads the answer it saved.
fetched curl(const fixtures::tempDir& tmp, std::vector<std::string> args) {
    const std::string head = tmp / "head", body = tmp / "body";
    // Calls within one test share these two files. Without the removal, an answer that writes no
    // body could be judged by the body of the request before it.
    std::remove(head.c_str());
    std::remove(body.c_str());
    // The time limit also bounds the waitpid below, which has none of its own.
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "20", "-D", head, "-o", body});
    // Holds pointers into the strings of args, so args must not change from here until the spawn.
    // The null pointer at the end closes the list.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    fetched f;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "curl could not be started";
        return f;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Without its fail option curl exits with 0 for any complete answer, 416 included. A non-zero
    // exit therefore means that the transfer itself went wrong.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "curl failed: " << status;

    f.head = slurp(head);
    std::istringstream lines(f.head);
    std::string line;
    // From "HTTP/1.1 206 Partial Content" the first word goes to proto and the second, read as a
    // number, to the status.
    if (std::getline(lines, line)) {
        std::istringstream first(line);
        std::string proto;
        first >> proto >> f.status;
    }
    // getline removes only the newline, so the carriage return is cut here. The blank line that
    // ends the head has no colon and is skipped, and if a name comes twice the later value wins.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        f.headers[lower(line.substr(0, colon))] = value;
    }
    f.body = slurp(body);
    return f;
}

// gtest makes a new object for each test, so each one has its own server and scratch folder. SetUp
// picks the file, and the tests compute their ranges from its length n.
class ranges : public testing::Test {
  protected:
    void SetUp() override {
        // The largest embedded file: the samples the player seeks in, once they are there.
        for (const lobby::mediaFile& m : lobby::mediaFiles())
            if (m.name != "index.html" && (!file || m.data.size() > file->data.size())) file = &m;
        ASSERT_TRUE(file);
        // The fixed ranges in the tests reach up to byte 31, so they all lie inside a file of more
        // than 40 bytes.
        ASSERT_GT(file->data.size(), 40u);
        url = "http://" + s.address + s.prefix + std::string(file->name);
        n = file->data.size();
    }
    fetched get(const std::string& range, bool head = false) {
        std::vector<std::string> args = {"-H", "Range: " + range, url};
        if (head) args.insert(args.begin(), "-I");
        return curl(scratch, args);
    }
    std::string total() const { return std::to_string(n); }
    // Takes a start and a count, unlike a Range header with its inclusive last byte: bytes=10-19
    // corresponds to bytes(10, 10).
    std::string bytes(std::size_t first, std::size_t count) const {
        return std::string(file->data.substr(first, count));
    }

    served s;
    fixtures::tempDir scratch;
    const lobby::mediaFile* file = nullptr;
    std::string url;
    std::size_t n = 0;
};

TEST_F(ranges, single) {
    auto f = get("bytes=10-19");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers["content-range"], "bytes 10-19/" + total());
    EXPECT_EQ(f.headers["content-length"], "10");
    EXPECT_EQ(f.headers["accept-ranges"], "bytes");
    // Absence is tested with count, because operator[] would add an empty entry for a missing
    // header and return it.
    EXPECT_EQ(f.headers.count("last-modified"), 0u);
    EXPECT_EQ(f.headers["cache-control"], "no-store");
    EXPECT_TRUE(f.body == bytes(10, 10));
}

// The last position is pulled back to n - 1, so a request from n - 4 to n + 100 yields 4 bytes and
// not an error.
TEST_F(ranges, lastBeyondTheEndIsCut) {
    auto f = get("bytes=" + std::to_string(n - 4) + "-" + std::to_string(n + 100));
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers["content-range"],
              "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + "/" + total());
    EXPECT_TRUE(f.body == bytes(n - 4, 4));
}

TEST_F(ranges, suffix) {
    auto f = get("bytes=-7");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers["content-range"],
              "bytes " + std::to_string(n - 7) + "-" + std::to_string(n - 1) + "/" + total());
    EXPECT_TRUE(f.body == bytes(n - 7, 7));
}

TEST_F(ranges, openEnded) {
    auto f = get("bytes=" + std::to_string(n - 12) + "-");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers["content-length"], "12");
    EXPECT_TRUE(f.body == bytes(n - 12, 12));
}

TEST_F(ranges, multiple) {
    auto f = get("bytes=0-4, 20-29");
    EXPECT_EQ(f.status, 206);
    const std::string type = f.headers["content-type"];
    const std::string mark = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(mark)) << type;
    // In the body each boundary line starts with two extra dashes that the header value does not
    // have.
    const std::string boundary = "--" + type.substr(mark.size());
    EXPECT_EQ(f.headers["content-length"], std::to_string(f.body.size()));

    // Each part: its headers, a blank line, its bytes, then the next boundary line.
    struct part {
        std::string headers, data;
    };
    std::vector<part> parts;
    std::size_t at = f.body.find(boundary);
    ASSERT_EQ(at, 0u);
    // At the top of each round, at points to a boundary. What follows it decides: two dashes close
    // the body, a line end opens another part. A malformed answer ends the loop through one of the
    // assertions.
    while (true) {
        at += boundary.size();
        if (f.body.compare(at, 4, "--\r\n") == 0) break; // the closing line
        ASSERT_EQ(f.body.compare(at, 2, "\r\n"), 0);
        const std::size_t blank = f.body.find("\r\n\r\n", at);
        ASSERT_NE(blank, std::string::npos);
        // The line end before a boundary belongs to the boundary, not to the part's data, so the
        // data stops at next. Adding 2 afterwards puts at on the boundary itself for the next
        // round.
        const std::size_t next = f.body.find("\r\n" + boundary, blank + 4);
        ASSERT_NE(next, std::string::npos);
        parts.push_back(
            {f.body.substr(at + 2, blank - at - 2), f.body.substr(blank + 4, next - blank - 4)});
        at = next + 2;
    }
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].headers.find("Content-Range: bytes 0-4/" + total()), std::string::npos)
        << parts[0].headers;
    EXPECT_NE(parts[1].headers.find("Content-Range: bytes 20-29/" + total()), std::string::npos)
        << parts[1].headers;
    EXPECT_NE(parts[0].headers.find("Content-Type: "), std::string::npos);
    EXPECT_TRUE(parts[0].data == bytes(0, 5));
    EXPECT_TRUE(parts[1].data == bytes(20, 10));
}

TEST_F(ranges, unsatisfiable) {
    // With a file of 500 bytes these are 500-, 500-500, a suffix of no bytes and a range that runs
    // backwards. The first two begin one past the last byte, which is 499.
    const std::string asks[] = {"bytes=" + total() + "-", "bytes=" + total() + "-" + total(),
                                "bytes=-0", "bytes=9-3"};
    for (const std::string& range : asks) {
        SCOPED_TRACE(range);
        auto f = get(range);
        EXPECT_EQ(f.status, 416);
        EXPECT_EQ(f.headers["content-range"], "bytes */" + total());
        EXPECT_EQ(f.headers.count("cache-control"), 0u);
        EXPECT_EQ(f.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(f.headers["referrer-policy"], "no-referrer");
    }
}

// Ranges that together ask for more than the file, or that overlap, get the whole file with
// 200 (never an answer larger than the file); another unit is ignored.
TEST_F(ranges, wholeFileInstead) {
    std::string repeated = "bytes=0-0";
    for (int i = 1; i < 1000; ++i)
        repeated += ",0-0";
    // In "20-29,0-4,25-26" the overlap is between the first and the third range, so comparing
    // neighbours alone would miss it. The last entry overlaps only once the suffix is resolved:
    // its ten bytes contain the final five.
    const std::string asks[] = {
        "bytes=0-,0-",
        "items=0-4",
        repeated, // a thousand times the first byte
        "bytes=10-19,15-24",
        "bytes=0-4,4-8", // one byte in both
        "bytes=20-29,0-4,25-26",
        "bytes=-10," + std::to_string(n - 5) + "-",
    };
    for (const std::string& range : asks) {
        SCOPED_TRACE(range.substr(0, 40));
        auto f = get(range);
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.headers["content-length"], total());
        EXPECT_EQ(f.headers.count("content-range"), 0u);
        EXPECT_TRUE(f.body == bytes(0, n));
    }
}

// Distinct ranges, adjacent or out of order, stay parts of a multipart answer, also when
// together they are exactly as long as the file.
TEST_F(ranges, distinctRangesStayParts) {
    struct ask {
        std::string range;
        std::vector<std::string> parts; // each part's range, in the order asked
    };
    // Joined with 0-4 this covers the file exactly, 5 + (n - 5) = n bytes, which is the largest
    // sum that still gets a multipart answer.
    const std::string rest = "5-" + std::to_string(n - 1);
    const ask asks[] = {
        {.range = "bytes=0-4,5-9", .parts = {"0-4", "5-9"}},
        {.range = "bytes=30-31,0-1,10-10", .parts = {"30-31", "0-1", "10-10"}},
        {.range = "bytes=0-4,5-", .parts = {"0-4", rest}},
        {.range = "bytes=5-,0-4", .parts = {rest, "0-4"}},
    };
    for (const ask& a : asks) {
        SCOPED_TRACE(a.range);
        auto f = get(a.range);
        EXPECT_EQ(f.status, 206);
        EXPECT_TRUE(f.headers["content-type"].starts_with("multipart/byteranges; boundary="));
        EXPECT_EQ(f.headers["content-length"], std::to_string(f.body.size()));
        // Each search goes on from the previous hit, so the parts have to appear in the order in
        // which they were asked for. Once one is missing, at is npos and the later ones fail too.
        std::size_t at = 0;
        for (const std::string& p : a.parts) {
            at = f.body.find("Content-Range: bytes " + p + "/" + total() + "\r\n", at);
            EXPECT_NE(at, std::string::npos) << p;
        }
    }
}

// One range that is the whole file is still a range: 206 with its Content-Range.
TEST_F(ranges, wholeFileAsOneRange) {
    // Open end, explicit last byte and a suffix of the full length are three ways to name the same
    // range, 0 to n - 1.
    const std::string asks[] = {"bytes=0-", "bytes=0-" + std::to_string(n - 1),
                                "bytes=-" + total()};
    for (const std::string& range : asks) {
        SCOPED_TRACE(range);
        auto f = get(range);
        EXPECT_EQ(f.status, 206);
        EXPECT_EQ(f.headers["content-range"], "bytes 0-" + std::to_string(n - 1) + "/" + total());
        EXPECT_EQ(f.headers["content-length"], total());
        EXPECT_TRUE(f.body == bytes(0, n));
    }
}

// The length must be that of the range, 10, as a GET would have it, although no body follows.
TEST_F(ranges, headOfARange) {
    auto f = get("bytes=10-19", true);
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers["content-range"], "bytes 10-19/" + total());
    EXPECT_EQ(f.headers["content-length"], "10");
    // With -I curl writes the head as its output: nothing came after it.
    EXPECT_EQ(f.body, f.head);
}

} // namespace
