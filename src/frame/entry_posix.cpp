// The process entry on POSIX hosts: arguments are bytes, and paths are bytes too.

#include "frame/main.h"

int main(int argc, char** argv) {
    return tagsmith::Main(argc, argv);
}
