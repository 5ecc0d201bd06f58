#pragma once
// Where the memory of the scans' containers came from, round by round, and how fast the SDK's receive
// thread received into it.  The same receive calls into different blocks of memory have been seen to run
// at a third of the speed on a virtual machine: blocks the C library mapped on their own (as it does for
// a large block until it has freed one) against blocks of its heaps.  A connection's containers may be
// made on it, or taken from the containers an ended connection left (the SDK's container reserve), so a
// slow round is told apart by its blocks: kept from an earlier connection or made on this one, and of
// which kind (the SDK now maps every container itself, so the C library's kinds show an older build).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// Where a container's block came from.  The SDK maps each container itself, on a large-page boundary;
// blocks from the C library (an SDK built otherwise, or a test's) are told apart by glibc's bookkeeping:
// it keeps a block's size in the word just before the address it hands out, with the size's second bit
// (IS_MMAPPED) set for a block it mapped on its own, outside its heaps.  That word lies before a page
// boundary for no block of the C library, and is not mapped at all before one of the SDK's own.  A
// benchmark's diagnostic, nothing the library may rely on.
enum class BlockKind { kOwnMapping, kLibraryMapping, kLibraryHeap };
inline BlockKind blockKindOf(const void* data)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const long page = sysconf(_SC_PAGESIZE);
    if (data == nullptr || at % static_cast<uintptr_t>(page > 0 ? page : 4096) == 0)
        return BlockKind::kOwnMapping;
#ifdef __GLIBC__
    return (reinterpret_cast<const size_t*>(data)[-1] & 2) != 0 ? BlockKind::kLibraryMapping
                                                                : BlockKind::kLibraryHeap;
#else
    return BlockKind::kLibraryHeap;
#endif
}

// The blocks of the containers delivered, by connection and round.  Record may be called from any
// thread; the others from the bench's own.
class BlockLog {
public:
    // A connection begins: blocks seen from now on that no earlier connection had were made on it.
    void BeginConnection()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connection_;
    }
    // A round begins on the current connection.
    void BeginRound()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++round_;
    }
    // A delivered container's block (its first byte), while it is held.
    void Record(const void* data)
    {
        const BlockKind kind = blockKindOf(data);
        std::lock_guard<std::mutex> lock(mutex_);
        for (Block& b : blocks_)
            if (b.data == data) {
                if (b.lastConnection != connection_) {
                    b.firstOnConnection = round_;
                    b.lastConnection = connection_;
                }
                b.lastRound = round_;
                b.kind = kind;
                return;
            }
        blocks_.push_back({data, connection_, connection_, round_, round_, kind});
    }

    // "N blocks: ..." for the blocks of the current round's containers, with what the connection took from
    // the reserve and made so far (`taken`, `made`): a block an earlier connection had counts as taken
    // from the reserve only when the connection took any (else the C library gave its address again).
    std::string DescribeRound(uint64_t taken, uint64_t made) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // By origin (0 reserve, 1 made in an earlier round of this connection, 2 made this round) and kind.
        size_t count[3][3] = {};
        size_t all = 0;
        for (const Block& b : blocks_) {
            if (b.lastRound != round_)
                continue;
            const int origin = b.firstConnection < connection_ && taken > 0 ? 0
                               : b.firstOnConnection < round_               ? 1
                                                                            : 2;
            ++count[origin][static_cast<int>(b.kind)];
            ++all;
        }
        static const char* const kOrigin[3] = {"from the reserve", "this connection's from an earlier round",
                                               "new this round"};
        std::string out = std::to_string(all) + " container blocks:";
        bool first = true;
        static const char* const kKind[3] = {" the SDK's own mappings",
                                             " mapped on their own by the C library",
                                             " from the C library's heaps"};
        for (int o = 0; o < 3; ++o)
            for (int k = 0; k < 3; ++k) {
                if (count[o][k] == 0)
                    continue;
                out += std::string(first ? " " : ", ") + std::to_string(count[o][k]) + " " + kOrigin[o] +
                       kKind[k];
                first = false;
            }
        char tail[160];
        std::snprintf(tail, sizeof tail, "; the connection took %llu from the reserve and made %llu so far",
                      static_cast<unsigned long long>(taken), static_cast<unsigned long long>(made));
        return out + tail;
    }

private:
    struct Block {
        const void* data;
        int firstConnection, lastConnection;
        // The round it was first seen in on its last connection, and the last round it was seen in.
        int firstOnConnection, lastRound;
        BlockKind kind;
    };
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
    int connection_ = 0;
    int round_ = 0;
};

// The receive rate into a round's containers: the processor time of the SDK's stream receive thread per
// scan against that of the bare client's receiving thread, which receives as many bytes of the same size
// at the same rate.  Both are mostly the kernel's copy out of the socket.
struct ReceiveCpu {
    double sdkMs = 0; // the SDK's receive thread, over the round
    uint64_t sdkScans = 0;
    double bareMs = 0; // the bare client's receiving thread, over the round
    uint64_t bareScans = 0;
    bool valid() const { return sdkMs > 0 && bareMs > 0 && sdkScans > 0 && bareScans > 0; }
    double ratio() const
    {
        return (sdkMs / static_cast<double>(sdkScans)) / (bareMs / static_cast<double>(bareScans));
    }
    // "receive: ..." with the rates in GB/s of processor time, for containers of `bytes`.
    std::string Describe(size_t bytes) const
    {
        if (!valid())
            return "receive: the threads' processor time could not be read";
        const auto rate = [bytes](double ms, uint64_t scans) {
            return static_cast<double>(bytes) * static_cast<double>(scans) / (ms * 1e6);
        };
        char text[320];
        std::snprintf(text, sizeof text,
                      "receive: the SDK's receive thread %.0f ms for %llu scans (%.2f ms a scan, %.2f GB/s), "
                      "the bare client's %.0f ms for %llu (%.2f ms a scan, %.2f GB/s): %.3f",
                      sdkMs, static_cast<unsigned long long>(sdkScans), sdkMs / static_cast<double>(sdkScans),
                      rate(sdkMs, sdkScans), bareMs, static_cast<unsigned long long>(bareScans),
                      bareMs / static_cast<double>(bareScans), rate(bareMs, bareScans), ratio());
        return text;
    }
};

} // namespace bench
