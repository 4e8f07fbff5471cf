#pragma once
#include <filesystem>

namespace lq::platform {

// The system's temporary folder.
std::filesystem::path tempFolder();

// The folder that holds the program's data: "Lanternquill" inside LOCALAPPDATA
// when it is set. Elsewhere than Windows, XDG_DATA_HOME, then ~/.local/share,
// come before the temporary folder, which is wiped at reboot (that would
// replace the certificate authority the phone trusts).
std::filesystem::path dataFolder();

}  // namespace lq::platform
