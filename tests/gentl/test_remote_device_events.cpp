// Remote-device events: packets of the three formats verified and split as a table, queued one item per
// event, delivered and read back; the virtual packet the product builds; a fire that stops at the first
// event it cannot queue.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLEvent.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;

// Limits a whole GigE Vision packet with its 8-byte header, so the largest event has 576 - 8 = 568
// bytes. The table has a row of 568 and one of 569.
constexpr uint64_t kGevMax = 576;
constexpr uint64_t kU3vMax = 1024;
// Unlike the two limits above, this one counts data alone. The packet may be 8 + 128 = 136 bytes
// long, and 129 data bytes already make the refused 137.
constexpr uint64_t kVirtualPayload = 128;

// Writes the high byte first: 0x1234 at 6 gives b[6] = 0x12 and b[7] = 0x34. The indexing is
// unchecked, so at + 1 must lie inside the vector.
void PutBE16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
// The bytes are promoted to int before the shift, so the high byte is not lost; the cast then
// brings the result back to 16 bits.
uint16_t GetBE16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// One GigE Vision event of `total` bytes whose first two fields are `size_field` and `id`.
Bytes GevEvent(size_t total, uint16_t size_field, uint16_t id)
{
    // The filler is the low byte of the id, so events 0x9001 and 0x9002 have different bodies and
    // a split that copies from the wrong offset shows up in a comparison. The total must be at
    // least 4 bytes for the two fields.
    Bytes e(total, static_cast<uint8_t>(id));
    PutBE16(e, 0, size_field);
    PutBE16(e, 2, id);
    return e;
}
// A GigE Vision command: header (key, flags, command, length, request id), then the events.
Bytes Gev(uint8_t flags, uint16_t cmd, const std::vector<Bytes>& events, int length_override = -1,
          uint8_t key = 0x42)
{
    Bytes p(8, 0);
    p[0] = key;
    p[1] = flags;
    PutBE16(p, 2, cmd);
    // A request id other than zero, so that the split test can tell a copied id from a header left
    // at zero.
    PutBE16(p, 6, 0x1234);
    for (const Bytes& e : events)
        p.insert(p.end(), e.begin(), e.end());
    // Written after the events are appended because it depends on their total: two events of 16
    // bytes make p 40 bytes long and the field 32. An override of zero or more replaces the
    // computed value, which is how the row with a disagreeing length is made.
    PutBE16(p, 4,
            static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(p.size() - 8)));
    return p;
}
// A USB3 Vision event command of `total` bytes with the given event id.
Bytes U3v(size_t total, uint16_t id, const char* prefix = "U3VE", uint16_t cmd = 0x0C00)
{
    // The filler stays visible in bytes 8 to 13 and from 16 on. The writes below reach p[15]
    // unchecked, so total must be at least 16.
    Bytes p(total, 0x5A);
    std::memcpy(p.data(), prefix, 4);
    p[4] = 0;
    p[5] = 0;
    // Command and event id are stored low byte first, the reverse of PutBE16: 0x0C00 becomes 00
    // 0C, and the id 0x4321 becomes 21 43 at bytes 14 and 15.
    p[6] = static_cast<uint8_t>(cmd);
    p[7] = static_cast<uint8_t>(cmd >> 8);
    p[14] = static_cast<uint8_t>(id);
    p[15] = static_cast<uint8_t>(id >> 8);
    return p;
}
// Builds the packet by hand and not through MakeVirtualRemoteDeviceEventPacket, so that the
// verifier is checked against an independent layout. The id takes 32 bits here to let a row carry
// 0x10000, which does not fit the 16 bits a valid id has.
Bytes Virtual(uint32_t id, size_t data_size)
{
    Bytes p(8 + data_size, 0x33);
    const uint32_t words[2] = {kEventPacketTag, id};
    // The shifts store each word low byte first whatever the host's byte order: the id 0xF001
    // becomes 01 F0 00 00 at bytes 4 to 7.
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            p[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    return p;
}

enum class Format { kVirtual, kGev, kU3v };

// The returned event is not usable yet: FinishConstruction and then Open must follow, which Opened
// takes care of.
std::unique_ptr<GenTLRemoteDeviceEvent> MakeEvent(Format f)
{
    switch (f) {
    case Format::kVirtual:
        return std::make_unique<GenTLVirtualRemoteDeviceEvent>(kVirtualPayload);
    case Format::kGev:
        return std::make_unique<GenTLGEVRemoteDeviceEvent>(kGevMax);
    case Format::kU3v:
        return std::make_unique<GenTLU3VRemoteDeviceEvent>(kU3vMax);
    }
    // Reached just for a value outside the three enumerators, since each case above returns.
    return nullptr;
}

// A registered event that is closed before it goes.
struct Opened {
    explicit Opened(std::unique_ptr<GenTLRemoteDeviceEvent> e) : evt(std::move(e))
    {
        // Has to come first: an event destroyed without this call raises the "fully_constructed"
        // assertion that SizeLimitsOfTheFormats expects for its refused constructors.
        evt->FinishConstruction();
        // An EXPECT and not an ASSERT, because the fatal macros contain a return that a
        // constructor does not accept.
        EXPECT_EQ(evt->Open(), GC_ERR_SUCCESS);
    }
    // The body runs before the member is destroyed, so Close still has its object. It also runs
    // when an ASSERT leaves the test early.
    ~Opened() { evt->Close(); }
    std::unique_ptr<GenTLRemoteDeviceEvent> evt;
};

// Takes items in queue order with a time-out of 0 until a read fails. Whatever the failure is, it
// counts as the end of the queue, so the buffer must stay larger than the largest packet: 2048 is
// above both kGevMax and kU3vMax.
std::vector<Bytes> DrainQueue(GenTLEvent& evt)
{
    std::vector<Bytes> items;
    for (;;) {
        Bytes buffer(2048);
        size_t size = buffer.size();
        if (evt.GetEventData(buffer.data(), &size, 0) != GC_ERR_SUCCESS)
            return items;
        // The size goes in as the capacity and comes back as the item's length. Cutting the buffer
        // to it lets whole items be compared with whole packets.
        buffer.resize(size);
        items.push_back(buffer);
    }
}

// A failing ASSERT here returns from this helper alone; the calling test carries on after it.
void ExpectLastError(GC_ERROR code, const std::string& text)
{
    LastErrorInfo info;
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.code, code);
    EXPECT_EQ(info.text, text);
}

class RemoteDeviceEvents : public ::testing::Test {
protected:
    // Clears what earlier tests left, so that ExpectLastError cannot be satisfied by an old error.
    void SetUp() override { ResetAllLastErrors(); }
    // As a fixture member it outlives the events a test creates as locals, so their destructors
    // still run under it. It turns a failed internal assertion into an AssertionFailure that
    // EXPECT_THROW can catch.
    gentl_test::ScopedAssertionHandler handler_{&gentl_test::ThrowingHandler};
};

// The three expectations depend on each other: a packet valid as a single event has no splits, and
// one that is valid but not single lists at least two. A split size includes the repeated 8-byte
// header, so an event of 16 bytes appears as 24.
struct PacketCase {
    const char* name;
    Format format;
    Bytes packet;
    bool valid;                 // verifies as a packet
    bool single;                // verifies as one event
    std::vector<size_t> splits; // sizes of the packets a split gives; empty: not split
};

// In the event-data rows the size fields must use up the bytes exactly. Of the 50 bytes in two
// events, 20 + 25 leaves 5 over and 20 + 31 runs one past the end, so both are refused. A size
// field of 0 lets one event take everything after the header, as in the row with 40 bytes.
std::vector<PacketCase> PacketCases()
{
    // The flag changes the fixed event size of the 0xC0 command from 16 to 24 bytes. With it, two
    // events of 24 split into packets of 32 and an event of 16 is refused; without it, an event of
    // 24 is refused.
    const uint8_t kExt = 0x10;
    return {
        // Virtual
        {"virtual, 10 data bytes", Format::kVirtual, Virtual(0xF001, 10), true, true, {}},
        {"virtual, no data", Format::kVirtual, Virtual(0x0001, 0), true, true, {}},
        {"virtual, largest payload", Format::kVirtual, Virtual(0xFFFF, 128), true, true, {}},
        {"virtual, 137 bytes", Format::kVirtual, Virtual(0xF001, 129), false, false, {}},
        {"virtual, id 0x10000", Format::kVirtual, Virtual(0x10000, 4), false, false, {}},
        {"virtual, 7 bytes",
         Format::kVirtual,
         [] {
             // Virtual(1, 0) is the smallest valid packet, 8 bytes, so dropping one byte tests the
             // lower limit while the tag stays intact.
             Bytes p = Virtual(1, 0);
             p.pop_back();
             return p;
         }(),
         false,
         false,
         {}},
        {"virtual, wrong tag",
         Format::kVirtual,
         [] {
             // Byte 3 is the last of the tag; the change leaves length and id valid, so the
             // refusal must come from the tag.
             Bytes p = Virtual(1, 2);
             p[3] = 'Z';
             return p;
         }(),
         false,
         false,
         {}},
        // GigE Vision event command
        {"gev event, one", Format::kGev, Gev(0, 0xC0, {GevEvent(16, 0, 0x9001)}), true, true, {}},
        {"gev event, two",
         Format::kGev,
         Gev(0, 0xC0, {GevEvent(16, 0, 0x9001), GevEvent(16, 0, 0x9002)}),
         true,
         false,
         {24, 24}},
        {"gev event, size field 16", Format::kGev, Gev(0, 0xC0, {GevEvent(16, 16, 0x9001)}), true, true, {}},
        {"gev event, size field 5", Format::kGev, Gev(0, 0xC0, {GevEvent(16, 5, 0x9001)}), false, false, {}},
        {"gev event, length 24", Format::kGev, Gev(0, 0xC0, {GevEvent(24, 0, 0x9001)}), false, false, {}},
        {"gev event, extended ids, two",
         Format::kGev,
         Gev(kExt, 0xC0, {GevEvent(24, 0, 0x9001), GevEvent(24, 0, 0x9002)}),
         true,
         false,
         {32, 32}},
        {"gev event, extended ids, 16 bytes",
         Format::kGev,
         Gev(kExt, 0xC0, {GevEvent(16, 0, 0x9001)}),
         false,
         false,
         {}},
        {"gev event, header only", Format::kGev, Gev(0, 0xC0, {}), false, false, {}},
        // GigE Vision event-data command
        {"gev data, one sized", Format::kGev, Gev(0, 0xC2, {GevEvent(20, 20, 0x9003)}), true, true, {}},
        {"gev data, unsized", Format::kGev, Gev(0, 0xC2, {GevEvent(40, 0, 0x9003)}), true, true, {}},
        {"gev data, 20 and 30",
         Format::kGev,
         Gev(0, 0xC2, {GevEvent(20, 20, 0x9004), GevEvent(30, 30, 0x9005)}),
         true,
         false,
         {28, 38}},
        {"gev data, sizes do not add up",
         Format::kGev,
         Gev(0, 0xC2, {GevEvent(20, 20, 0x9004), GevEvent(30, 25, 0x9005)}),
         false,
         false,
         {}},
        {"gev data, size below header",
         Format::kGev,
         Gev(0, 0xC2, {GevEvent(20, 10, 0x9004), GevEvent(30, 40, 0x9005)}),
         false,
         false,
         {}},
        {"gev data, size beyond packet",
         Format::kGev,
         Gev(0, 0xC2, {GevEvent(20, 20, 0x9004), GevEvent(30, 31, 0x9005)}),
         false,
         false,
         {}},
        // GigE Vision header faults
        {"gev, length disagrees", Format::kGev, Gev(0, 0xC0, {GevEvent(16, 0, 1)}, 32), false, false, {}},
        {"gev, key 0x43", Format::kGev, Gev(0, 0xC0, {GevEvent(16, 0, 1)}, -1, 0x43), false, false, {}},
        {"gev, other command", Format::kGev, Gev(0, 0xC4, {GevEvent(16, 0, 1)}), false, false, {}},
        {"gev, above the largest size", Format::kGev, Gev(0, 0xC2, {GevEvent(569, 0, 1)}), false, false, {}},
        {"gev, largest size", Format::kGev, Gev(0, 0xC2, {GevEvent(568, 0, 1)}), true, true, {}},
        // USB3 Vision
        {"u3v, 24 bytes", Format::kU3v, U3v(24, 0x4321), true, true, {}},
        {"u3v, 23 bytes", Format::kU3v, U3v(23, 0x4321), false, false, {}},
        {"u3v, wrong prefix", Format::kU3v, U3v(24, 1, "U3VC"), false, false, {}},
        {"u3v, wrong command", Format::kU3v, U3v(24, 1, "U3VE", 0x0C02), false, false, {}},
        {"u3v, above the largest size", Format::kU3v, U3v(1025, 1), false, false, {}},
    };
}

TEST_F(RemoteDeviceEvents, VerifySplitAndFireOverTheThreeFormats)
{
    for (const PacketCase& c : PacketCases()) {
        SCOPED_TRACE(c.name);
        // A new event for each row keeps items left in one queue from appearing in the next row's
        // result.
        Opened o(MakeEvent(c.format));
        GenTLRemoteDeviceEvent& evt = *o.evt;
        EXPECT_EQ(evt.VerifyEventPacket(c.packet.data(), c.packet.size(), false), c.valid);
        EXPECT_EQ(evt.VerifyEventPacket(c.packet.data(), c.packet.size(), true), c.single);
        EXPECT_FALSE(evt.VerifyEventPacket(nullptr, c.packet.size(), false));

        // Stays empty for an invalid packet, so the comparison at the end also proves that a
        // refused packet queued nothing.
        std::vector<Bytes> expected_items;
        if (c.valid) {
            std::vector<Bytes> parts;
            // The return value tells whether there was something to split. A packet with one event
            // gives false and leaves parts empty, although it is valid.
            EXPECT_EQ(evt.SplitEventPacket(c.packet.data(), c.packet.size(), parts), !c.splits.empty());
            ASSERT_EQ(parts.size(), c.splits.size());
            // Points at the current event in the incoming packet. It starts behind the header and
            // grows by the part's size without its own header: for parts of 28 and 38 it goes 8,
            // 28, 58, and 58 is the packet's length.
            size_t offset = 8;
            for (size_t i = 0; i < parts.size(); ++i) {
                ASSERT_EQ(parts[i].size(), c.splits[i]);
                // The incoming header with the length set to the event's size, then the event's bytes.
                EXPECT_TRUE(std::equal(parts[i].begin(), parts[i].begin() + 4, c.packet.begin()));
                EXPECT_EQ(GetBE16(parts[i], 4), parts[i].size() - 8);
                EXPECT_TRUE(std::equal(parts[i].begin() + 6, parts[i].begin() + 8, c.packet.begin() + 6));
                EXPECT_TRUE(std::equal(parts[i].begin() + 8, parts[i].end(),
                                       c.packet.begin() + static_cast<long>(offset)));
                // A part has to pass the single-event check, because firing applies that check to
                // it before queueing.
                EXPECT_TRUE(evt.VerifyEventPacket(parts[i].data(), parts[i].size(), true));
                offset += parts[i].size() - 8;
            }
            // A packet with one event is queued unchanged; one with several is queued as its
            // parts, in order.
            expected_items = parts.empty() ? std::vector<Bytes>{c.packet} : parts;
        }

        gentl_test::ScopedLogLevel level(kLogLevelError);
        // The capture begins after the verify and split calls, so the line count below covers the
        // fire alone.
        gentl_test::CapturedOutput out;
        EXPECT_EQ(evt.FireEventPacket(c.packet.data(), c.packet.size()), c.valid);
        if (!c.valid) {
            ASSERT_EQ(out.Lines().size(), 1u);
            EXPECT_NE(out.Lines()[0].find("Rejected invalid device event packet"), std::string::npos);
        } else {
            EXPECT_TRUE(out.Lines().empty());
        }
        EXPECT_EQ(DrainQueue(evt), expected_items);
    }
}

TEST_F(RemoteDeviceEvents, SizeLimitsOfTheFormats)
{
    gentl_test::ExpectAssertion("max_event_size>0", "GenTLGEVRemoteDeviceEvent");
    gentl_test::ExpectAssertion("max_event_size>0", "GenTLU3VRemoteDeviceEvent");
    // The throwing handler leaves each of the two refused constructors half made: their unfinished
    // objects are the second internal error.
    gentl_test::ExpectAssertion("fully_constructed", "~GenTLHandle");
    struct Case {
        const char* name;
        // A factory and not a finished object, so that construction happens inside the loop under
        // its trace. Opened takes ownership of the raw pointer.
        std::function<GenTLRemoteDeviceEvent*()> make;
        size_t event_size_max;
        size_t data_size_max;
    };
    // The second size is what EVENT_DATA_VALUE can return. A virtual value starts at the id, so
    // 128 gives 136 - 4 = 132; GigE Vision drops 8 bytes and USB3 Vision 12. Where the limit is no
    // larger than that, the result is 0 and not a wrapped unsigned number, as for "gev 1".
    const Case cases[] = {
        {"virtual 128", [] { return new GenTLVirtualRemoteDeviceEvent(128); }, 136, 132},
        {"virtual 0", [] { return new GenTLVirtualRemoteDeviceEvent(0); }, 8, 4},
        {"gev 576", [] { return new GenTLGEVRemoteDeviceEvent(576); }, 576, 568},
        {"gev 9", [] { return new GenTLGEVRemoteDeviceEvent(9); }, 9, 1},
        {"gev 8", [] { return new GenTLGEVRemoteDeviceEvent(8); }, 8, 0},
        {"gev 1", [] { return new GenTLGEVRemoteDeviceEvent(1); }, 1, 0},
        {"u3v 13", [] { return new GenTLU3VRemoteDeviceEvent(13); }, 13, 1},
        {"u3v 12", [] { return new GenTLU3VRemoteDeviceEvent(12); }, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(std::unique_ptr<GenTLRemoteDeviceEvent>(c.make()));
        // The first element names std::pair so that the type of the list can be deduced; the
        // braces of the second then convert to it.
        for (auto [cmd, expected] :
             {std::pair{EVENT_SIZE_MAX, c.event_size_max}, {EVENT_INFO_DATA_SIZE_MAX, c.data_size_max}}) {
            size_t value = 0;
            size_t size = sizeof value;
            INFO_DATATYPE type = -1;
            EXPECT_EQ(o.evt->GetEventInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(type, INFO_DATATYPE_SIZET);
            EXPECT_EQ(value, expected);
        }
        EXPECT_EQ(o.evt->GetEventType(), EVENT_REMOTE_DEVICE);
    }
    EXPECT_THROW(GenTLGEVRemoteDeviceEvent(0), gentl_test::AssertionFailure);
    EXPECT_THROW(GenTLU3VRemoteDeviceEvent(0), gentl_test::AssertionFailure);
}

struct EventDataInfo {
    GC_ERROR code;
    INFO_DATATYPE type;
    Bytes value;
};
// An empty input is passed as a null pointer together with the separate size, which makes the case
// of null with 24 bytes possible. On failure the value is emptied, so that the untouched output
// buffer is not mistaken for a result.
EventDataInfo ReadEventDataInfo(GenTLEvent& evt, const Bytes& in, EVENT_DATA_INFO_CMD cmd, size_t in_size)
{
    Bytes out(2048);
    size_t size = out.size();
    INFO_DATATYPE type = -1;
    const GC_ERROR code =
        evt.GetEventDataInfo(in.empty() ? nullptr : in.data(), in_size, cmd, &type, out.data(), &size);
    out.resize(code == GC_ERR_SUCCESS ? size : 0);
    return {code, type, out};
}
EventDataInfo ReadEventDataInfo(GenTLEvent& evt, const Bytes& in, EVENT_DATA_INFO_CMD cmd)
{
    return ReadEventDataInfo(evt, in, cmd, in.size());
}

TEST_F(RemoteDeviceEvents, VirtualPacketOfTheProduct)
{
    Opened o(MakeEvent(Format::kVirtual));
    // Ten bytes of data behind the 8-byte header make the 18 bytes expected below. The zeros among
    // them show that the data is copied by length and not as text.
    const char data[10] = {0x0A, 0, 0, 0, 'd', 'o', 'o', 'r', ' ', 'x'};
    const Bytes packet = MakeVirtualRemoteDeviceEventPacket(data, sizeof data);
    ASSERT_EQ(packet.size(), 18u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), (Bytes{0x61, 0x71, 0x6F, 0x7A, 0x01, 0xF0, 0, 0}));
    EXPECT_EQ(std::memcmp(packet.data() + 8, data, sizeof data), 0);

    ASSERT_TRUE(o.evt->FireEventPacket(packet.data(), packet.size()));
    // One byte less than the packet. The read must fail without removing the item, since the
    // second read below still expects the whole packet.
    Bytes delivered(17);
    size_t size = delivered.size();
    EXPECT_EQ(o.evt->GetEventData(delivered.data(), &size, 0), GC_ERR_BUFFER_TOO_SMALL);
    ExpectLastError(GC_ERR_BUFFER_TOO_SMALL, "EventGetData: the buffer is too small to hold the data.");
    delivered.resize(64);
    // The same variable carries capacity in and length out, so it is set again after the failed
    // read.
    size = delivered.size();
    ASSERT_EQ(o.evt->GetEventData(delivered.data(), &size, 0), GC_ERR_SUCCESS);
    delivered.resize(size);
    EXPECT_EQ(delivered, packet);

    const EventDataInfo id = ReadEventDataInfo(*o.evt, delivered, EVENT_DATA_ID);
    EXPECT_EQ(id.type, INFO_DATATYPE_STRING);
    // The id as four lowercase hex digits with its terminator. The explicit length 5 keeps the
    // final zero, which a string built from the literal alone would drop.
    EXPECT_EQ(std::string(id.value.begin(), id.value.end()), std::string("f001\0", 5));
    const EventDataInfo numid = ReadEventDataInfo(*o.evt, delivered, EVENT_DATA_NUMID);
    EXPECT_EQ(numid.type, INFO_DATATYPE_UINT64);
    uint64_t n = 0;
    ASSERT_EQ(numid.value.size(), 8u);
    std::memcpy(&n, numid.value.data(), 8);
    EXPECT_EQ(n, 61441u);
    const EventDataInfo value = ReadEventDataInfo(*o.evt, delivered, EVENT_DATA_VALUE);
    EXPECT_EQ(value.type, INFO_DATATYPE_BUFFER);
    // The value begins at byte 4, so it holds the id followed by the data: 14 of the 18 bytes.
    EXPECT_EQ(value.value, Bytes(packet.begin() + 4, packet.end()));

    // An empty data record makes a bare packet; a missing one is refused and its empty result too.
    EXPECT_EQ(MakeVirtualRemoteDeviceEventPacket(nullptr, 0).size(), 8u);
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    // A null pointer with a length of 5 is refused and logged by the builder, and the empty result
    // is refused again by the fire. The two lines are expected in that order.
    const Bytes none = MakeVirtualRemoteDeviceEventPacket(nullptr, 5);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(o.evt->FireEventPacket(none.data(), none.size()));
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Rejected invalid virtual remote device event packet"), std::string::npos);
    EXPECT_NE(lines[1].find("Rejected invalid device event packet"), std::string::npos);
}

TEST_F(RemoteDeviceEvents, DataInfoOfTheOtherFormats)
{
    Opened gev(MakeEvent(Format::kGev));
    const Bytes g = Gev(0, 0xC2, {GevEvent(20, 20, 0xAB0C)});
    EXPECT_EQ(ReadEventDataInfo(*gev.evt, g, EVENT_DATA_ID).value, (Bytes{'a', 'b', '0', 'c', 0}));
    EXPECT_EQ(ReadEventDataInfo(*gev.evt, g, EVENT_DATA_VALUE).value, Bytes(g.begin() + 8, g.end()));
    // The packet stores the id as AB 0C, high byte first, while the number is delivered in host
    // order, so its first byte is the low one.
    EXPECT_EQ(ReadEventDataInfo(*gev.evt, g, EVENT_DATA_NUMID).value[0], 0x0C);

    Opened u3v(MakeEvent(Format::kU3v));
    const Bytes u = U3v(30, 0x0042);
    EXPECT_EQ(ReadEventDataInfo(*u3v.evt, u, EVENT_DATA_ID).value, (Bytes{'0', '0', '4', '2', 0}));
    EXPECT_EQ(ReadEventDataInfo(*u3v.evt, u, EVENT_DATA_VALUE).value, Bytes(u.begin() + 12, u.end()));

    // Only a verified single-event packet is read.
    struct Case {
        const char* name;
        GenTLEvent* evt;
        Bytes in;
        size_t in_size;
        const char* text;
    };
    const Bytes two = Gev(0, 0xC0, {GevEvent(16, 0, 1), GevEvent(16, 0, 2)});
    // In the third row g has 28 bytes and its length field says 20, so a passed size of 27 leaves
    // 19 and disagrees. In the last row the buffer holds 30 bytes, but the passed 23 is one below
    // the smallest accepted size.
    const Case cases[] = {
        {"null", gev.evt.get(), {}, 24, "GetEventDataInfo: null event buffer passed"},
        {"several events", gev.evt.get(), two, two.size(), "GetEventDataInfo: invalid event buffer passed"},
        {"size one short", gev.evt.get(), g, g.size() - 1, "GetEventDataInfo: invalid event buffer passed"},
        {"u3v too short", u3v.evt.get(), u, 23, "GetEventDataInfo: invalid event buffer passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadEventDataInfo(*c.evt, c.in, EVENT_DATA_ID, c.in_size).code, GC_ERR_INVALID_PARAMETER);
        ExpectLastError(GC_ERR_INVALID_PARAMETER, c.text);
    }
    // The packet itself is valid here, so the refusal comes from the command and has a different
    // code.
    EXPECT_EQ(ReadEventDataInfo(*u3v.evt, u, EVENT_DATA_CUSTOM_ID).code, GC_ERR_NOT_IMPLEMENTED);
    ExpectLastError(GC_ERR_NOT_IMPLEMENTED, "GetEventDataInfo: unknown event data info command requested");
}

// A GigE Vision event that refuses single events of one id, as a stand-in for an event that cannot take
// the second of three split events.
class RefusingGevEvent : public GenTLGEVRemoteDeviceEvent {
public:
    RefusingGevEvent() : GenTLGEVRemoteDeviceEvent(kGevMax) {}
    // The refusal applies to single checks alone, so the packet as a whole still verifies and is
    // split before the part with this id is turned down.
    bool VerifyEventPacket(const void* p, size_t size, bool single) const override
    {
        // The id lies at byte 10, behind the 8-byte header and the 2-byte size field. The null and
        // size checks come first because 12 bytes are then copied from p.
        if (single && p != nullptr && size >= 12 &&
            GetBE16(Bytes(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + 12), 10) == 0x0BAD)
            return false;
        return GenTLGEVRemoteDeviceEvent::VerifyEventPacket(p, size, single);
    }
};

TEST_F(RemoteDeviceEvents, FireStopsAtTheFirstEventThatCannotBeQueued)
{
    Opened o(std::make_unique<RefusingGevEvent>());
    const Bytes three =
        Gev(0, 0xC0, {GevEvent(16, 0, 0x0001), GevEvent(16, 0, 0x0BAD), GevEvent(16, 0, 0x0003)});
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    // The result is false even though the first event is already queued: nothing is rolled back.
    // The single log line and the single item show that the third event was not attempted after
    // the refusal.
    EXPECT_FALSE(o.evt->FireEventPacket(three.data(), three.size()));
    ASSERT_EQ(out.Lines().size(), 1u);
    EXPECT_NE(out.Lines()[0].find("Rejected invalid device single-event packet"), std::string::npos);
    const std::vector<Bytes> queued = DrainQueue(*o.evt);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(GetBE16(queued[0], 10), 0x0001);
}

TEST_F(RemoteDeviceEvents, NothingIsQueuedWhileNotRegistered)
{
    GenTLVirtualRemoteDeviceEvent evt(kVirtualPayload);
    // Opened is not used here because the fires below must meet an event that is finished but not
    // yet open.
    evt.FinishConstruction();
    const Bytes p = Virtual(0xF001, 4);
    EXPECT_FALSE(evt.FireEventPacket(p.data(), p.size()));
    EXPECT_FALSE(evt.FireSingleEventPacket(p.data(), p.size()));
    EXPECT_EQ(evt.GetNumInQueue(), 0u);
    ASSERT_EQ(evt.Open(), GC_ERR_SUCCESS);
    EXPECT_TRUE(evt.FireSingleEventPacket(p.data(), p.size()));
    EXPECT_EQ(evt.GetNumInQueue(), 1u);
    // Closing also discards what is still queued: the one item counted above is gone without
    // having been read.
    evt.Close();
    EXPECT_EQ(evt.GetNumInQueue(), 0u);
}

TEST_F(RemoteDeviceEvents, SingleEventOperationsRefuseOtherPackets)
{
    gentl_test::ExpectAssertion("event_packet && VerifyEventPacket (event_packet, size, true)",
                                "GetEventNumID");
    gentl_test::ExpectAssertion("single_events.empty ()", "SplitEventPacket");
    // The event is not opened, and the refusal is still logged, so the packet check does not
    // depend on registration.
    GenTLGEVRemoteDeviceEvent evt(kGevMax);
    evt.FinishConstruction();
    const Bytes two = Gev(0, 0xC0, {GevEvent(16, 0, 1), GevEvent(16, 0, 2)});
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    EXPECT_FALSE(evt.FireSingleEventPacket(two.data(), two.size()));
    ASSERT_EQ(out.Lines().size(), 1u);
    EXPECT_NE(out.Lines()[0].find("Rejected invalid device single-event packet"), std::string::npos);
    // Reading the id of a packet that is no single event is a programming error, never a wild read.
    EXPECT_THROW(evt.GetEventNumID(two.data(), two.size()), gentl_test::AssertionFailure);
    // The packet can be split, so the one element already in the vector is what breaks the
    // precondition: the split wants an empty result vector.
    std::vector<Bytes> parts{{1}};
    EXPECT_THROW(evt.SplitEventPacket(two.data(), two.size(), parts), gentl_test::AssertionFailure);
}

} // namespace
