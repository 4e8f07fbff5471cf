/*
 * File operations for replacing a file's content durably, with error texts that name the step and
 * the path. writeFlushed puts the bytes on disk in one file, replaceFile moves that file over
 * another, and syncFolder flushes the folder that holds the new name; the caller has to run them
 * in that order. The write, rename and remove steps first call an optional process-wide hook,
 * which lets a test act at that exact point. Failures come back as an Error, except that readFile
 * answers with a bool and syncFolder reports nothing.
 */
#include "marker/marker_files.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "platform/text_win.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lq::marker::files {
namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// The path as UTF-8 text for messages.
std::string display(const std::filesystem::path& p) {
#ifdef _WIN32
    return platform::utf8FromWide(p.native());
#else
    return p.string();
#endif
}

#ifdef _WIN32
Error lastError(const std::string& what, const std::filesystem::path& p) {
    return Error(what + " " + display(p) + ": " + lowerFirst(platform::systemErrorText(GetLastError())));
}
#else
Error errnoError(const std::string& what, const std::filesystem::path& p, int err) {
    return Error(what + " " + display(p) + ": " + lowerFirst(std::generic_category().message(err)));
}
#endif

std::atomic<StepHook> stepHook{nullptr};

void step(std::string_view name, const std::filesystem::path& file) {
    // One load serves both the null test and the call, so a hook cleared by another thread in
    // between cannot lead to a null call.
    if (StepHook hook = stepHook.load()) hook(name, file);
}

}  // namespace

void setStepHookForTesting(StepHook hook) { stepHook.store(hook); }

Error ensureFolder(const std::filesystem::path& folder) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error("mkdir " + display(folder) + ": " + lowerFirst(ec.message()));
    return Error();
#else
    // Each missing component is made here, not by create_directories, so that
    // the new folders get 0700 rather than 0777 less the umask.
    std::filesystem::path current;
    // For /a/b the parts are "/", "a" and "b", and `current` grows to /a and then /a/b. The root
    // is skipped, as is the empty part left by a trailing slash.
    for (const auto& part : folder) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        struct stat st;
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", folder, ENOTDIR);
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call. Other stat failures, such as a denied parent, also end up here and are
        // reported by mkdir.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", folder, errno);
    }
    return Error();
#endif
}

bool readFile(const std::filesystem::path& file, std::string& out) {
    std::error_code ec;
    // A folder, a device or a missing file gives false, and the error_code overload keeps a failed
    // lookup from throwing.
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    // `out` is assigned only after the whole read succeeded, so on false the caller's string is
    // unchanged.
    out = std::move(data);
    return true;
}

Error writeFlushed(const std::filesystem::path& file, std::string_view bytes) {
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open", file);
    // At this point the file exists and is already empty, but no byte has been written.
    step("write", file);
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB; 2.5
        // GiB takes at least three calls.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            // The error is built before CloseHandle, which may overwrite the value GetLastError
            // returns.
            Error err = lastError("write", file);
            CloseHandle(h);
            return err;
        }
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(h)) {
        Error err = lastError("flush", file);
        CloseHandle(h);
        return err;
    }
    if (!CloseHandle(h)) return lastError("close", file);
    return Error();
#else
    // Old content is gone as soon as this succeeds, so a later failure leaves an empty or partial
    // file behind. The mode given here applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("open", file, errno);
    // A leftover file from an interrupted run may carry other permissions.
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return errnoError("chmod", file, e);
    }
    step("write", file);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return errnoError("write", file, e);
        }
        // write may take fewer bytes than asked; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        // errno is saved first because close may change it.
        int e = errno;
        ::close(fd);
        return errnoError("sync", file, e);
    }
    if (::close(fd) != 0) return errnoError("close", file, errno);
    return Error();
#endif
}

Error replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    step("rename", to);
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError("rename", to);
    return Error();
#else
    // On POSIX systems the rename swaps the name atomically, so a reader sees either the old file
    // or the new one. Both paths must be on the same filesystem, otherwise it fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", to, errno);
    return Error();
#endif
}

Error removeFile(const std::filesystem::path& file) {
    step("remove", file);
    std::error_code ec;
    // A file that is already missing is no error: remove then returns false and leaves `ec` clear.
    std::filesystem::remove(file, ec);
    if (ec) return Error("remove " + display(file) + ": " + lowerFirst(ec.message()));
    return Error();
}

void syncFolder(const std::filesystem::path& folder) {
#ifndef _WIN32
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The flush is best effort: a folder that cannot be opened is skipped silently, and on Windows
    // nothing is done.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

}  // namespace lq::marker::files
