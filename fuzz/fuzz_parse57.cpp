// parse57 over arbitrary text: whatever it accepts writes back to exactly the input.
#include "package/version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = package::parse57(text);
    if (!v.zero()) {
        if (v.String() != text) std::abort();
        if (package::parse57(v.String()) != v) std::abort();
    }
    return 0;
}
