// Event kinds: error texts, feature-invalidate and feature-change items, and tagged module packets, each
// fired or queued, delivered whole or refused for a small buffer, and read back by EventGetDataInfo from
// the delivered bytes (and from bytes a consumer made up).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;

// A finished, registered event of kind E, closed again before it goes.
template <class E> struct Registered {
    // The arguments are taken by value and passed on to the event's own constructor.
    // FinishConstruction runs before Open, and a failed Open is reported here while the test
    // carries on.
    template <class... A> explicit Registered(A... args) : evt(args...)
    {
        evt.FinishConstruction();
        EXPECT_EQ(evt.Open(), GC_ERR_SUCCESS);
    }
    // The event must be closed before the member evt is destroyed, because destroying an open
    // event trips the internal assertion !IsOpen().
    ~Registered() { evt.Close(); }
    E* operator->() { return &evt; }
    E evt;
};

using gentl_test::ExpectLastError;

// EventGetData with a buffer of the given size; the delivered bytes.
Bytes Deliver(GenTLEvent& evt, size_t buffer_size, GC_ERROR expected = GC_ERR_SUCCESS)
{
    // The extra byte keeps data() non-null even for a buffer_size of 0. A null buffer would mean
    // something else to GetEventData: drop the oldest item and copy nothing.
    Bytes buffer(buffer_size + 1, 0xCD);
    size_t size = buffer_size;
    // With a time-out of 0 the call does not wait, so the item must have been fired or pushed
    // beforehand.
    EXPECT_EQ(evt.GetEventData(buffer.data(), &size, 0), expected);
    if (expected != GC_ERR_SUCCESS) {
        // A refused call must leave the size as it was passed in. The item stays queued too, which
        // is why the tests can call Deliver again with a larger buffer and get the same item.
        EXPECT_EQ(size, buffer_size);
        return {};
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

struct DataInfo {
    GC_ERROR code;
    INFO_DATATYPE type;
    Bytes value;
};
// Asks the event to interpret the given bytes, which need not come from a delivery, and takes
// nothing from the queue. On failure the value is left empty, so the filler bytes in out are never
// mistaken for a result.
DataInfo ReadDataInfo(GenTLEvent& evt, const void* in, size_t in_size, EVENT_DATA_INFO_CMD cmd)
{
    Bytes out(2048, 0xCD);
    size_t size = out.size();
    // No expected type is -1, so a call that succeeds without setting the type fails the type
    // checks.
    INFO_DATATYPE type = -1;
    const GC_ERROR code = evt.GetEventDataInfo(in, in_size, cmd, &type, out.data(), &size);
    if (code != GC_ERR_SUCCESS)
        return {code, type, {}};
    out.resize(size);
    return {code, type, out};
}
// Drops the last byte, taken to be the terminating zero, without looking at it. An empty result of
// a failed read gives an empty string, since end() - 1 would be invalid there.
std::string AsText(const Bytes& b)
{
    return b.empty() ? std::string() : std::string(b.begin(), b.end() - 1);
}
// The size must match V exactly. On a mismatch the check fails and a zero value comes back, so the
// copy never reads past the end of b.
template <class V> V AsValue(const Bytes& b)
{
    V v{};
    EXPECT_EQ(b.size(), sizeof v);
    if (b.size() == sizeof v)
        std::memcpy(&v, b.data(), sizeof v);
    return v;
}
// Serves the commands that answer with a size_t; the type check catches a command that answers
// with another width.
size_t InfoSize(GenTLEvent& evt, EVENT_INFO_CMD cmd)
{
    size_t value = 0;
    size_t size = sizeof value;
    INFO_DATATYPE type = -1;
    EXPECT_EQ(evt.GetEventInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_SIZET);
    return value;
}

class EventKinds : public ::testing::Test {
protected:
    // Clears the records left by earlier tests, so that the error checks see what this test
    // caused.
    void SetUp() override { ResetAllLastErrors(); }
    // While a test runs, a failed internal assertion is thrown as an exception and fails the test.
    gentl_test::ScopedAssertionHandler handler_{&gentl_test::ThrowingHandler};
};

// ---------------------------------------------------------------------------------------------------
// Error event

TEST_F(EventKinds, ErrorEventDeliversTheTextWithItsZeroByte)
{
    Registered<GenTLErrorEvent> e;
    EXPECT_EQ(e->GetEventType(), EVENT_ERROR);
    EXPECT_EQ(e->GetID(), MakeEventID(EVENT_ERROR));
    EXPECT_EQ(InfoSize(e.evt, EVENT_SIZE_MAX), 1024u);
    EXPECT_EQ(InfoSize(e.evt, EVENT_INFO_DATA_SIZE_MAX), 1024u);

    ASSERT_TRUE(e->FireEvent("This is a test event"));
    // The text has 20 characters and its zero byte makes 21, so 20 is the largest size that must
    // be refused and 21 the smallest that works.
    Deliver(e.evt, 20, GC_ERR_BUFFER_TOO_SMALL);
    ExpectLastError(GC_ERR_BUFFER_TOO_SMALL, "EventGetData: the buffer is too small to hold the data.");
    const Bytes delivered = Deliver(e.evt, 21);
    ASSERT_EQ(delivered.size(), 21u);
    // The explicit length 21 takes the zero byte into the expected string; without it the
    // constructor would stop at the zero.
    EXPECT_EQ(std::string(delivered.begin(), delivered.end()), std::string("This is a test event\0", 21));

    const DataInfo value = ReadDataInfo(e.evt, delivered.data(), delivered.size(), EVENT_DATA_VALUE);
    EXPECT_EQ(value.code, GC_ERR_SUCCESS);
    EXPECT_EQ(value.type, INFO_DATATYPE_STRING);
    EXPECT_EQ(AsText(value.value), "This is a test event");
    const DataInfo id = ReadDataInfo(e.evt, delivered.data(), delivered.size(), EVENT_DATA_ID);
    EXPECT_EQ(id.type, INFO_DATATYPE_INT32);
    EXPECT_EQ(AsValue<int32_t>(id.value), -1001);
    const DataInfo numid = ReadDataInfo(e.evt, delivered.data(), delivered.size(), EVENT_DATA_NUMID);
    EXPECT_EQ(numid.type, INFO_DATATYPE_UINT64);
    // The same id widened with its sign: -1001 is 0xFFFFFC17 in 32 bits, and the upper half fills
    // with ones.
    EXPECT_EQ(AsValue<uint64_t>(numid.value), 0xFFFFFFFFFFFFFC17ull);
}

TEST_F(EventKinds, ErrorEventDataInfoRefusesUnsuitableBuffers)
{
    Registered<GenTLErrorEvent> e;
    std::vector<char> big(2000, 'a');
    // The zero byte at index 5 makes the first six bytes a valid text, "aaaaa". A size of 5 stops
    // just short of it, and 2000 includes it but exceeds the 1024 bytes an error event can hold.
    big[5] = '\0';
    std::vector<char> unterminated(10, 'b');
    struct Case {
        const char* name;
        const void* in;
        size_t in_size;
        EVENT_DATA_INFO_CMD cmd;
        GC_ERROR code;
        const char* text;
    };
    const Case cases[] = {
        {"null buffer", nullptr, 5, EVENT_DATA_VALUE, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: null event buffer passed"},
        {"size 0", big.data(), 0, EVENT_DATA_ID, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: invalid event buffer passed"},
        {"2000 bytes, value", big.data(), 2000, EVENT_DATA_VALUE, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: corrupted event buffer passed"},
        {"no zero byte", unterminated.data(), unterminated.size(), EVENT_DATA_VALUE, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: corrupted event buffer passed"},
        {"zero just outside", big.data(), 5, EVENT_DATA_VALUE, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: corrupted event buffer passed"},
        {"unknown command", big.data(), 6, 3, GC_ERR_NOT_IMPLEMENTED,
         "GetEventDataInfo: unknown event data info command requested"},
        {"custom command", big.data(), 6, EVENT_DATA_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED,
         "GetEventDataInfo: unknown event data info command requested"},
    };
    // Except for the null and size 0 rows, the buffer or the command is wrong, not both: the two
    // command rows use the valid six bytes, so the refusal can come from the command alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadDataInfo(e.evt, c.in, c.in_size, c.cmd).code, c.code);
        ExpectLastError(c.code, c.text);
    }
    // The id does not depend on the bytes.
    EXPECT_EQ(ReadDataInfo(e.evt, big.data(), 2000, EVENT_DATA_ID).code, GC_ERR_SUCCESS);
    // The same storage that was refused with sizes 5 and 2000 is read properly with size 6.
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, big.data(), 6, EVENT_DATA_VALUE).value), "aaaaa");
}

TEST_F(EventKinds, ErrorTextTooLongForTheEventIsCutAtTheFire)
{
    Registered<GenTLErrorEvent> e;
    // 1023 characters and the zero byte fill the 1024 bytes exactly, so this text must pass uncut.
    const std::string longest(1023, 'x');
    ASSERT_TRUE(e->FireEvent(longest));
    // A text that is too long is still accepted: 1500 characters shrink to the first 1023, and the
    // zero byte is added after them.
    ASSERT_TRUE(e->FireEvent(std::string(1500, 'y')));
    EXPECT_EQ(AsText(Deliver(e.evt, 1024)), longest);
    // The buffer has room for all 1500 characters, so the delivered 1024 bytes show that the cut
    // does not come from the buffer size.
    const Bytes cut = Deliver(e.evt, 4096);
    EXPECT_EQ(cut.size(), 1024u);
    EXPECT_EQ(AsText(cut), std::string(1023, 'y'));
    // What was delivered reads back.
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, cut.data(), cut.size(), EVENT_DATA_VALUE).value),
              std::string(1023, 'y'));
}

TEST_F(EventKinds, ErrorEventFiresOnlyWhileRegistered)
{
    // Uses the event without the Registered wrapper, because the test itself has to fire before
    // Open and after Close.
    GenTLErrorEvent e;
    e.FinishConstruction();
    EXPECT_FALSE(e.FireEvent("lost"));
    ASSERT_EQ(e.Open(), GC_ERR_SUCCESS);
    // An empty text is a proper item: its zero byte alone is queued and fits a one-byte buffer.
    EXPECT_TRUE(e.FireEvent(""));
    EXPECT_EQ(Deliver(e, 1), Bytes{0});
    e.Close();
    EXPECT_FALSE(e.FireEvent("lost"));
}

// ---------------------------------------------------------------------------------------------------
// Feature events (declared kinds; queued here directly)

TEST_F(EventKinds, FeatureInvalidateEvent)
{
    Registered<GenTLFeatureInvalidateEvent> e;
    EXPECT_EQ(e->GetEventType(), EVENT_FEATURE_INVALIDATE);
    EXPECT_EQ(InfoSize(e.evt, EVENT_SIZE_MAX), 64u);
    EXPECT_EQ(InfoSize(e.evt, EVENT_INFO_DATA_SIZE_MAX), 0u);
    // The item holds the bare name; the delivery adds the zero byte, so "Gain" needs 5 bytes and a
    // buffer of 4 is refused.
    ASSERT_TRUE(e->PushItem(FeatureInvalidateEventData_{"Gain"}));
    Deliver(e.evt, 4, GC_ERR_BUFFER_TOO_SMALL);
    const Bytes d = Deliver(e.evt, 5);
    EXPECT_EQ(AsText(d), "Gain");

    const DataInfo id = ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_ID);
    EXPECT_EQ(id.type, INFO_DATATYPE_STRING);
    EXPECT_EQ(AsText(id.value), "Gain");
    EXPECT_EQ(ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_VALUE).code, GC_ERR_NOT_AVAILABLE);
    ExpectLastError(GC_ERR_NOT_AVAILABLE,
                    "GetEventDataInfo: feature invalidate event carries no value, just the ID");
    EXPECT_EQ(ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_NUMID).code, GC_ERR_NOT_AVAILABLE);
    ExpectLastError(GC_ERR_NOT_AVAILABLE,
                    "GetEventDataInfo: feature invalidate event ID has no numeric representation");
    EXPECT_EQ(ReadDataInfo(e.evt, d.data(), d.size(), 9).code, GC_ERR_NOT_IMPLEMENTED);

    // A name may take 64 bytes with its zero byte, so 63 characters are the longest. Here 64
    // characters put the zero at index 64, one byte too far, although it lies inside the 65 bytes
    // passed.
    std::vector<char> long_name(65, 'n');
    long_name[64] = '\0';
    EXPECT_EQ(ReadDataInfo(e.evt, long_name.data(), 65, EVENT_DATA_ID).code, GC_ERR_INVALID_PARAMETER);
    ExpectLastError(GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: corrupted event buffer passed");
    // Size 0 gets the "invalid" text and not the "corrupted" one, so the size is judged before the
    // contents.
    EXPECT_EQ(ReadDataInfo(e.evt, long_name.data(), 0, EVENT_DATA_ID).code, GC_ERR_INVALID_PARAMETER);
    ExpectLastError(GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: invalid event buffer passed");
}

TEST_F(EventKinds, FeatureChangeEvent)
{
    Registered<GenTLFeatureChangeEvent> e;
    EXPECT_EQ(e->GetEventType(), EVENT_FEATURE_CHANGE);
    EXPECT_EQ(InfoSize(e.evt, EVENT_SIZE_MAX), 128u);
    EXPECT_EQ(InfoSize(e.evt, EVENT_INFO_DATA_SIZE_MAX), 64u);
    // Name and value are delivered one after the other, each with its own zero byte: 5 bytes for
    // "Gain" and 5 for "12.5", so 9 bytes are refused and 10 suffice.
    ASSERT_TRUE(e->PushItem(FeatureChangeEventData_{"Gain", "12.5"}));
    Deliver(e.evt, 9, GC_ERR_BUFFER_TOO_SMALL);
    const Bytes d = Deliver(e.evt, 10);
    // The literal has to stay split after the first \0. Joined, \0 and the digits 12 would be read
    // as the single octal escape \012, and the string would be two bytes shorter than the length
    // given.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("Gain\0"
                                                           "12.5\0",
                                                           10));
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_ID).value), "Gain");
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_VALUE).value), "12.5");
    EXPECT_EQ(ReadDataInfo(e.evt, d.data(), d.size(), EVENT_DATA_NUMID).code, GC_ERR_NOT_AVAILABLE);
    ExpectLastError(GC_ERR_NOT_AVAILABLE,
                    "GetEventDataInfo: feature change event ID has no numeric representation");

    // Builds name, zero, value, zero, which takes name_len + value_len + 2 bytes; make(2, 3) gives
    // 7.
    auto make = [](size_t name_len, size_t value_len) {
        std::string s(name_len, 'n');
        s.push_back('\0');
        s.append(value_len, 'v');
        s.push_back('\0');
        return s;
    };
    const std::string ok = make(63, 63); // 128 bytes: both zero bytes just fit
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, ok.data(), ok.size(), EVENT_DATA_VALUE).value),
              std::string(63, 'v'));
    struct Case {
        const char* name;
        std::string bytes;
        size_t in_size;
    };
    // One limit is broken per row. make(10, 10) is well formed in its first 22 bytes, so 141 is
    // refused for the total. In make(64, 2) the name's zero sits at index 64. In make(2, 64) the
    // value starts at index 3 and its zero is 64 bytes further on. Of the 7 bytes of make(2, 3),
    // size 6 loses the value's zero and size 3 leaves no value at all.
    const Case corrupted[] = {
        {"over 128 bytes", make(10, 10) + std::string(120, 'x'), 141},
        {"name without zero in 64 bytes", make(64, 2), 68},
        {"value without zero in 64 bytes", make(2, 64), 68},
        {"second zero outside the size", make(2, 3), 6},
        {"first zero is the last byte", make(2, 3), 3},
    };
    for (const Case& c : corrupted) {
        SCOPED_TRACE(c.name);
        // Asks for the ID even where the value is the damaged part: the whole buffer must be well
        // formed before either half is handed out.
        EXPECT_EQ(ReadDataInfo(e.evt, c.bytes.data(), c.in_size, EVENT_DATA_ID).code,
                  GC_ERR_INVALID_PARAMETER);
        ExpectLastError(GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: corrupted event buffer passed");
    }
}

// ---------------------------------------------------------------------------------------------------
// Module event

TEST_F(EventKinds, ModuleEventPacketOnTheWire)
{
    EXPECT_EQ(kEventPacketTag, 0x7A6F7161u);
    // The argument is the largest payload, 4 bytes. With 4 bytes of tag and 4 of id that makes a
    // packet of 12, while the data size of 8 leaves out the tag.
    Registered<GenTLModuleEvent> e(uint64_t{4});
    EXPECT_EQ(e->GetEventType(), EVENT_MODULE);
    EXPECT_EQ(InfoSize(e.evt, EVENT_SIZE_MAX), 12u);
    EXPECT_EQ(InfoSize(e.evt, EVENT_INFO_DATA_SIZE_MAX), 8u);

    const uint8_t payload[5] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    {
        gentl_test::ScopedLogLevel level(kLogLevelError);
        gentl_test::CapturedOutput out;
        // Two ways to be refused: a payload of 5 bytes above the limit of 4, and a null payload
        // with a non-zero length. Both are logged as errors and neither reaches the queue.
        EXPECT_FALSE(e->FireEvent(0x11111101, payload, 5));
        EXPECT_FALSE(e->FireEvent(0x11111101, nullptr, 3));
        ASSERT_EQ(out.Lines().size(), 2u);
        EXPECT_NE(out.Lines()[0].find("Rejected invalid module event packet"), std::string::npos);
    }
    EXPECT_EQ(e->GetNumInQueue(), 0u);

    ASSERT_TRUE(e->FireEvent(0x11111101, payload, 4));
    Deliver(e.evt, 11, GC_ERR_BUFFER_TOO_SMALL);
    const Bytes packet = Deliver(e.evt, 64);
    // Tag and id are stored lowest byte first: 0x7A6F7161 becomes 61 71 6F 7A and 0x11111101
    // becomes 01 11 11 11. The payload follows unchanged.
    EXPECT_EQ(packet, (Bytes{0x61, 0x71, 0x6F, 0x7A, 0x01, 0x11, 0x11, 0x11, 0xA0, 0xA1, 0xA2, 0xA3}));

    const DataInfo id = ReadDataInfo(e.evt, packet.data(), packet.size(), EVENT_DATA_ID);
    EXPECT_EQ(id.type, INFO_DATATYPE_STRING);
    EXPECT_EQ(AsText(id.value), "11111101");
    const DataInfo value = ReadDataInfo(e.evt, packet.data(), packet.size(), EVENT_DATA_VALUE);
    EXPECT_EQ(value.type, INFO_DATATYPE_BUFFER);
    // The value is the packet without its tag, so it starts at byte 4 and still contains the id in
    // front of the payload.
    EXPECT_EQ(value.value, Bytes(packet.begin() + 4, packet.end()));
    const DataInfo numid = ReadDataInfo(e.evt, packet.data(), packet.size(), EVENT_DATA_NUMID);
    EXPECT_EQ(numid.type, INFO_DATATYPE_UINT64);
    EXPECT_EQ(AsValue<uint64_t>(numid.value), 0x11111101u);

    // Tag and id only; a small id keeps its leading zeros.
    ASSERT_TRUE(e->FireEvent(0x2A, nullptr, 0));
    // A null payload is accepted when its length is 0, and the packet is then just the 8 bytes of
    // tag and id.
    const Bytes bare = Deliver(e.evt, 64);
    EXPECT_EQ(bare, (Bytes{0x61, 0x71, 0x6F, 0x7A, 0x2A, 0, 0, 0}));
    EXPECT_EQ(AsText(ReadDataInfo(e.evt, bare.data(), bare.size(), EVENT_DATA_ID).value), "0000002a");
    EXPECT_EQ(ReadDataInfo(e.evt, bare.data(), bare.size(), EVENT_DATA_VALUE).value, (Bytes{0x2A, 0, 0, 0}));
}

TEST_F(EventKinds, ModuleEventDataInfoRefusesUnsuitableBuffers)
{
    Registered<GenTLModuleEvent> e(uint64_t{4});
    // 13 bytes with a valid tag, one more than this event's maximum of 12. The cases below pass
    // different lengths of it, so the length alone decides.
    const Bytes good{0x61, 0x71, 0x6F, 0x7A, 1, 0, 0, 0, 9, 9, 9, 9, 9};
    Bytes bad_tag(good.begin(), good.begin() + 8);
    // Flipping one bit turns the first byte 0x61 into 0x60, enough for the tag comparison to fail
    // at an otherwise valid size of 8.
    bad_tag[0] ^= 0x01;
    struct Case {
        const char* name;
        const void* in;
        size_t in_size;
        GC_ERROR code;
        const char* text;
    };
    const Case cases[] = {
        {"null", nullptr, 8, GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: null event buffer passed"},
        {"7 bytes", good.data(), 7, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: invalid event buffer passed"},
        {"above EVENT_SIZE_MAX", good.data(), 13, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: invalid event buffer passed"},
        {"first byte changed", bad_tag.data(), 8, GC_ERR_INVALID_PARAMETER,
         "GetEventDataInfo: invalid event buffer passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadDataInfo(e.evt, c.in, c.in_size, EVENT_DATA_NUMID).code, c.code);
        ExpectLastError(c.code, c.text);
    }
    // Exactly 12 bytes are a valid packet, so the answer is about command 7.
    EXPECT_EQ(ReadDataInfo(e.evt, good.data(), 12, 7).code, GC_ERR_NOT_IMPLEMENTED);
    ExpectLastError(GC_ERR_NOT_IMPLEMENTED, "GetEventDataInfo: unknown event data info command requested");
}

TEST_F(EventKinds, ModuleEventFiresOnlyWhileRegistered)
{
    // A maximum of 8 makes the 3-byte payload valid. The event is never opened, so it needs no
    // Close before its destruction.
    GenTLModuleEvent e(8);
    e.FinishConstruction();
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    EXPECT_FALSE(e.FireEvent(1, "abc", 3));
    // Refused for the registration, not for the packet: nothing is logged.
    EXPECT_TRUE(out.Lines().empty());
}

} // namespace
