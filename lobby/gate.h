// The request gate: host, token-folder, method, origin, command-header and body-length tests in
// front of the embedded page files, the commands and the keep-alive.
#pragma once
// (The gate's declarations are written with the gate itself.)
