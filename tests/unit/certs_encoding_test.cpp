// The certificate encodings on their own: calendar years, PEM blocks and the
// PKCS #1 key reader.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>

#include "certs/authority.h"

namespace {

using namespace lq;
using namespace lq::certs;

// Only the year moves; month, day and time of day stay. Where the target year has no February 29,
// the result rolls forward, not back: 2028-02-29 07:00 plus 1 year is 2029-03-01 07:00, plus 4
// years 2032-02-29 07:00.
TEST(AddCalendarYears, SameMonthAndDay) {
    using namespace std::chrono;
    auto at = [](year_month_day d, int h) { return TimePoint(sys_days(d)) + hours(h); };
    struct Case {
        TimePoint from;
        int years;
        TimePoint want;
    } cases[] = {
        {at(2026y / December / 15, 13), 5, at(2031y / December / 15, 13)},
        {at(2028y / February / 29, 7), 1, at(2029y / March / 1, 7)},
        {at(2028y / February / 29, 7), 4, at(2032y / February / 29, 7)},
        {at(2027y / February / 28, 23), 1, at(2028y / February / 28, 23)},
        {at(2027y / December / 31, 0), 5, at(2032y / December / 31, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(addCalendarYears(c.from, c.years), c.want);
}

// The first block wins, and header lines before a blank line are skipped. A label that differs
// between BEGIN and END, a foreign character, or padding that is misplaced or absent fails the
// call.
TEST(PemFirstBlock, TypeAndTrailingTextIgnored) {
    // No byte is zero, so the literal is kept whole. Its base64 is MAMCAQc=, which the
    // hand-written cases below use or damage.
    const std::string der = "\x30\x03\x02\x01\x07";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {pemEncode("CERTIFICATE", der), true},
        {pemEncode("ANYTHING", der) + pemEncode("CERTIFICATE", "other"), true},
        {"leading words\n" + pemEncode("X", der) + "trailing words", true},
        {"-----BEGIN X-----\r\nMAMCAQc=\r\n-----END X-----\r\n", true},
        {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nMAMCAQc=\n-----END X-----\n", true},
        {"no block here", false},
        {"-----BEGIN X-----\nMAMCAQc=\n-----END Y-----\n", false},
        {"-----BEGIN X-----\nMAMC*AQc=\n-----END X-----\n", false},
        {"-----BEGIN X-----\nMAMCAQ=c\n-----END X-----\n", false},
        {"-----BEGIN X-----\nMAMCAQc\n-----END X-----\n", false},
    };
    for (const auto& c : cases) {
        auto got = pemFirstBlock(c.text);
        EXPECT_EQ(got.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got.value, der) << c.text;
        }
    }
}

TEST(ParseRSAPrivateKey, RefusesOtherEncodingsAndTrailingBytes) {
    auto key = generateRSAKey();
    ASSERT_TRUE(key.ok());
    auto pkcs1 = encodeRSAPrivateKey(key.value.get());
    ASSERT_TRUE(pkcs1.ok());
    EXPECT_TRUE(parseRSAPrivateKey(pkcs1.value).ok());
    // The input must be exactly one complete key: an extra byte at the end is refused, and so is a
    // key cut off after 100 bytes.
    EXPECT_FALSE(parseRSAPrivateKey(pkcs1.value + "x").ok());
    EXPECT_FALSE(parseRSAPrivateKey(pkcs1.value.substr(0, 100)).ok());

    // Given a null pointer, i2d allocates the buffer and stores it in raw; the bytes are copied
    // into a string before OPENSSL_free releases it.
    unsigned char* raw = nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.value.get());
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &raw);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_GT(n, 0);
    std::string pkcs8(reinterpret_cast<char*>(raw), static_cast<std::size_t>(n));
    OPENSSL_free(raw);
    EXPECT_FALSE(parseRSAPrivateKey(pkcs8).ok());
}

}  // namespace
