// POSIX streams carry bytes unchanged already.
#include "tools/sign/console.h"

void sign::binaryStdout() {}
