# The test product: minimal product classes of the GenTL framework, with no test framework inside, so
# that producer libraries built for tests, and the call-sequence fuzz target, can link it too.
ort_static_library(gentl_test_product DIR tests/gentl_product
  SOURCES
    TestBranding.cpp
    TestBuffer.cpp
    TestDataStream.cpp
    TestLibrary.cpp
    TestLocalDevice.cpp
    TestRemoteDevice.cpp
    TestSystem.cpp
    TestTags.cpp
  LINKS vezer_api OpenSSL::Crypto)
