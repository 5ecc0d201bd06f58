// ctest-labels: tsan
// The descriptor request and its wait, the "xmldescriptor" setting, and the parse of descriptor
// documents into factory values and sensor settings.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/LogCapture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Records the requests of a descriptor and answers them, when asked, from a thread of its own (as the
// control connection's consumer thread does).
class DescriptorPeer {
public:
    // The send callback keeps a pointer to this peer and the peer keeps a reference to the
    // descriptor, so the descriptor must outlive the peer and no request may be sent once the peer
    // is gone. The thread starts last, when the callback is in place.
    explicit DescriptorPeer(KvorDeviceDescriptor& descriptor) : descriptor_(descriptor)
    {
        descriptor.SetSendCallback([this](const uint8_t* data, uint32_t length) -> int32_t {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the failure check, so a request whose send fails still shows up in
            // Requests().
            requests_.emplace_back(reinterpret_cast<const char*>(data), length);
            if (failSends_)
                return NOT_CONNECTED;
            // Each request queues its own copy of the text set at that moment. A request made
            // while no answer is set stays unanswered, even if AnswerWith is called later.
            if (answer_)
                answers_.push_back(*answer_);
            // Also wakes the thread when nothing was queued; the wait condition in Run is checked
            // again, so such a wake-up has no effect.
            changed_.notify_all();
            return 0;
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~DescriptorPeer()
    {
        {
            // The lock is held only while stop_ is set. Joining inside this block would deadlock,
            // because Run needs mutex_ to wake from its wait and see the flag.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    // Every later request is answered with `text`; nothing: requests stay unanswered.
    void AnswerWith(std::optional<std::string> text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(text);
    }
    void FailSends()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failSends_ = true;
    }
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stop_ || !answers_.empty(); });
            // Stopping is tested before the queue is read, so answers still queued at destruction
            // are dropped rather than delivered.
            if (stop_)
                return;
            // A copy, not a reference: the entry is erased next, and the send callback may grow
            // the vector while the lock is released.
            const std::string text = answers_.front();
            answers_.erase(answers_.begin());
            // mutex_ is not held while calling into the descriptor, so a request sent during the
            // delivery can still enter the send callback.
            lock.unlock();
            descriptor_.OnDescriptorReceived(reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size()));
            lock.lock();
        }
    }

    KvorDeviceDescriptor& descriptor_;
    // Guards the two lists, the answer and both flags, which the test thread and the peer's thread
    // share. It is mutable so that the const Requests() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<std::string> answers_;
    // Optional, so that "do not answer" differs from answering with an empty text.
    std::optional<std::string> answer_;
    bool failSends_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Read and write functions that record what the sensor settings ask and answer a fixed value.
struct RecordingCommands {
    std::vector<std::string> calls;
    SettingValue answer = int32_t{2000};

    DeviceDescriptorParser::ReadFunction Read()
    {
        // The function captures this object by pointer, so the object must stay alive and in place
        // for as long as settings built from it are used.
        return [this](const std::string& name, SettingValue& value, ValueType which) -> SDKError {
            // The kind of value asked for is logged as the number of its enumerator, after the
            // name as the setting passes it.
            calls.push_back("read " + name + " " + std::to_string(which));
            value = answer;
            return SUCCESS;
        };
    }
    DeviceDescriptorParser::WriteFunction Write()
    {
        return [this](const std::string& name, const SettingValue& value) -> SDKError {
            // An empty value adds no text, so a write without argument is logged with a trailing
            // space, as in "write AcquisitionStart ".
            calls.push_back("write " + name + " " + settingValueToText(value));
            return SUCCESS;
        };
    }
};

// Wraps the two parts in a complete document. Both groups are written even when their content is
// empty, so a test can fill one and leave the other without elements.
std::string descriptor(const std::string& factory, const std::string& settings = {})
{
    return "<?xml version=\"1.0\"?>\n<anyroot>\n  <factory>\n" + factory + "  </factory>\n  <settings>\n" +
           settings + "  </settings>\n</anyroot>\n";
}

std::string general(const std::string& children)
{
    return "    <general>" + children + "</general>\n";
}

// Writes T00 to T33 row by row with the value r * 4 + c and a half: T21 becomes 2 * 4 + 1 = 9, so
// "9.5", and T33 becomes "15.5". T12 carries t12 instead of "6.5", which lets a test spoil exactly
// one element. Without T33 only fifteen elements remain.
std::string extrinsics(bool withT33, const std::string& t12 = "-1.25")
{
    std::string text = "<ExtrinsicCameraParameters>";
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (r == 3 && c == 3 && !withT33)
                continue;
            const std::string name = "T" + std::to_string(r) + std::to_string(c);
            const std::string value = (r == 1 && c == 2) ? t12 : std::to_string(r * 4 + c) + ".5";
            text += "<" + name + ">" + value + "</" + name + ">";
        }
    }
    return text + "</ExtrinsicCameraParameters>\n";
}

// `alpha` is the whole element, not just its text: an empty string leaves the element out, while
// "<Alpha>abc</Alpha>" keeps it with a text that is no number. The text of p2 is never a number.
std::string intrinsics(const std::string& alpha)
{
    return "<IntrinsicCameraParameters><FocalLength><first>1200.5</first><second>1201</second></FocalLength>"
           "<PrincipalPoint><first>640</first><second>480.25</second></PrincipalPoint>" +
           alpha +
           "<Distortion><k1>-0.1</k1><k2>0.01</k2><k3>0</k3><p1>1e-4</p1><p2>x</p2></Distortion>"
           "</IntrinsicCameraParameters>\n";
}

// The result code is dropped on purpose of the callers: the pointer starts out null, and the tests
// take null to mean that no setting of that name is registered.
std::shared_ptr<SettingsInterface::BaseSetting> find(SettingsInterface& settings, const std::string& name)
{
    std::shared_ptr<SettingsInterface::BaseSetting> setting;
    settings.FindSetting(name, setting);
    return setting;
}

} // namespace

TEST(DescriptorFetch, SendsTheRequestAndReturnsTheArrivingText)
{
    auto settings = std::make_shared<SettingsInterface>();
    KvorDeviceDescriptor descriptor(settings);
    DescriptorPeer peer(descriptor);
    // The length is given because the text holds a zero byte: 17 characters of markup, the zero
    // and "tail" make 22. Built from the literal alone, the string would end after 17.
    const std::string document("<d><factory/></d>\0tail", 22); // stored byte for byte
    peer.AnswerWith(document);
    std::string text;
    ASSERT_EQ(descriptor.FetchXmlDescriptor(5000, text).code, SUCCESS);
    EXPECT_EQ(text, document);
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{"GetXmlDescriptor\r"});
    // Sixteen letters and the closing carriage return.
    EXPECT_EQ(std::string(KvorDeviceDescriptor::kRequest).size(), 17u);
}

TEST(DescriptorFetch, FailuresGiveSocketErrorOrTimeout)
{
    // No send callback is set here, so the fetch has no way out and reports the socket error. The
    // null settings interface shows that fetching does not depend on one.
    KvorDeviceDescriptor unwired(nullptr);
    std::string text = "kept";
    EXPECT_EQ(unwired.FetchXmlDescriptor(1000, text).code, SOCKET_COMMUNICATION);

    KvorDeviceDescriptor descriptor(nullptr);
    // AnswerWith is not called, so sends succeed but nothing comes back and the wait has to run
    // out.
    DescriptorPeer peer(descriptor);
    const auto started = std::chrono::steady_clock::now();
    const SDKError timedOut = descriptor.FetchXmlDescriptor(60, text);
    EXPECT_EQ(timedOut.code, TIMEOUT);
    EXPECT_TRUE(timedOut.message.empty());
    // Only the lower bound is checked, since a loaded machine may wake the waiter much later. The
    // steady clock keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));

    peer.FailSends();
    // The failed send decides the code: a fetch that went on to wait would end in TIMEOUT instead.
    const SDKError notSent = descriptor.FetchXmlDescriptor(5000, text);
    EXPECT_EQ(notSent.code, SOCKET_COMMUNICATION);
    EXPECT_TRUE(notSent.message.empty());
    // Checked after all three failures: a fetch that fails leaves the caller's text as it was.
    EXPECT_EQ(text, "kept");
}

TEST(DescriptorFetch, ALateDescriptorNeverAnswersTheNextRequest)
{
    KvorDeviceDescriptor descriptor(nullptr);
    DescriptorPeer peer(descriptor);
    std::string text;
    ASSERT_EQ(descriptor.FetchXmlDescriptor(30, text).code, TIMEOUT);
    // The answer to the abandoned request arrives while nobody waits (as before a reconnect).
    const std::string stale = "<old/>";
    // Called directly on the test thread, so the stale text has been handed over before the next
    // fetch begins.
    descriptor.OnDescriptorReceived(reinterpret_cast<const uint8_t*>(stale.data()),
                                    static_cast<uint32_t>(stale.size()));

    // The peer still does not answer. If the stale text had been kept for the next caller, this
    // fetch would succeed with "<old/>" instead of timing out.
    EXPECT_EQ(descriptor.FetchXmlDescriptor(60, text).code, TIMEOUT);
    peer.AnswerWith("<new/>");
    ASSERT_EQ(descriptor.FetchXmlDescriptor(5000, text).code, SUCCESS);
    EXPECT_EQ(text, "<new/>");
}

TEST(DescriptorFetch, SettingXmlDescriptorReadsTheCurrentTextAndRefusesWrites)
{
    auto settings = std::make_shared<SettingsInterface>();
    auto descriptor = std::make_shared<KvorDeviceDescriptor>(settings);
    {
        // The peer lives in an inner scope so that its thread is joined before the descriptor it
        // refers to is released below.
        DescriptorPeer peer(*descriptor);
        peer.AnswerWith("<first/>");
        SettingValue value;
        ASSERT_EQ(settings->GetValue("XmlDescriptor", value).code, SUCCESS);
        EXPECT_EQ(value, SettingValue{std::string("<first/>")});
        peer.AnswerWith("<second/>");
        // The answer has changed since the first read, so getting "<second/>" proves that each
        // read fetches again and nothing is cached. The different spelling shows that names are
        // looked up without regard to case.
        ASSERT_EQ(settings->GetValue("xmldescriptor", value).code, SUCCESS);
        EXPECT_EQ(value, SettingValue{std::string("<second/>")});
        EXPECT_EQ(settings->SetValue("xmldescriptor", std::string("<x/>")).code, FEATURE_NOT_WRITEABLE);
        // One request for each of the two reads; the refused write sent nothing.
        EXPECT_EQ(peer.Requests().size(), 2u);

        // Moving to another settings interface registers the setting there too.
        auto other = std::make_shared<SettingsInterface>();
        // The first interface keeps its entry as well, which the read after the release of the
        // descriptor relies on.
        descriptor->SetSettingsInterface(other);
        ASSERT_EQ(other->GetValue("xmldescriptor", value).code, SUCCESS);
        EXPECT_EQ(value, SettingValue{std::string("<second/>")});
    }
    // The setting outlives its owner in the settings interface: a read fails cleanly.
    descriptor.reset();
    SettingValue value;
    EXPECT_EQ(settings->GetValue("xmldescriptor", value).code, SOCKET_COMMUNICATION);
}

TEST(DescriptorParse, FactoryValuesAreTypedByTheOneRule)
{
    struct Case {
        const char* element;
        std::string text;
        SettingValue expected;
    };
    // A text becomes a number only in plain form. "0123" stays text, as an integer would lose its
    // leading zero; 2147483648 is one above the largest int32_t and stays text too; exponents,
    // second dots and surrounding spaces also prevent a number. Entities are decoded, so "a&amp;b"
    // arrives as "a&b".
    const Case cases[] = {
        {"DeviceModelName", "X1", std::string("X1")},     {"SensorWidth", "1280", int32_t{1280}},
        {"Scan3dAxisMinC", "-150", int32_t{-150}},        {"Tolerance", "1.2", 1.2f},
        {"DeviceVersion", "1.2.3", std::string("1.2.3")}, {"DeviceSerialNumber", "0123", std::string("0123")},
        {"Big", "2147483648", std::string("2147483648")}, {"Padded", "  X1 ", std::string("  X1 ")},
        {"Exponent", "1e5", std::string("1e5")},          {"Escaped", "a&amp;b", std::string("a&b")},
    };
    std::string children;
    for (const Case& c : cases)
        children += "<" + std::string(c.element) + ">" + c.text + "</" + c.element + ">";
    // A second group beside general, to show that its elements are registered by the same typing:
    // the address has several dots and stays text, the port becomes an integer.
    const std::string network = "    <network><IPAddress>127.0.0.9</IPAddress><Port>32000</Port></network>\n";

    auto settings = std::make_shared<SettingsInterface>();
    RecordingCommands commands;
    DeviceDescriptorParser parser(settings, commands.Read(), commands.Write());
    ASSERT_TRUE(parser.ParseDescriptor(descriptor(general(children) + network)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        auto setting = find(*settings, c.element);
        ASSERT_TRUE(setting);
        EXPECT_EQ(setting->GetAccessMode(), READ_ONLY);
        SettingValue value;
        ASSERT_EQ(settings->GetValue(c.element, value).code, SUCCESS);
        EXPECT_EQ(value, c.expected);
        // Writes back the very value the setting holds, in its own type, so the refusal can only
        // come from the access mode.
        EXPECT_EQ(settings->SetValue(c.element, c.expected).code, FEATURE_NOT_WRITEABLE);
    }
    SettingValue value;
    ASSERT_EQ(settings->GetValue("ipaddress", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{std::string("127.0.0.9")});
    ASSERT_EQ(settings->GetValue("port", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{32000}});
    EXPECT_TRUE(commands.calls.empty()); // factory values never ask the sensor
}

TEST(DescriptorParse, FactoryElementsWithoutLeadingTextAreSkipped)
{
    auto settings = std::make_shared<SettingsInterface>();
    // Null functions are enough here, because factory values are answered from the parsed text.
    DeviceDescriptorParser parser(settings, nullptr, nullptr);
    // Nested does contain text, but only after a child element, so it counts as having none. An
    // element must begin with its text to be registered.
    ASSERT_TRUE(parser.ParseDescriptor(
        descriptor(general("<DeviceType></DeviceType><Empty/><Nested><a>1</a>text</Nested><Kept>k</Kept>"))));
    for (const char* name : {"devicetype", "empty", "nested"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find(*settings, name));
    }
    EXPECT_TRUE(find(*settings, "kept"));
    // The count also rules out that the inner element "a" was registered in its own right.
    EXPECT_EQ(settings->GetSettings().size(), 1u);
}

TEST(DescriptorParse, ExtrinsicsNeedAllSixteenElements)
{
    {
        // Created before the parse, so that the messages logged during it are captured.
        LogCapture log("descriptor_extrinsics");
        auto settings = std::make_shared<SettingsInterface>();
        DeviceDescriptorParser parser(settings, nullptr, nullptr);
        ASSERT_TRUE(parser.ParseDescriptor(descriptor(extrinsics(true))));
        std::shared_ptr<cv::Matx44d> matrix;
        ASSERT_EQ(settings->GetTypedValue("ExtrinsicCameraParameters", matrix).code, SUCCESS);
        ASSERT_TRUE(matrix);
        // T12 is row 1, column 2. Checking it together with T21 would expose a matrix filled with
        // rows and columns swapped.
        EXPECT_DOUBLE_EQ((*matrix)(1, 2), -1.25);
        EXPECT_DOUBLE_EQ((*matrix)(2, 1), 9.5);
        EXPECT_DOUBLE_EQ((*matrix)(3, 3), 15.5);
        EXPECT_EQ(find(*settings, "extrinsiccameraparameters")->GetAccessMode(), READ_ONLY);
        EXPECT_TRUE(log.Contains("[DEBUG]: Parse Extrinsics"));
        EXPECT_TRUE(log.Contains("[DEBUG]: Parsing Extrinsics successfull"));
    }
    struct Case {
        const char* name;
        std::string xml;
        const char* line;
    };
    const Case cases[] = {
        {"T33 missing", extrinsics(false), "[DEBUG]: Failed T33"},
        {"T12 not a number", extrinsics(true, "abc"), "[DEBUG]: Failed T12"},
        {"T12 empty", extrinsics(true, ""), "[DEBUG]: Failed T12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("descriptor_extrinsics_bad");
        auto settings = std::make_shared<SettingsInterface>();
        DeviceDescriptorParser parser(settings, nullptr, nullptr);
        // The broken matrix comes first in the document, so finding "after" shows that the parser
        // went on past the failure.
        ASSERT_TRUE(parser.ParseDescriptor(descriptor(c.xml + general("<After>1</After>"))));
        EXPECT_FALSE(find(*settings, "extrinsiccameraparameters"));
        EXPECT_TRUE(find(*settings, "after")); // the rest of the descriptor is still used
        EXPECT_TRUE(log.Contains(c.line));
        // The spelling has to match the message the good case checks above. Corrected here alone,
        // this check would pass whatever the parser logs.
        EXPECT_FALSE(log.Contains("successfull"));
    }
}

TEST(DescriptorParse, IntrinsicsNeedEveryElementButToleratePoorNumbers)
{
    auto settings = std::make_shared<SettingsInterface>();
    DeviceDescriptorParser parser(settings, nullptr, nullptr);
    // Alpha "abc" and p2 "x" are no numbers, yet the parameters are registered with 0.0 in both
    // places. The extrinsics, by contrast, are dropped as a whole for one bad number.
    ASSERT_TRUE(parser.ParseDescriptor(descriptor(intrinsics("<Alpha>abc</Alpha>"))));
    SettingValue value;
    ASSERT_EQ(settings->GetValue("IntrinsicCameraParameters", value).code, SUCCESS);
    // Asserted first, because std::get throws when the variant holds another type.
    ASSERT_EQ(value.index(), SettingValueIndex::Intrinsics);
    // The reference points into the object that `value` shares ownership of, so `value` must not
    // be reassigned while the fields are being read.
    const auto& parameters = *std::get<std::shared_ptr<IntrinsicCameraParameters>>(value);
    EXPECT_DOUBLE_EQ(parameters.focal_length_x, 1200.5);
    EXPECT_DOUBLE_EQ(parameters.focal_length_y, 1201.0);
    EXPECT_DOUBLE_EQ(parameters.optical_center_x, 640.0);
    EXPECT_DOUBLE_EQ(parameters.optical_center_y, 480.25);
    EXPECT_DOUBLE_EQ(parameters.alpha, 0.0);
    EXPECT_DOUBLE_EQ(parameters.k1, -0.1);
    EXPECT_DOUBLE_EQ(parameters.k2, 0.01);
    EXPECT_DOUBLE_EQ(parameters.k3, 0.0);
    EXPECT_DOUBLE_EQ(parameters.p1, 1e-4);
    EXPECT_DOUBLE_EQ(parameters.p2, 0.0);

    auto without = std::make_shared<SettingsInterface>();
    DeviceDescriptorParser second(without, nullptr, nullptr);
    // With the Alpha element absent, rather than unreadable, the parse still succeeds but no
    // intrinsics are registered.
    ASSERT_TRUE(second.ParseDescriptor(descriptor(intrinsics(""))));
    EXPECT_FALSE(find(*without, "intrinsiccameraparameters"));
}

TEST(DescriptorParse, SensorSettingsBecomeCommandsWithTheirAccessModes)
{
    auto settings = std::make_shared<SettingsInterface>();
    KvorCommandHandler channel;
    std::vector<std::string> sent;
    // Plays the sensor on a real command channel: the reply is handed over inside the send call,
    // on the same thread, so it is there before the command starts to wait for it.
    channel.SetSendCallback([&](const uint8_t* data, uint32_t length) -> int32_t {
        const std::string text(reinterpret_cast<const char*>(data), length);
        sent.push_back(text);
        // Cuts the request at "=" or the carriage return, so "SetExposureTime=100\r" gives the key
        // "SetExposureTime", which the reply repeats.
        const std::string key = text.substr(0, text.find_first_of("=\r"));
        const std::string xml = "<return>0</return><command>" + key +
                                "</command><current>2000</current><min>20</min><max>50000</max>";
        channel.HandleCommandResponse(reinterpret_cast<const uint8_t*>(xml.data()),
                                      static_cast<uint32_t>(xml.size()));
        return 0;
    });
    DeviceDescriptorParser parser(
        settings,
        [&](const std::string& name, SettingValue& value, ValueType which) {
            return channel.GetCommand(name, value, which);
        },
        [&](const std::string& name, const SettingValue& value) { return channel.SetCommand(name, value); });
    ASSERT_TRUE(parser.ParseDescriptor(descriptor(
        "",
        "<ExposureTime>ignored text<accessmode>RW</accessmode><min>10</min><max>100000</max></ExposureTime>"
        "<PayloadSize><accessmode>RO</accessmode></PayloadSize>"
        "<TriggerSoftware><accessmode>WO</accessmode></TriggerSoftware>")));

    EXPECT_EQ(find(*settings, "exposuretime")->GetAccessMode(), READ_WRITE);
    // The sensor reports 2000 whatever is written, so the read after this write returning 2000 and
    // not 100 shows that the value comes from the reply.
    EXPECT_EQ(settings->SetValue("EXPOSURETIME", int32_t{100}).code, SUCCESS);
    SettingValue value;
    ASSERT_EQ(settings->GetValue("exposuretime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{2000}});
    // Limits come from the sensor's reply, not from the descriptor's min and max.
    ASSERT_EQ(settings->GetMin("exposuretime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{20}});
    ASSERT_EQ(settings->GetMax("exposuretime", value).code, SUCCESS);
    EXPECT_EQ(value, SettingValue{int32_t{50000}});

    // Refused because of the access mode before anything is sent: the list of sent requests below
    // has no SetPayloadSize, and likewise no GetTriggerSoftware.
    EXPECT_EQ(settings->SetValue("payloadsize", int32_t{1}).code, FEATURE_NOT_WRITEABLE);
    ASSERT_EQ(settings->GetValue("payloadsize", value).code, SUCCESS);
    EXPECT_EQ(settings->GetValue("triggersoftware", value).code, FEATURE_NOT_READABLE);
    // An empty value makes a command without "=" and argument, sent as "SetTriggerSoftware\r".
    EXPECT_EQ(settings->SetValue("triggersoftware", SettingValue{}).code, SUCCESS);

    // GetExposureTime appears three times because value, minimum and maximum are each asked for
    // separately. The commands use the descriptor's spelling, although the settings were addressed
    // in other cases.
    EXPECT_EQ(sent,
              (std::vector<std::string>{"SetExposureTime=100\r", "GetExposureTime\r", "GetExposureTime\r",
                                        "GetExposureTime\r", "GetPayloadSize\r", "SetTriggerSoftware\r"}));
}

TEST(DescriptorParse, AccessModeTextsDecideOrSkip)
{
    struct Case {
        const char* text;
        bool registered;
        AccessMode mode;
    };
    // The modes are searched for inside the text, case-sensitively, and RO wins over RW, which
    // wins over WO: "RORW" is read-only and "WORW" is read-write. "R/W" contains none of the
    // three. For unregistered cases the mode column is not looked at.
    const Case cases[] = {
        {"RO", true, READ_ONLY},    {"read RO", true, READ_ONLY}, {"RORW", true, READ_ONLY},
        {"WORW", true, READ_WRITE}, {"RW", true, READ_WRITE},     {"WO", true, WRITE_ONLY},
        {"rw", false, READ_ONLY},   {"R/W", false, READ_ONLY},    {"", false, READ_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log("descriptor_access");
        auto settings = std::make_shared<SettingsInterface>();
        RecordingCommands commands;
        DeviceDescriptorParser parser(settings, commands.Read(), commands.Write());
        ASSERT_TRUE(parser.ParseDescriptor(
            descriptor("", "<Gain><accessmode>" + std::string(c.text) + "</accessmode></Gain>")));
        auto setting = find(*settings, "gain");
        ASSERT_EQ(static_cast<bool>(setting), c.registered);
        if (setting) {
            EXPECT_EQ(setting->GetAccessMode(), c.mode);
        }
        EXPECT_FALSE(log.Contains("discarding")); // unusable modes are skipped silently
    }
}

TEST(DescriptorParse, ExcludedAndModelessSettingsAreLoggedAndSkipped)
{
    LogCapture log("descriptor_skipped");
    auto settings = std::make_shared<SettingsInterface>();
    KvorDeviceDescriptor owner(settings); // holds "xmldescriptor" already
    RecordingCommands commands;
    DeviceDescriptorParser parser(settings, commands.Read(), commands.Write());
    // XmlDescriptor has a usable mode and is still turned away for its name, while Gain is dropped
    // for lacking the accessmode element. Width follows both, to show that parsing continues.
    ASSERT_TRUE(parser.ParseDescriptor(
        descriptor("", "<XmlDescriptor><accessmode>RO</accessmode></XmlDescriptor><Gain><min>1</min></Gain>"
                       "<Width><accessmode>RO</accessmode></Width>")));
    EXPECT_TRUE(
        log.Contains("[INFO]: Command listed in exceptions - discarding sensor setting: XmlDescriptor"));
    EXPECT_TRUE(log.Contains("[INFO]: No Acces mode specified - discarding sensor setting: Gain"));
    EXPECT_FALSE(find(*settings, "gain"));
    EXPECT_TRUE(find(*settings, "width"));
    // The entry left under this name must be the one the descriptor object registered, not a
    // remote setting made from the document.
    EXPECT_FALSE(dynamic_cast<SettingsInterface::RemoteSettingKvor*>(find(*settings, "xmldescriptor").get()));
}

TEST(DescriptorParse, NameClashesThrowButWrappersTakeTheSensorSetting)
{
    // A sensor setting named like an SDK setting, or listed twice, must fail the connect.
    const std::string clashes[] = {
        descriptor("", "<OutputQueueSize><accessmode>RW</accessmode></OutputQueueSize>"),
        descriptor("", "<Gain><accessmode>RW</accessmode></Gain><gain><accessmode>RO</accessmode></gain>"),
        descriptor(general("<OutputQueueSize>2</OutputQueueSize>")),
    };
    for (const std::string& xml : clashes) {
        SCOPED_TRACE(xml);
        LogCapture log("descriptor_clash");
        auto settings = std::make_shared<SettingsInterface>();
        int32_t queueSize = 2;
        // Stands in for the setting the SDK has before a device connects; the first and third
        // documents collide with it, the second with itself.
        settings->AddSetting("outputqueuesize",
                             std::make_shared<SettingsInterface::ReferenceSetting>(READ_WRITE, &queueSize));
        DeviceDescriptorParser parser(settings, nullptr, nullptr);
        EXPECT_THROW(parser.ParseDescriptor(xml), std::invalid_argument);
        EXPECT_TRUE(log.Contains("Trying to overwrite existing setting"));
    }

    auto settings = std::make_shared<SettingsInterface>();
    std::vector<std::string> order;
    // A wrapper is the exception to the clash rule: the sensor's setting of the same name is
    // attached to it instead of being refused. It is write-only, so it needs no read function.
    settings->AddSetting("AcquisitionStart", std::make_shared<SettingsInterface::WrapperSetting>(
                                                 WRITE_ONLY, nullptr,
                                                 [&](const SettingValue&) -> SDKError {
                                                     order.push_back("sdk");
                                                     return SUCCESS;
                                                 },
                                                 0));
    RecordingCommands commands;
    DeviceDescriptorParser parser(settings, commands.Read(), commands.Write());
    ASSERT_TRUE(parser.ParseDescriptor(
        descriptor("", "<AcquisitionStart><accessmode>WO</accessmode></AcquisitionStart>")));
    EXPECT_EQ(settings->SetValue("acquisitionstart", SettingValue{}).code, SUCCESS);
    EXPECT_EQ(order, std::vector<std::string>{"sdk"});
    // A single write to the wrapper runs its own function once and passes the command on to the
    // sensor once.
    EXPECT_EQ(commands.calls, std::vector<std::string>{"write AcquisitionStart "});
}

TEST(DescriptorParse, BrokenDocumentsReportOnStandardErrorAndRegisterNothing)
{
    struct Case {
        const char* name;
        std::string xml;
        std::string line;
    };
    // The value inside the mismatched document is complete before the error, yet it must not be
    // registered: nothing is taken over until the whole text has parsed. The last two cases give
    // only the common start of the message, leaving the kind of error open.
    const Case cases[] = {
        {"empty", "", "Fehler beim Parsen: XML_ERROR_EMPTY_DOCUMENT\n"},
        {"white space only", "  \n ", "Fehler beim Parsen: XML_ERROR_EMPTY_DOCUMENT\n"},
        {"declaration only", "<?xml version=\"1.0\"?>", "Kein Root-Element gefunden\n"},
        {"comment only", "<!-- nothing -->", "Kein Root-Element gefunden\n"},
        {"mismatched element", "<d><factory><general><A>1</A></general></factory></x>",
         "Fehler beim Parsen: XML_ERROR_MISMATCHED_ELEMENT\n"},
        {"angle brackets only", std::string(2000, '<'), "Fehler beim Parsen: "},
        {"nesting beyond the limit",
         [] {
             // Opens 5000 elements without closing one, deep enough for the parser to give up on
             // the nesting.
             std::string deep;
             for (int i = 0; i < 5000; ++i)
                 deep += "<a>";
             return deep;
         }(),
         "Fehler beim Parsen: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = std::make_shared<SettingsInterface>();
        DeviceDescriptorParser parser(settings, nullptr, nullptr);
        // Captures just the parse and ends before the checks, so that output of failing
        // expectations does not mix with the text under test.
        CaptureStderr();
        const bool parsed = parser.ParseDescriptor(c.xml);
        const std::string printed = GetCapturedStderr();
        EXPECT_FALSE(parsed);
        // rfind with position 0 can match only at the start, so this tests for a prefix and lets
        // further details follow.
        EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
        EXPECT_TRUE(settings->GetSettings().empty());
    }
}

TEST(DescriptorParse, OnlyTheFirstGroupOfEachNameCounts)
{
    auto settings = std::make_shared<SettingsInterface>();
    DeviceDescriptorParser parser(settings, nullptr, nullptr);
    // B sits in a second general of the first factory and C in a second factory, so both levels
    // are covered. The extra element after the root does not make the parse fail.
    ASSERT_TRUE(parser.ParseDescriptor(
        "<r><factory><general><A>1</A></general><general><B>2</B></general></factory>"
        "<factory><general><C>3</C></general></factory></r><second><factory/></second>"));
    EXPECT_TRUE(find(*settings, "a"));
    EXPECT_FALSE(find(*settings, "b"));
    EXPECT_FALSE(find(*settings, "c"));
}
