#pragma once
// A new, empty folder of the test's own under the system's temporary folder,
// removed with everything in it when the object goes (also when a failed
// ASSERT leaves the test early).
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lq::test {

class TempFolder {
public:
    // `prefix` names the folder after its test, for whoever finds one left
    // behind by a test that crashed.
    explicit TempFolder(const std::string& prefix = "lq-test-") {
        std::random_device rd;
        // create_directory says whether the folder is new: a name another
        // run holds is never shared.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::error_code ec;
            auto p = std::filesystem::temp_directory_path(ec) / (prefix + std::to_string(rd()) + std::to_string(rd()));
            if (!ec && std::filesystem::create_directory(p, ec)) path_ = p;
        }
        // Thrown, so that no test runs on an empty path (the test framework
        // reports the exception as the test's failure).
        if (path_.empty()) throw std::runtime_error("no new folder could be made under the temporary folder");
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
    // Removes everything inside, keeping the folder itself.
    void clear() const {
        for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(e.path());
    }

private:
    std::filesystem::path path_;
};

}  // namespace lq::test
