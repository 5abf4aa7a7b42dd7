#include <cstdio>
#include <new>

#include "frame/run.h"
#include "platform/file_error.h"

// The one place where a failed run becomes a message and an exit status.
int main(int argc, char** argv) {
    try {
        return tagsmith::RunTagsmith(argc, argv);
    } catch (const tagsmith::FileError& e) {
        std::fprintf(stderr, "tagsmith: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fputs("tagsmith: out of memory\n", stderr);
    }
    return 2;
}
