#pragma once
// File operations of the marker store: an owner-only folder, whole-file
// reads, and files replaced atomically (a flushed temporary file in the same
// folder, renamed over the old one), so a reader never sees half a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lq::marker::files {

// Creates `folder` and its missing parents with mode 0700.
Error ensureFolder(const std::filesystem::path& folder);

// Reads a whole regular file; false when it is missing or unreadable.
bool readFile(const std::filesystem::path& file, std::string& out);

// Writes `bytes` to `file` (created or truncated, mode 0600) and flushes it to
// the disk before returning.
Error writeFlushed(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` over `to` in one step, replacing `to` when it exists.
Error replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a file that is not there is no error.
Error removeFile(const std::filesystem::path& file);

// Tests stop a process at a chosen step of a save or load: when set, the hook
// runs just before each file is written (after it was created or
// truncated), renamed or removed, with the step ("write", "rename",
// "remove") and the file. Null (the default) runs nothing.
using StepHook = void (*)(std::string_view step, const std::filesystem::path& file);
void setStepHookForTesting(StepHook hook);

// Flushes the folder's entries (the renames) to the disk where the system
// allows it; a failure here is not reported.
void syncFolder(const std::filesystem::path& folder);

}  // namespace lq::marker::files
