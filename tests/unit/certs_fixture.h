#pragma once
// What both certificate test files share: a data folder of the test's own
// (CertsTest) and the small file helpers the tests read and write it with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "certs/authority.h"
#include "temp_folder.h"

namespace lq::test {

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Whole seconds, as certificates keep their times.
inline certs::TimePoint now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

#ifndef _WIN32
inline unsigned mode(const std::filesystem::path& p) {
    std::error_code ec;
    auto perms = std::filesystem::status(p, ec).permissions();
    EXPECT_FALSE(ec) << p << ": " << ec.message();
    return static_cast<unsigned>(perms & std::filesystem::perms::all);
}
#endif

// The data folder ensureCertificates is given (data_) and the certificate
// folder it keeps inside (dir_), both gone with the test.
class CertsTest : public ::testing::Test {
public:
    TempFolder root_{"lq-certs-"};
    std::filesystem::path data_ = root_ / "data" / "Lanternquill";
    std::filesystem::path dir_ = data_ / "lan-cert";
};

}  // namespace lq::test
