#include "frame/main.h"

#include <new>
#include <string>

#include "frame/message.h"
#include "frame/run.h"
#include "platform/file_error.h"
#include "platform/host.h"
#include "search/search.h"

namespace tagsmith {

// The one place where a failed run becomes a message and an exit status.
int Main(int argc, const char* const* argv) {
    host::Start();
    UseLeadBytes(host::LeadBytes());
    if (const auto cpu = host::CpuFeaturesFound()) UseCpuFeatures(cpu->sse2, cpu->ssse3, cpu->avx2);
    try {
        return RunTagsmith(argc, argv);
    } catch (const FileError& e) {
        host::PrintError("tagsmith: " + MessageFor(e, RulesFileInUse()));
    } catch (const std::bad_alloc&) {
        host::PrintError("tagsmith: out of memory");
    }
    return 2;
}

}  // namespace tagsmith
