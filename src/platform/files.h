#pragma once
// The program's one file layer: folders made with chosen permissions, whole
// files read, files read in pieces at any position, files written and flushed, staged files renamed into place, and
// paths as UTF-8 text. A failure comes back as a Status naming the step, the
// path and the system's reason, so that each caller keeps its own wording.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace lq::files {

// A path as UTF-8 text: for messages, and for OpenSSL and libcurl, which take
// UTF-8 file names on Windows.
std::string pathText(const std::filesystem::path& p);

// The steps a failure can name.
enum class Step { MakeFolder, Read, Open, SetMode, Write, Flush, Close, Rename, Remove };

// The short word for a step in messages: "mkdir", "read", "open", "chmod",
// "write", "sync", "close", "rename", "remove".
const char* stepVerb(Step step);

// What a file operation came to: ok(), or the step that failed, the path it
// failed on and the system's error code.
struct Status {
    Step step = Step::Open;
    std::filesystem::path path;
    std::error_code code;

    bool ok() const { return !code; }
    // The system's text for the code ("No such file or directory").
    std::string reason() const;
};

// Permission bits of a file that is written (POSIX; on Windows a file takes
// the access list of its folder). `exact` bits are set whatever the umask and
// also on a file that existed before (a key file stays private even where an
// older copy was not); otherwise they are the creation mode, less the umask.
struct Mode {
    unsigned bits;
    bool exact;
};
constexpr Mode exactly(unsigned bits) { return Mode{bits, true}; }
constexpr Mode lessUmask(unsigned bits) { return Mode{bits, false}; }

// Whether a written file is flushed to the disk before it is closed.
enum class Sync { No, ToDisk };

// Creates `folder` and its missing parents with `mode` (less the umask);
// folders that exist keep theirs. Something in the way that is not a folder
// fails as MakeFolder with std::errc::not_a_directory on that path.
Status makeFolders(const std::filesystem::path& folder, unsigned mode);

// The whole of a regular file; anything else fails.
Status readFile(const std::filesystem::path& file, std::string& out);

// A regular file open for reading at any position, with the size and
// modification time it had when it was opened. Reads take their position
// with them, so one open file serves any number of ranges, even at once.
// Closed when it goes.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens a regular file; a folder fails with EISDIR, any other kind of
    // file (a pipe could block) with EINVAL, all as Step::Open.
    Status open(const std::filesystem::path& file);
    bool isOpen() const { return fd_ >= 0; }

    std::int64_t size() const { return size_; }
    std::chrono::system_clock::time_point modified() const { return modified_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to n bytes at `offset` into buf; `got` is the count, 0 at the
    // end of the file. A failure is Step::Read.
    Status readAt(std::int64_t offset, char* buf, std::size_t n, std::size_t& got) const;

    // The system's descriptor, for a socket layer that copies file bytes in
    // the kernel. Stays owned by this file.
    int descriptor() const { return fd_; }

private:
    void close();

    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::chrono::system_clock::time_point modified_{};
};

// A file being written: open() creates or truncates it, close() ends it.
// Dropped while open, it is closed without a flush and stays on disk.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Status open(const std::filesystem::path& file, Mode mode);
    Status write(std::string_view bytes);
    Status close(Sync sync);
    bool isOpen() const { return fd_ >= 0; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Writes `bytes` to `file` in place (created or truncated).
Status writeFile(const std::filesystem::path& file, std::string_view bytes, Mode mode, Sync sync);

// Renames `from` over `to` in one step; a failure names `to`.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is not there is no error.
Status removeFile(const std::filesystem::path& file);

// Flushes a folder's entries (renames, removals) to the disk where the
// system allows it; a failure here is not reported.
void syncFolder(const std::filesystem::path& folder);

// The name a file is staged under before it is renamed into place.
std::filesystem::path stagedPath(const std::filesystem::path& file);

// One file of a staged replacement: its new bytes, or none to remove it.
struct Staged {
    std::filesystem::path file;
    std::optional<std::string_view> bytes;
    Mode mode = exactly(0600);
};

// Replaces several files of one folder so that a kill at any point leaves
// each of them old or new, never in part: every file with bytes is first
// written whole to its staged name and flushed, in the order given; then,
// in the same order, each is renamed into place (or removed), and the
// folder's entries are flushed. A failure before the last of those steps
// removes the staged files that are left and leaves the rest as it was; when
// the last rename fails, its staged file stays for a later run to complete.
Status replaceStaged(std::span<const Staged> set);

// Takes group and other access off an existing file (POSIX); `narrowed` says
// whether it had any. A file that cannot be looked at is left alone. Windows
// files are private by the access list of their folder: nothing is done.
Status makeOwnerOnly(const std::filesystem::path& file, bool& narrowed);

// Tests stop a process at a chosen step: when set, the hook runs just before
// each file is written (after it was created or truncated), renamed or
// removed, with the step ("write", "rename", "remove") and the file. Null
// (the default) runs nothing.
using StepHook = void (*)(std::string_view step, const std::filesystem::path& file);
void setStepHookForTesting(StepHook hook);

}  // namespace lq::files
