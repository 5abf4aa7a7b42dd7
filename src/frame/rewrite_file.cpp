#include "frame/rewrite_file.h"

#include "rewrite/process_file.h"

namespace tagsmith {

namespace {

void Rewrite(TextReader& in, OutputFile& out, std::size_t streamedPiece) {
    TextWriter text(out);
    RewriteBlocks(
        [&](std::string_view& block, LineWatcher* watcher) { return in.ReadBlock(block, watcher); },
        text, streamedPiece);
    out.EndText();
}

}  // namespace

std::unique_ptr<OutputFile> RewriteFile(std::string_view strFileToRead,
                                        std::string_view strFileToWrite,
                                        const os::LockedFile* locked,
                                        std::string_view journalDirectory, std::size_t maxBlock,
                                        std::size_t streamedPiece, bool likelySame) {
    auto in = std::make_unique<TextReader>(strFileToRead, "input file", maxBlock);
    auto out =
        std::make_unique<OutputFile>(strFileToWrite, "output file", locked, journalDirectory);
    // An input that can be read again lets a text that keeps matching the old output be compared
    // only: an unchanged output then writes nothing, and one that differs late is made again.
    // A run with a new number all but always differs, and would pay the first pass twice.
    if (likelySame && in->Rereadable()) out->AllowRestart();
    try {
        Rewrite(*in, *out, streamedPiece);
    } catch (const OutputFile::Restart&) {
        // The text up to its difference was kept nowhere: it is made again from a new read of
        // the input, whatever it holds now, and written as it comes.
        in.reset();
        out->StartOver();
        in = std::make_unique<TextReader>(strFileToRead, "input file", maxBlock);
        Rewrite(*in, *out, streamedPiece);
    }
    return out;
}

}  // namespace tagsmith
