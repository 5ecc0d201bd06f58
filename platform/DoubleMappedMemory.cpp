#include "platform/DoubleMappedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

bool DoubleMappedMemory::Create(size_t size)
{
    Release();
    if (size == 0 || size % Granularity() != 0 || size > SIZE_MAX / 2) {
        errno = EINVAL;
        return false;
    }
    int fd = memfd_create("ort_ring", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    // One reservation for both views: the fixed mappings replace parts of our own reservation, so no
    // other thread can take the range between reserving and mapping.
    void* reservation =
        mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    auto* base = static_cast<uint8_t*>(reservation);
    void* first = mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void* second = first == MAP_FAILED
                       ? MAP_FAILED
                       : mmap(base + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (first != base || second != base + size) {
        int e = errno;
        munmap(base, 2 * size);
        close(fd);
        errno = e;
        return false;
    }
    base_ = base;
    size_ = size;
    fd_ = fd;
    return true;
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
    // Freeing the file's pages drops them from both views at once.
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                     static_cast<off_t>(end - begin)) == 0;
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
