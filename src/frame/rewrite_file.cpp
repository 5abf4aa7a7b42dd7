#include "frame/rewrite_file.h"

#include "rewrite/process_file.h"

namespace tagsmith {

std::unique_ptr<OutputFile> RewriteFile(std::string_view strFileToRead,
                                        std::string_view strFileToWrite,
                                        const os::LockedFile* locked,
                                        std::string_view journalDirectory, std::size_t maxBlock,
                                        std::size_t streamedPiece) {
    TextReader in(strFileToRead, "input file", maxBlock);
    auto out =
        std::make_unique<OutputFile>(strFileToWrite, "output file", locked, journalDirectory);
    TextWriter text(*out);
    RewriteBlocks(
        [&](std::string_view& block, LineWatcher* watcher) { return in.ReadBlock(block, watcher); },
        text, streamedPiece);
    return out;
}

}  // namespace tagsmith
