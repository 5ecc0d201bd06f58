#include <gtest/gtest.h>

#include <cstring>

#include "sdk/stream/Crc32c.h"

TEST(Crc32c, KnownValues)
{
    EXPECT_EQ(crc32c("123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(crc32c("abc", 3), 0xC9B4C048u);
    EXPECT_EQ(crc32c(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Crc32c, RunningFormEqualsOneShot)
{
    const char* text = "123456789";
    EXPECT_EQ(crc32cUpdate(crc32c(text, 4), text + 4, 5), crc32c(text, 9));
}
