#pragma once
// Windows details of the process runner, exposed for tests.
#ifdef _WIN32
#include <string>

#include "base/error.h"

namespace lq::platform {

// The full path of `program` ("netsh", "powershell.exe") in the first
// absolute folder of PATH that holds it; ".exe" is added when the name has no
// extension. The program's own folder and the current folder are not
// searched, unlike CreateProcess's own search, so a planted copy there never
// runs. Names with a folder part are refused.
Result<std::wstring> findProgramOnPath(const std::string& program);

}  // namespace lq::platform
#endif
