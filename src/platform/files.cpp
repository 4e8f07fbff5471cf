/*
 * Wraps the system's file calls so that callers see one behaviour on Windows and POSIX. The
 * unnamed namespace holds a matching set of small functions per platform that leave their error in
 * errno or, for Windows reads, in GetLastError; the code above them turns that into a Status at
 * once, before another call can overwrite it. Writer and ReadOnlyFile each own one descriptor,
 * with -1 meaning closed. writeFile, replaceFile and removeFile are the building blocks of
 * replaceStaged, which writes the whole set to staged names before it touches a real one.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>

#include "platform/text_win.h"
#else
#include <unistd.h>
#endif

namespace lq::files {
namespace fs = std::filesystem;
namespace {

std::atomic<StepHook> stepHook{nullptr};

// The hook is loaded once into a local, so a change from another thread cannot turn it null
// between the test and the call.
void step(std::string_view name, const fs::path& file) {
    if (StepHook hook = stepHook.load()) hook(name, file);
}

// errno values go into the generic category, which lets callers compare the code with std::errc
// values.
Status failed(Step s, const fs::path& p, int err) {
    return Status{s, p, std::error_code(err, std::generic_category())};
}

// ---- the system calls that differ ----

struct FileInfo {
    bool regular = false;
    bool folder = false;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified{};
};

#ifdef _WIN32
int openForWriting(const fs::path& p, unsigned) {
    // Without _O_BINARY the C runtime would write each "\n" as "\r\n". _O_NOINHERIT keeps child
    // processes from holding the file open.
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
// Others may still rename or remove a file while it is read (the cache
// replaces its files while a download of the old one goes on), as on POSIX.
int openForReading(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // ReadOnlyFile::open reads errno after a failure, and CreateFileW does not set it, so the
        // Win32 error is mapped here by hand.
        errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND     ? ENOENT
                : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? EACCES
                                                                           : EIO;
        return -1;
    }
    // On success the descriptor owns the handle and closing it closes both; on failure the handle
    // is still ours and has to be closed here.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}
long long writeSome(int fd, const char* data, std::size_t n) {
    // _write takes an unsigned count and returns an int, so one call is capped at 1 GiB; the loop
    // in Writer::write sends the rest.
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
// Reports success so that Writer::open carries on with an exact mode, which has no counterpart
// here.
int setMode(int, unsigned) { return 0; }
int flushToDisk(int fd) { return ::_commit(fd); }
int closeFd(int fd) { return ::_close(fd); }
int makeFolder(const fs::path& p, unsigned) { return ::_wmkdir(p.c_str()); }
bool describe(int fd, FileInfo& info) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return false;
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.folder = (st.st_mode & _S_IFMT) == _S_IFDIR;
    info.size = st.st_size;
    info.modified = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(st.st_mtime));
    return true;
}
// The file's handle reads at the offset given with it, not at the shared
// position of the descriptor.
bool readSomeAt(int fd, std::int64_t offset, char* buf, std::size_t n, std::size_t& got) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    OVERLAPPED at{};
    // The 64-bit offset is split into two halves: 4294967301 (2^32 + 5) gives Offset 5 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD done = 0;
    if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &done, &at)) {
        // With an offset given, a read at or past the end fails with this error. It counts as
        // success, and `got` keeps the 0 that readAt put there.
        if (::GetLastError() == ERROR_HANDLE_EOF) return true;
        return false;
    }
    got = done;
    return true;
}
Status readFailure(const fs::path& p) {
    return Status{Step::Read, p, std::error_code(static_cast<int>(::GetLastError()), std::system_category())};
}
#else
int openForWriting(const fs::path& p, unsigned mode) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}
// O_NONBLOCK lets the open of a pipe without a writer return at once, and O_NOCTTY keeps a
// terminal from becoming the controlling one. Both matter because the file's kind is checked only
// after the open.
int openForReading(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }
long long writeSome(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
// fchmod ignores the umask. A file already there with 0644 and opened with exactly(0600) still has
// 0644 after open() and gets 0600 here.
int setMode(int fd, unsigned mode) { return ::fchmod(fd, mode); }
int flushToDisk(int fd) { return ::fsync(fd); }
int closeFd(int fd) { return ::close(fd); }
int makeFolder(const fs::path& p, unsigned mode) { return ::mkdir(p.c_str(), mode); }
bool describe(int fd, FileInfo& info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    info.regular = S_ISREG(st.st_mode);
    info.folder = S_ISDIR(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return true;
}
bool readSomeAt(int fd, std::int64_t offset, char* buf, std::size_t n, std::size_t& got) {
    for (;;) {
        // pread leaves the descriptor's own position alone, so reads of several ranges at once do
        // not disturb each other.
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        got = static_cast<std::size_t>(r);
        return true;
    }
}
Status readFailure(const fs::path& p) { return failed(Step::Read, p, errno); }
#endif

}  // namespace

std::string pathText(const fs::path& p) {
    // In C++20 u8string() yields char8_t text, which does not convert to std::string, hence the
    // copy unit by unit.
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

const char* stepVerb(Step step) {
    switch (step) {
        case Step::MakeFolder: return "mkdir";
        case Step::Read: return "read";
        case Step::Open: return "open";
        case Step::SetMode: return "chmod";
        case Step::Write: return "write";
        case Step::Flush: return "sync";
        case Step::Close: return "close";
        case Step::Rename: return "rename";
        case Step::Remove: return "remove";
    }
    return "write";
}

std::string Status::reason() const {
#ifdef _WIN32
    // Win32 codes get the system's own text, in the language of the system.
    if (code.category() == std::system_category())
        return platform::systemErrorText(static_cast<unsigned long>(code.value()));
#endif
    return code.message();
}

void setStepHookForTesting(StepHook hook) { stepHook.store(hook); }

fs::path stagedPath(const fs::path& file) {
    fs::path p = file;
    // += extends the file name and adds no separator: "a.pem" becomes "a.pem.tmp". The staged file
    // thus sits in the same folder, and the rename need not cross file systems.
    p += ".tmp";
    return p;
}

Status makeFolders(const fs::path& folder, unsigned mode) {
    // Up to the nearest folder that exists, then down again making each
    // missing one: create_directories would give them 0777 less the umask.
    std::vector<fs::path> missing;
    // For /a/b/c where only /a exists, this collects /a/b/c and /a/b and stops at /a; reversed,
    // /a/b is made before /a/b/c. A relative path ends the loop when its parent becomes empty.
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        auto st = fs::status(p, ec);
        if (fs::exists(st)) {
            if (!fs::is_directory(st)) return failed(Step::MakeFolder, p, ENOTDIR);
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so without this the loop would never end on a root that is
        // not found.
        if (p == p.parent_path()) break;
    }
    std::reverse(missing.begin(), missing.end());  // outermost first
    for (const fs::path& p : missing) {
        // EEXIST is accepted because another process may have made the folder since the look
        // above.
        if (makeFolder(p, mode) != 0 && errno != EEXIST) return failed(Step::MakeFolder, p, errno);
    }
    return {};
}

Status readFile(const fs::path& file, std::string& out) {
    ReadOnlyFile in;
    if (Status st = in.open(file); !st.ok()) {
        // open() names its failures Step::Open; callers of readFile see one step, Read, whichever
        // part failed.
        st.step = Step::Read;
        return st;
    }
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        std::size_t n = 0;
        // The bytes gathered so far are the next offset. Reading goes on until a read gives 0 and
        // not up to size(), so a file that grows or shrinks meanwhile is still read to its end.
        if (Status st = in.readAt(static_cast<std::int64_t>(data.size()), buf, sizeof buf, n); !st.ok()) return st;
        if (n == 0) break;
        data.append(buf, n);
    }
    // `out` is assigned only here, so after a failure it still holds what the caller had in it.
    out = std::move(data);
    return {};
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      modified_(other.modified_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        modified_ = other.modified_;
    }
    return *this;
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = -1;
}

Status ReadOnlyFile::open(const fs::path& file) {
    // An object can be opened again: the earlier file is let go first, so after a failed open it
    // is closed, whatever it held before.
    close();
    path_ = file;
#ifdef _WIN32
    // A folder opens only with special flags there: it is told apart first.
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec) return Status{Step::Open, file, ec};
    if (!fs::is_regular_file(st)) return failed(Step::Open, file, fs::is_directory(st) ? EISDIR : EINVAL);
#endif
    // A pipe does not block the open (it opens without waiting), and what is
    // no regular file is refused by what the open descriptor says: no look
    // at the path first, which a file served many times a second would pay.
    int fd = openForReading(file);
    if (fd < 0) return failed(Step::Open, file, errno);
    FileInfo info;
    if (!describe(fd, info)) {
        // Saved first, since closing the descriptor may change errno.
        int e = errno;
        closeFd(fd);
        return failed(Step::Open, file, e);
    }
    if (!info.regular) {
        closeFd(fd);
        return failed(Step::Open, file, info.folder ? EISDIR : EINVAL);
    }
    fd_ = fd;
    size_ = info.size;
    modified_ = info.modified;
    return {};
}

Status ReadOnlyFile::readAt(std::int64_t offset, char* buf, std::size_t n, std::size_t& got) const {
    // Must come before the read: at the end of the file the Windows readSomeAt returns without
    // setting `got`.
    got = 0;
    if (fd_ < 0) return failed(Step::Read, path_, EBADF);
    return readSomeAt(fd_, offset, buf, n, got) ? Status{} : readFailure(path_);
}

Writer::~Writer() {
    if (fd_ >= 0) closeFd(fd_);
}

Status Writer::open(const fs::path& file, Mode mode) {
    // Opening again drops the earlier file without a flush, as the destructor does.
    if (fd_ >= 0) closeFd(fd_);
    path_ = file;
    fd_ = openForWriting(file, mode.bits);
    if (fd_ < 0) return failed(Step::Open, file, errno);
    // open() keeps the mode of a file that existed.
    if (mode.exact && setMode(fd_, mode.bits) != 0) {
        int e = errno;
        closeFd(fd_);
        fd_ = -1;
        return failed(Step::SetMode, file, e);
    }
    // Runs once the file has been created or truncated but is still empty, so a test that stops
    // here leaves an empty file behind.
    step("write", file);
    return {};
}

Status Writer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // The system may take fewer bytes than offered: if 4 of 10 are written, the view moves on
        // by 4 and the next turn offers 6. An interrupted call is repeated as it was.
        long long n = writeSome(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A count of 0 sets no errno and would make the loop spin, so it is reported as EIO.
        if (n <= 0) return failed(Step::Write, path_, n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status Writer::close(Sync sync) {
    Status st;
    if (fd_ < 0) return st;
    // A failed flush does not return early, as the descriptor still has to be closed. The flush
    // error is the one reported, even if closing fails too.
    if (sync == Sync::ToDisk && flushToDisk(fd_) != 0) st = failed(Step::Flush, path_, errno);
    int rc = closeFd(fd_);
    int e = errno;
    // Cleared even when closing failed: the number may already belong to another file, which a
    // second close from the destructor would hit.
    fd_ = -1;
    if (rc != 0 && st.ok()) st = failed(Step::Close, path_, e);
    return st;
}

Status writeFile(const fs::path& file, std::string_view bytes, Mode mode, Sync sync) {
    Writer w;
    // On an early return the Writer's destructor closes the file, and what was written so far
    // stays on disk.
    if (Status st = w.open(file, mode); !st.ok()) return st;
    if (Status st = w.write(bytes); !st.ok()) return st;
    return w.close(sync);
}

Status replaceFile(const fs::path& from, const fs::path& to) {
    step("rename", to);
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Status{Step::Rename, to, std::error_code(static_cast<int>(GetLastError()), std::system_category())};
#else
    if (::rename(from.c_str(), to.c_str()) != 0) return failed(Step::Rename, to, errno);
#endif
    return {};
}

Status removeFile(const fs::path& file) {
    step("remove", file);
    std::error_code ec;
    // A missing file leaves `ec` clear, which discard() in replaceStaged relies on for staged
    // names that were never written or are already renamed.
    fs::remove(file, ec);
    if (ec) return Status{Step::Remove, file, ec};
    return {};
}

void syncFolder([[maybe_unused]] const fs::path& folder) {
#ifndef _WIN32
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

Status replaceStaged(std::span<const Staged> set) {
    auto discard = [&] {
        for (const auto& s : set)
            if (s.bytes) removeFile(stagedPath(s.file));
    };
    // Nothing under a real name changes in this loop, so a full disk or a failed flush costs only
    // the staged files.
    for (const auto& s : set) {
        if (!s.bytes) continue;
        if (Status st = writeFile(stagedPath(s.file), *s.bytes, s.mode, Sync::ToDisk); !st.ok()) {
            discard();
            return st;
        }
    }
    Status result;
    // The loop stops at the first failure. With three files, a failure at the second (i + 1 = 2 <
    // 3) discards the staged files that remain; at the third (3 < 3 is false) its staged file is
    // kept.
    for (std::size_t i = 0; i < set.size() && result.ok(); ++i) {
        const Staged& s = set[i];
        result = s.bytes ? replaceFile(stagedPath(s.file), s.file) : removeFile(s.file);
        // Up to the last step, what is in place still pairs with what was
        // there before; from the last one on, only with the new set.
        if (!result.ok() && i + 1 < set.size()) discard();
    }
    // Only the first entry's folder is flushed, so the whole set has to share one folder. It runs
    // after a failure too, since earlier renames may have taken place.
    if (!set.empty()) syncFolder(set.front().file.parent_path());
    return result;
}

Status makeOwnerOnly([[maybe_unused]] const fs::path& file, bool& narrowed) {
    narrowed = false;
#ifndef _WIN32
    struct stat st {};
    // 0644 & 077 is 044, so the file is narrowed; 0600 and 0400 give 0 and are left as they are.
    // The mode is set to 0600 outright, so 0755 also loses the owner's execute bit.
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
    if (::chmod(file.c_str(), 0600) != 0) return failed(Step::SetMode, file, errno);
    narrowed = true;
#endif
    return {};
}

}  // namespace lq::files
