// The smaller Windows adapters: interface list, data folder, text and error
// conversions.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/netif.h"
#include "platform/paths.h"
#include "platform/text_win.h"

namespace lq::platform {
namespace {

TEST(Interfaces, LoopbackIsListedUpAndFlaggedFromItsAdapterType) {
    auto r = listInterfaces();
    ASSERT_TRUE(r.ok()) << r.error.message();
    const std::vector<std::uint8_t> loopback4 = {127, 0, 0, 1};
    bool found = false;
    for (auto& itf : r.value) {
        for (auto& a : itf.addresses) {
            // Addresses are raw bytes, 4 for IPv4 and 16 for IPv6.
            EXPECT_TRUE(a.size() == 4 || a.size() == 16) << itf.name;
            if (a == loopback4) {
                found = true;
                EXPECT_TRUE(itf.loopback) << itf.name;
                EXPECT_TRUE(itf.up) << itf.name;
            }
        }
        // Only the loopback adapter holds 127.x addresses.
        if (!itf.loopback) {
            for (auto& a : itf.addresses) EXPECT_FALSE(a.size() == 4 && a[0] == 127) << itf.name;
        }
    }
    // With an empty list the loops would pass without checking anything.
    EXPECT_TRUE(found);
}

// Saves LOCALAPPDATA and puts it back, since the tests change it for the whole process.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a buffer the call returns the size needed including the final NUL, and 0 when
        // the variable is unset. An empty variable gives 1 and so counts as set.
        DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
        had_ = n > 0;
        saved_.resize(n);
        // The second call returns the length without the NUL, which trims the string: four
        // characters give 5, then 4.
        if (had_) saved_.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", saved_.data(), n));
    }
    // A null value deletes the variable, so one that was unset is unset again.
    void TearDown() override { SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? saved_.c_str() : nullptr); }

private:
    bool had_ = false;
    std::wstring saved_;
};

TEST_F(DataFolder, ComesFromLocalAppDataKeepingNonAsciiNames) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\\u5c71\u7530\\AppData\\Local");
    EXPECT_EQ(dataFolder().wstring(), L"C:\\Users\\\u5c71\u7530\\AppData\\Local\\Lanternquill");
}

TEST_F(DataFolder, FallsBackToTheTemporaryFolderWhenEmptyOrUnset) {
    const auto expected = tempFolder() / L"Lanternquill";
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
    EXPECT_EQ(dataFolder(), expected);
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    EXPECT_EQ(dataFolder(), expected);
    // An empty temporary folder would still satisfy both comparisons above.
    EXPECT_FALSE(tempFolder().empty());
}

TEST(Text, Utf8AndUtf16RoundTrip) {
    const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE4\xB8\x80\xE8\x87\xB4", "\xF0\x9F\x98\x80"};
    // The last sample lies outside the 16-bit range: two UTF-16 units, four UTF-8 bytes.
    const std::wstring wide[] = {L"", L"plain", L"caf\u00e9", L"\u4e00\u81f4", L"\U0001F600"};
    for (size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(wideFromUtf8(samples[i]), wide[i]) << i;
        EXPECT_EQ(utf8FromWide(wide[i]), samples[i]) << i;
    }
}

TEST(Text, CodePagesDecodeToUtf8) {
    // "no rules match" in Japanese as netsh writes it on a Japanese system
    // (code page 932), and a Western OEM character.
    EXPECT_EQ(utf8FromCodePage(932, "\x88\xea\x92\x76"), "\xE4\xB8\x80\xE8\x87\xB4");
    // The byte 0x82 is an accented e in code page 437 and two bytes in UTF-8.
    EXPECT_EQ(utf8FromCodePage(437, "\x82"), "\xC3\xA9");
    EXPECT_EQ(utf8FromCodePage(437, "ascii only"), "ascii only");
}

TEST(Text, SystemErrorTextsAreReadableUtf8) {
    std::string text = systemErrorText(ERROR_FILE_NOT_FOUND);
    // "error" and the number is the form for codes without a text, so this shows that a system
    // text was found.
    EXPECT_NE(text, "error 2");
    EXPECT_FALSE(text.empty());
    // System messages end in a line break, which must be cut off.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(wideFromUtf8(text).empty(), false);
    // A code the system has no text for.
    EXPECT_EQ(systemErrorText(0x2000ABCDUL), "error 536914893");
}

}  // namespace
}  // namespace lq::platform
#endif
