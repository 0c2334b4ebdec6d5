// The tool's standard output, set up once at start.
#pragma once

namespace sign {

// Makes standard output write bytes exactly as given, so that a key text is 65 bytes on every
// system (Windows would otherwise turn each line feed into a carriage return and a line feed).
void binaryStdout();

} // namespace sign
