// libgcrypt's S-expressions, released when their owner goes (for the package checks and the
// signing tool, which both talk to libgcrypt).
#pragma once

#include "os/scoped.h"

#include <gcrypt.h>

namespace package {

using sexp = os::scoped<gcry_sexp_t, os::freedBy<gcry_sexp_t, gcry_sexp_release>>;

} // namespace package
