/*
 * Prints the build number from version.h; %d needs APP_BUILD to be an int.
 */
#include <cstdio>

#include "version.h"

int main() {
    std::printf("app build %d\n", APP_BUILD);
    return 0;
}
