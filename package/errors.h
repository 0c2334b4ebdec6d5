// The package checks' own errors, told apart from each other and from operating-system errors
// by identity (category and value), never by text.
#pragma once

#include <system_error>

namespace package {

enum class errc { unsigned_ = 1, present = 2 };

const std::error_category& category();

// "unvollständiges oder unsigniertes Paket": every failed package, archive or folder check.
inline const std::error_code errUnsigned{static_cast<int>(errc::unsigned_), category()};
// "schon vorhanden": a package that is not newer than what is already there.
inline const std::error_code errPresent{static_cast<int>(errc::present), category()};

} // namespace package
