#pragma once
// Receiving a large container straight into its own buffer.  A byte ring's reader that has found a
// container's header knows where the container begins in the stream and how long it is; it offers the
// writer the container's buffer.  At its next receive the writer takes the offer: the bytes it already
// committed to the ring stay there for the reader to copy, and the rest of the container it receives
// from the socket straight into the buffer, so the kernel's copy is the only one they get.  The ring
// keeps what is not yet understood: headers and the bytes a resynchronisation searches.  A writer that
// has the whole container in the ring already declines.
//
// Between containers the reader, asleep until the next one comes, can offer a buffer ahead: for the
// container it expects to begin where the ring's unread bytes will begin, of the size the last one had.
// The writer puts that container's first bytes in the ring, as any others, and takes the offer only
// once they begin such a container (the reader's test); otherwise it declines.  So the rest of the
// container comes straight into its buffer even while the reader has not yet been woken for its header,
// and the reader, when it finds that header where the offer was made, takes the buffer over.
//
// Bytes received straight count in the connection's stream positions: a position is the ring's total
// plus Total().  Every byte received straight lies before any byte the ring takes after it.  No transfer
// is under way while the reader searches for a header unless an offer made ahead was taken, so a header
// the reader finds in the ring stands at the ring's read total plus Total() as it was when that offer
// was made.
//
// The offer's state changes under a lock that the writer holds through each receive into the buffer, so
// a withdrawal waits for a receive under way.  The reader's look at the progress takes no lock: the
// writer publishes the state and the counts (after the bytes they cover) as it changes them, and a
// reader woken while a receive is under way sees what was complete before it instead of waiting for it.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/ScanStamps.h"

class StraightReceive {
public:
    enum class State { Idle, Offered, Accepted, Declined };

    // Reader: asks for the `length` bytes of the stream that begin at the ring's committed total
    // `position` (a container's start) to be put at `at`.  Replaces whatever was there.
    void Offer(uint8_t* at, uint64_t length, uint64_t position)
    {
        OfferAhead(at, length, position, 0, nullptr);
    }

    // Whether `first` (the `need` bytes the reader asked for) begin a container of `length` bytes.
    using BeginsCheck = bool (*)(const uint8_t* first, uint64_t length);
    // Reader: as Offer, made ahead of a container expected to begin at `position`: the writer takes it
    // only once the ring holds the `need` bytes there and `begins` holds of them, and declines it
    // otherwise; until then the bytes go into the ring.  `need` 0 is Offer.
    void OfferAhead(uint8_t* at, uint64_t length, uint64_t position, uint32_t need, BeginsCheck begins)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        at_ = at;
        length_ = length;
        position_ = position;
        need_ = begins != nullptr ? need : 0;
        begins_ = begins;
        skipped_.store(0, std::memory_order_relaxed);
        received_.store(0, std::memory_order_relaxed);
        completedAt_.store(0, std::memory_order_relaxed);
        state_.store(State::Offered, std::memory_order_release);
    }

    // Reader: the offer's state; once accepted, how many of its bytes the ring holds (`skipped`, the
    // first ones) and how many the writer received straight after them; those are complete and visible
    // to the caller.  Does not wait for a receive under way.
    State Progress(uint64_t& skipped, uint64_t& received) const
    {
        // The writer stores `skipped_` before the state that accepts, and each count after the bytes
        // it covers.
        const State state = state_.load(std::memory_order_acquire);
        skipped = skipped_.load(std::memory_order_relaxed);
        received = received_.load(std::memory_order_acquire);
        return state;
    }

    // Reader: ends the offer in any state; once this returns the writer no longer touches the buffer
    // (a receive into it that is under way ends first).
    void Withdraw()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.store(State::Idle, std::memory_order_relaxed);
        at_ = nullptr;
    }

    // Writer: holds the offer while the writer receives into it.  Empty (no buffer) when the writer
    // receives into the ring instead.
    class Slot {
    public:
        explicit operator bool() const { return at != nullptr; }
        uint8_t* at = nullptr;
        uint64_t room = 0;
        // Bytes of the offer still to come before this receive.
        uint64_t left = 0;
        // The receive put `n` bytes at `at`; true when that completed the offer.
        bool Filled(uint64_t n)
        {
            const uint64_t received = owner_->received_.load(std::memory_order_relaxed) + n;
            const bool complete =
                owner_->skipped_.load(std::memory_order_relaxed) + received == owner_->length_;
            // Before the count, so that a reader that sees the whole offer received sees when.
            if constexpr (platform::kScanStamps)
                if (complete)
                    owner_->completedAt_.store(platform::ScanStampNow(), std::memory_order_relaxed);
            owner_->received_.store(received, std::memory_order_release);
            owner_->total_.fetch_add(n, std::memory_order_relaxed);
            return complete;
        }

    private:
        friend class StraightReceive;
        std::unique_lock<std::mutex> lock_;
        StraightReceive* owner_ = nullptr;
    };

    // Writer, before each receive: with `committed` the ring's committed total, takes an offer whose
    // bytes are not all in the ring yet (and declines one whose bytes are), and returns where at most
    // `most` bytes go.  The ring's byte of stream position p is at ring[p % ringSize], and the `need`
    // bytes from there are contiguous (a double mapping); without a ring an offer made ahead is declined.
    Slot WriterSlot(uint64_t committed, uint64_t most, const uint8_t* ring = nullptr, uint64_t ringSize = 0)
    {
        Slot slot;
        slot.lock_ = std::unique_lock<std::mutex>(mutex_);
        State state = state_.load(std::memory_order_relaxed);
        if (state == State::Offered) {
            bool open = committed >= position_ && committed - position_ < length_;
            if (open && need_ > 0) {
                if (committed - position_ < need_) {
                    slot.lock_.unlock();
                    return slot; // undecided until the ring holds the bytes the test needs
                }
                open = ring != nullptr && ringSize != 0 && begins_(ring + position_ % ringSize, length_);
            }
            state = open ? State::Accepted : State::Declined;
            skipped_.store(open ? committed - position_ : 0, std::memory_order_relaxed);
            state_.store(state, std::memory_order_release);
        }
        const uint64_t done =
            skipped_.load(std::memory_order_relaxed) + received_.load(std::memory_order_relaxed);
        if (state != State::Accepted || done >= length_) {
            slot.lock_.unlock();
            return slot;
        }
        slot.owner_ = this;
        slot.at = at_ + done;
        slot.left = length_ - done;
        slot.room = slot.left < most ? slot.left : most;
        return slot;
    }

    // Scan-stamp builds: when the writer received the offer's last byte (0 before, and in other builds).
    uint64_t CompletedAt() const { return completedAt_.load(std::memory_order_relaxed); }

    // Bytes received straight since the connection's ring was made.
    uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

private:
    // Guards the offer; the writer holds it from WriterSlot until its receive is counted.  The state
    // and the counts change only under it and are read without it by Progress.
    std::mutex mutex_;
    std::atomic<State> state_{State::Idle};
    uint8_t* at_ = nullptr;
    uint64_t length_ = 0;
    uint64_t position_ = 0;
    // An offer made ahead: the bytes its test needs, and the test.
    uint32_t need_ = 0;
    BeginsCheck begins_ = nullptr;
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> received_{0};
    // Also read without the lock, for stream positions.
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> completedAt_{0};
};
