// The C runtime's standard output on Windows starts in text mode.
#include "tools/sign/console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

void sign::binaryStdout() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
}
