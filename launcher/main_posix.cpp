// The program entry: no command line is read.
#include "launcher/startup.h"

int main() {
    return launcher::run();
}
