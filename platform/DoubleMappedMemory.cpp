#include "platform/DoubleMappedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

namespace {
// Views that start on this boundary let a moved block take its page table along whole.
constexpr size_t kTableSpan = size_t{2} << 20;
} // namespace

DoubleMappedMemory::~DoubleMappedMemory()
{
    Release();
}

size_t DoubleMappedMemory::Granularity()
{
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

int DoubleMappedMemory::Create(size_t size)
{
    Release();
    if (size == 0 || size % Granularity() != 0 || size > SIZE_MAX / 2)
        return platform::kErrorInvalidArgument;
    int fd = memfd_create("ort_ring", MFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = -errno;
        close(fd);
        return error;
    }
    // One reservation for both views: the fixed mappings replace parts of our own reservation, so no
    // other thread can take the range between reserving and mapping.  Sizes of whole page-table spans
    // get a base on such a boundary (the slack around it is returned at once).
    const size_t align = size % kTableSpan == 0 ? kTableSpan : 0;
    void* reservation =
        mmap(nullptr, 2 * size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) {
        const int error = -errno;
        close(fd);
        return error;
    }
    auto* base = static_cast<uint8_t*>(reservation);
    if (align) {
        auto* aligned =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + align - 1) & ~(align - 1));
        if (aligned > base)
            munmap(base, static_cast<size_t>(aligned - base));
        if (size_t tail = align - static_cast<size_t>(aligned - base))
            munmap(aligned + 2 * size, tail);
        base = aligned;
    }
    void* first = mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void* second = first == MAP_FAILED
                       ? MAP_FAILED
                       : mmap(base + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (first != base || second != base + size) {
        // A view the system placed elsewhere (never with MAP_FIXED) leaves no error number of its own.
        const int error = first == MAP_FAILED || second == MAP_FAILED ? -errno : platform::kErrorIo;
        munmap(base, 2 * size);
        close(fd);
        return error;
    }
    base_ = base;
    size_ = size;
    fd_ = fd;
    return 0;
}

void DoubleMappedMemory::Release()
{
    if (base_)
        munmap(base_, 2 * size_);
    if (fd_ >= 0)
        close(fd_);
    base_ = nullptr;
    size_ = 0;
    fd_ = -1;
    blockSize_ = 0;
    backing_.clear();
}

size_t DoubleMappedMemory::BackingOffset(size_t offset) const
{
    if (!blockSize_)
        return offset;
    return static_cast<size_t>(backing_[offset / blockSize_]) * blockSize_ + offset % blockSize_;
}

bool DoubleMappedMemory::Discard(size_t offset, size_t length)
{
    if (!base_ || offset > size_ || length > size_ - offset)
        return false;
    const size_t page = Granularity();
    size_t begin = (offset + page - 1) / page * page;
    size_t end = (offset + length) / page * page;
    if (end <= begin)
        return true;
    // Freeing the file's pages drops them from both views at once.  Exchanged blocks have their pages
    // elsewhere in the file, so go block by block then.
    const size_t step = blockSize_ ? blockSize_ : end - begin;
    for (size_t at = begin; at < end;) {
        size_t len = std::min(end - at, step - at % step);
        if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(BackingOffset(at)),
                      static_cast<off_t>(len)) != 0)
            return false;
        at += len;
    }
    return true;
}

bool DoubleMappedMemory::EnableExchange(size_t blockSize)
{
    if (!base_ || blockSize == 0 || blockSize % Granularity() != 0 || size_ % blockSize != 0 ||
        size_ / blockSize > UINT32_MAX)
        return false;
    if (blockSize_ == blockSize)
        return true;
    // Changing the split later would lose track of where exchanged pages are.
    if (blockSize_)
        return false;
    backing_.resize(size_ / blockSize);
    for (size_t i = 0; i < backing_.size(); ++i)
        backing_[i] = static_cast<uint32_t>(i);
    blockSize_ = blockSize;
    return true;
}

bool DoubleMappedMemory::MapBlock(size_t block, size_t backingBlock)
{
    for (size_t view = 0; view < 2; ++view) {
        uint8_t* at = base_ + view * size_ + block * blockSize_;
        void* r = mmap(at, blockSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                       static_cast<off_t>(backingBlock * blockSize_));
        if (r != at)
            return false;
    }
    return true;
}

bool DoubleMappedMemory::Exchange(size_t a, size_t b)
{
    if (!base_ || !blockSize_ || a >= backing_.size() || b >= backing_.size())
        return false;
    if (a == b)
        return true;
    const size_t fa = backing_[a];
    const size_t fb = backing_[b];
    bool ok = true;
    for (size_t view = 0; ok && view < 2; ++view) {
        uint8_t* pa = base_ + view * size_ + a * blockSize_;
        uint8_t* pb = base_ + view * size_ + b * blockSize_;
        bool moved = false;
        if (movePageTables_) {
            // Moves a's mapping with its page tables onto b and leaves a mapped (without pages) so the
            // range never opens for another mapping; a is then pointed at b's pages.
            void* r =
                mremap(pa, blockSize_, blockSize_, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, pb);
            if (r == pb)
                moved = true;
            else if (errno == EINVAL && view == 0)
                movePageTables_ = false; // older systems move only private memory this way
            else
                ok = false;
        }
        if (ok && !moved)
            ok = mmap(pb, blockSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                      static_cast<off_t>(fa * blockSize_)) == pb;
        if (ok)
            ok = mmap(pa, blockSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                      static_cast<off_t>(fb * blockSize_)) == pa;
    }
    if (!ok) {
        // Put both blocks back where the table says, so the two views never disagree.
        MapBlock(a, fa);
        MapBlock(b, fb);
        return false;
    }
    std::swap(backing_[a], backing_[b]);
    return true;
}

bool DoubleMappedMemory::Populate(size_t offset, size_t length)
{
    if (!base_ || offset > size_ || length > size_ - offset)
        return false;
    const size_t page = Granularity();
    size_t begin = offset / page * page;
    size_t end = (offset + length + page - 1) / page * page;
    if (end > size_)
        end = size_;
    if (end <= begin)
        return true;
    return madvise(base_ + begin, end - begin, MADV_POPULATE_WRITE) == 0;
}
