// ctest-labels: tsan
// The hand-over of a container's buffer between a ring's reader and its writer: which offers the
// writer takes, where its receives go, and a reader that looks at the progress while a receive into
// the buffer is under way sees what was complete before it, without waiting for it to end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "sdk/stream/StraightReceive.h"

namespace {

using State = StraightReceive::State;

TEST(StraightReceive, TheWriterTakesAnOfferWhoseBytesAreNotAllInTheRingYet)
{
    struct Case {
        const char* what;
        uint64_t committed; // the ring's committed total when the writer looks
        State state;
        uint64_t skipped, room;
    };
    // A container of 1000 bytes that begins at stream position 500; at most 300 bytes per receive.
    const Case cases[] = {
        {"nothing of it in the ring", 500, State::Accepted, 0, 300},
        {"its first bytes in the ring", 650, State::Accepted, 150, 300},
        {"all but its last byte in the ring", 1499, State::Accepted, 999, 1},
        {"all of it in the ring", 1500, State::Declined, 0, 0},
        {"the ring behind its start", 499, State::Declined, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(1000);
        StraightReceive straight;
        straight.Offer(buffer.data(), buffer.size(), 500);
        {
            StraightReceive::Slot slot = straight.WriterSlot(c.committed, 300);
            EXPECT_EQ(static_cast<bool>(slot), c.state == State::Accepted) << c.what;
            if (slot) {
                EXPECT_EQ(slot.at, buffer.data() + c.skipped) << c.what;
                EXPECT_EQ(slot.room, c.room) << c.what;
            }
        }
        uint64_t skipped = 99, received = 99;
        EXPECT_EQ(straight.Progress(skipped, received), c.state) << c.what;
        EXPECT_EQ(skipped, c.skipped) << c.what;
        EXPECT_EQ(received, 0u) << c.what;
    }
}

TEST(StraightReceive, AnOfferMadeAheadIsTakenOnceTheRingShowsTheContainerItIsFor)
{
    // A ring of 1024 bytes, mapped twice in a row; a container of 1000 bytes expected at stream
    // position 2044, whose first 8 bytes tell it ("CONT" and its length): the ring's last 4 bytes and,
    // through the second mapping, its first 4.
    constexpr uint64_t kRingSize = 1024, kPosition = 2044, kLength = 1000;
    const StraightReceive::BeginsCheck begins = [](const uint8_t* first, uint64_t length) {
        return std::memcmp(first, "CONT", 4) == 0 && first[4] + 256u * first[5] == length;
    };
    struct Case {
        const char* what;
        const char* first; // the bytes at the expected position
        uint64_t committed;
        bool ring; // the writer shows its ring
        State state;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"fewer bytes in the ring than the test needs", "CONT\xE8\x03\0\0", kPosition + 7, true,
         State::Offered, 0},
        {"the container it is for", "CONT\xE8\x03\0\0", kPosition + 8, true, State::Accepted, 8},
        {"more of it in the ring", "CONT\xE8\x03\0\0", kPosition + 300, true, State::Accepted, 300},
        {"a container of another length", "CONT\xE9\x03\0\0", kPosition + 8, true, State::Declined, 0},
        {"no container", "xxxxxxxx", kPosition + 8, true, State::Declined, 0},
        {"all of it in the ring", "CONT\xE8\x03\0\0", kPosition + kLength, true, State::Declined, 0},
        {"a writer without its ring", "CONT\xE8\x03\0\0", kPosition + 8, false, State::Declined, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> ring(2 * kRingSize, 0);
        for (uint64_t i = 0; i < 8; ++i) {
            const uint64_t at = (kPosition + i) % kRingSize;
            ring[at] = ring[at + kRingSize] = static_cast<uint8_t>(c.first[i]);
        }
        std::vector<uint8_t> buffer(kLength);
        StraightReceive straight;
        straight.OfferAhead(buffer.data(), buffer.size(), kPosition, 8, begins);
        {
            StraightReceive::Slot slot =
                straight.WriterSlot(c.committed, 300, c.ring ? ring.data() : nullptr, c.ring ? kRingSize : 0);
            EXPECT_EQ(static_cast<bool>(slot), c.state == State::Accepted) << c.what;
            if (slot) {
                EXPECT_EQ(slot.at, buffer.data() + c.skipped) << c.what;
            }
        }
        uint64_t skipped = 99, received = 99;
        EXPECT_EQ(straight.Progress(skipped, received), c.state) << c.what;
        EXPECT_EQ(skipped, c.skipped) << c.what;
    }
}

TEST(StraightReceive, ReceivesFillTheOfferInTurnAndAWithdrawnOfferIsLeftAlone)
{
    std::vector<uint8_t> buffer(1000);
    StraightReceive straight;
    straight.Offer(buffer.data(), buffer.size(), 0);
    uint64_t done = 0;
    bool complete = false;
    while (!complete) {
        StraightReceive::Slot slot = straight.WriterSlot(0, 400);
        ASSERT_TRUE(slot);
        ASSERT_EQ(slot.at, buffer.data() + done);
        done += slot.room;
        complete = slot.Filled(slot.room);
    }
    EXPECT_EQ(done, 1000u);
    EXPECT_EQ(straight.Total(), 1000u);
    EXPECT_FALSE(straight.WriterSlot(0, 400)) << "a complete offer takes no more bytes";

    straight.Offer(buffer.data(), buffer.size(), 1000);
    straight.Withdraw();
    EXPECT_FALSE(straight.WriterSlot(1000, 400));
    uint64_t skipped = 0, received = 0;
    EXPECT_EQ(straight.Progress(skipped, received), State::Idle);
}

TEST(StraightReceive, ALookAtTheProgressDoesNotWaitForAReceiveUnderWay)
{
    std::vector<uint8_t> buffer(1000);
    StraightReceive straight;
    straight.Offer(buffer.data(), buffer.size(), 0);
    {
        StraightReceive::Slot first = straight.WriterSlot(100, 300); // the ring holds 100 bytes
        ASSERT_TRUE(first);
        first.at[0] = 7;
        EXPECT_FALSE(first.Filled(300));
    }
    StraightReceive::Slot underWay = straight.WriterSlot(100, 300);
    ASSERT_TRUE(underWay);
    // The reader looks from its own thread while the writer holds the next receive's slot.
    auto look = std::async(std::launch::async, [&] {
        uint64_t skipped = 0, received = 0;
        const State state = straight.Progress(skipped, received);
        // The bytes the look counts are complete: the first receive's first byte is there.
        return std::vector<uint64_t>{static_cast<uint64_t>(state), skipped, received, buffer[100]};
    });
    const bool answered = look.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the look waited for the receive under way";
    underWay.at[0] = 8;
    EXPECT_FALSE(underWay.Filled(300));
    underWay = StraightReceive::Slot(); // the receive ends
    const std::vector<uint64_t> seen = look.get();
    if (answered) {
        EXPECT_EQ(seen[0], static_cast<uint64_t>(State::Accepted));
        EXPECT_EQ(seen[1], 100u);
        EXPECT_EQ(seen[2], 300u);
        EXPECT_EQ(seen[3], 7u);
    }
}

} // namespace
