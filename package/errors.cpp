// The package checks' error category.
#include "package/errors.h"

#include <string>

namespace package {

namespace {

// Maps errc values to the texts that std::error_code reports; a value outside the enum falls
// through the switch and shows its number, so 7 reads "package error 7".
class packageCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "package"; }
    std::string message(int value) const override {
        switch (static_cast<errc>(value)) {
        case errc::unsigned_:
            return "unvollständiges oder unsigniertes Paket";
        case errc::present:
            return "schon vorhanden";
        }
        return "package error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& category() {
    // Error categories compare by address, so the program needs this one shared instance.
    static const packageCategory c;
    return c;
}

} // namespace package
