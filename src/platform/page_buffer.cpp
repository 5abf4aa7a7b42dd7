/*
 * Grows a buffer that lives on the heap up to kHeapLimit and in pages from the system above it;
 * the recorded size alone tells Free which of the two owns the block.
 */
#include "platform/page_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/os.h"

namespace tagsmith {

namespace {
constexpr std::size_t kPage = 4096;
}

void PageBuffer::Grow(std::size_t size, std::size_t keep) {
    if (m_nSize > kHeapLimit && size > kHeapLimit) {
        m_pData = os::GrowPages(m_pData, m_nSize, size, keep);
    } else {
        char* bigger = size > kHeapLimit
                           ? os::AllocatePages(size)
                           : static_cast<char*>(::operator new (size, std::align_val_t{kPage}));
        // On the first Grow m_pData is null, so keep must be 0.
        if (keep) std::memcpy(bigger, m_pData, keep);
        Free(m_pData, m_nSize);
        m_pData = bigger;
    }
    m_nSize = size;
}

void PageBuffer::Free(char* data, std::size_t size) noexcept {
    if (size > kHeapLimit)
        os::FreePages(data, size);
    else if (data)
        ::operator delete (data, std::align_val_t{kPage});
}

std::size_t PageBuffer::SizeFor(std::uint64_t n, std::size_t limit) {
    // 5000 bytes take two pages, 8192; 0 bytes still take one.
    const std::uint64_t pages = std::max<std::uint64_t>(1, (n + kPage - 1) / kPage);
    return static_cast<std::size_t>(std::min<std::uint64_t>(pages * kPage, limit));
}

}  // namespace tagsmith
