#pragma once

#include <cstddef>
#include <cstdint>

namespace tagsmith {

// A page-aligned buffer: from the heap while small (no system call for a small file's text),
// else pages from the OS.
class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer() { Free(m_pData, m_nSize); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* Data() const { return m_pData; }
    std::size_t Size() const { return m_nSize; }
    // Grows to size (a multiple of the page size), keeping the first keep bytes; Data() may
    // change.
    void Grow(std::size_t size, std::size_t keep);
    // Gives the memory back; the buffer is empty.
    void Release() noexcept {
        Free(m_pData, m_nSize);
        m_pData = nullptr;
        m_nSize = 0;
    }
    // A buffer for n bytes at most: n rounded up to pages, but no more than limit.
    static std::size_t SizeFor(std::uint64_t n, std::size_t limit);

  private:
    static constexpr std::size_t kHeapLimit = std::size_t{64} << 10;
    static void Free(char* data, std::size_t size) noexcept;

    char* m_pData = nullptr;
    std::size_t m_nSize = 0;
};

}  // namespace tagsmith
