// entry57 over arbitrary archive bytes held in memory. Whatever it hands back must keep every
// promise of a chosen entry; the chosen entry is then opened and read as far as a bounded
// amount, so that the local header check and the entry stream over damaged data run too.
#include "fuzz/memory.h"
#include "package/entry57.h"
#include "package/signed.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

using fuzz::memory;

bool asciiCaseEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
               };
               return low(x) == low(y);
           });
}

void check(const package::gameEntry& g) {
    const std::string_view name = g.entry.name;
    const std::size_t slash = name.find('/');
    if (slash != name.rfind('/')) std::abort(); // at most one folder level
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The game's name has no letter whose case folding reaches beyond ASCII, so only the ASCII
    // spelling in any letter case can match.
    if (!asciiCaseEqual(last, package::gameFileName)) std::abort();
    if (slash != std::string_view::npos) {
        const std::string_view folder = name.substr(0, slash);
        if (folder.empty() || folder == "." || folder == "..") std::abort();
    }
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) std::abort();
    if (!package::entryRegular(g.entry.host, g.entry.externalAttributes)) std::abort();
    if (g.entry.size < static_cast<std::uint64_t>(package::minSignedSize) ||
        g.entry.size > static_cast<std::uint64_t>(package::maxSignedSize))
        std::abort();
    if (g.zip.count() > package::maxArchiveEntries || g.entry.index >= g.zip.count()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    memory src({data, size});
    auto g = package::entry57(src, static_cast<std::int64_t>(size));
    if (!g) return 0;
    check(*g);

    auto s = g->zip.openEntry(g->entry);
    if (!s) return 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < (std::uint64_t{1} << 22)) {
        auto n = s->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        total += *n;
        if (total > g->entry.size) std::abort(); // never more than the declared size
    }
    return 0;
}
