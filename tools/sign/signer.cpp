#include "tools/sign/signer.h"
