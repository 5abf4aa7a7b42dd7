#pragma once

#include <string_view>

#include "text/line_end.h"
#include "text/text_file.h"

namespace tagsmith::test {

// A TextReader that also gives a line at a time, as the tests and the fuzz oracle read a file:
// the line without its line end (LF, and one CR right before it), out of the blocks ReadBlock
// gives; at the end of the file false and "".
class LineReader : public TextReader {
  public:
    using TextReader::TextReader;

    bool ReadLine(std::string_view& line) {
        if (m_Block.empty() && !ReadBlock(m_Block)) {
            line = {};
            return false;
        }
        const std::size_t lf = m_Block.find('\n');
        line = LineAt(m_Block, 0, lf);
        m_Block.remove_prefix(lf == std::string_view::npos ? m_Block.size() : lf + 1);
        return true;
    }

  private:
    std::string_view m_Block;  // the lines of the last block not given yet
};

}  // namespace tagsmith::test
