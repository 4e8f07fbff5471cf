// The C library's errno texts, copied out for the caller. GNU strerror_r
// returns its text (mostly not in the buffer given), the POSIX one fills the
// buffer: reading the wrong one gives an empty text.
#include "platform/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lq::platform {
namespace {

TEST(ErrnoText, CodesReadAsTheLibraryWritesThem) {
    EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(errnoText(EACCES), "Permission denied");
#ifdef __GLIBC__
    // An unknown code's text is the one glibc writes into the buffer.
    EXPECT_EQ(errnoText(99999), "Unknown error 99999");
#else
    EXPECT_FALSE(errnoText(99999).empty());
#endif
}

}  // namespace
}  // namespace lq::platform
