// ctest-labels: tsan
// The branding is asked from any thread without a lock: the first questions about the documents' digests,
// which are computed once on first use, arrive from several threads at the same moment.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLBrandingQV.h"
#include "gentl_producers/GenTessarune/genapi/GenApiDocuments.h"
#include "tests/support/Sha1.h"

namespace {

using GenTLCore::Quorvel::GenApiDocumentKind;
using GenTLCore::Quorvel::GenApiDocumentText;
using GenTLCore::Quorvel::GenTLBrandingQV;

TEST(ProductBrandingThreads, FirstDigestQuestionsFromManyThreadsAgree)
{
    // Computed here without the library's cache, which stays untouched until the threads start.
    const std::vector<std::vector<uint8_t>> expected = {
        testdigest::Sha1Of(GenApiDocumentText(GenApiDocumentKind::kSystem)),
        testdigest::Sha1Of(GenApiDocumentText(GenApiDocumentKind::kInterface)),
        testdigest::Sha1Of(GenApiDocumentText(GenApiDocumentKind::kLocalDevice)),
        testdigest::Sha1Of(GenApiDocumentText(GenApiDocumentKind::kDataStream)),
        testdigest::Sha1Of(GenApiDocumentText(GenApiDocumentKind::kRemoteDevice)),
    };
    GenTLBrandingQV branding;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::vector<std::vector<uint8_t>>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread starts with another document, so the first questions differ too.
            std::vector<std::vector<uint8_t>> got(5);
            for (int i = 0; i < 5; ++i) {
                const int k = (t + i) % 5;
                got[k] = k == 0   ? branding.SystemXmlSha1()
                         : k == 1 ? branding.InterfaceXmlSha1()
                         : k == 2 ? branding.LocalDeviceXmlSha1()
                         : k == 3 ? branding.DataStreamXmlSha1()
                                  : branding.RemoteDeviceXmlSha1();
            }
            answers[t] = got;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(answers[t], expected) << "thread " << t;
}

} // namespace
