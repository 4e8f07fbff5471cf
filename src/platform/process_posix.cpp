/*
 * Starts child programs on POSIX systems, either waiting for their output or leaving them to run
 * alone. Both ways first resolve the name to a path, then build a null-terminated argument array
 * and call posix_spawn with the parent's environment. The waiting way reads a pipe to its end
 * before it reaps the child; the detached way leaves reaping to a thread of its own. The open-file
 * limit is raised separately.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/errno_text.h"
#include "platform/process.h"

extern char** environ;

namespace lq::platform {
namespace {

// The pointers refer into `program` and `args`, so both must outlive the returned array.
// posix_spawn finds the end of the arguments by the closing null.
std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// posix_spawnp searches PATH; an empty PATH entry would mean the current
// folder, which we refuse by requiring a name without a slash to be found in
// a PATH entry that is absolute.
std::string findOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string p(path);
    size_t start = 0;
    // The `<=` lets the entry after a last colon be seen too. With "/usr/bin:/bin" (13 characters)
    // start goes 0, 9, 14 and the loop ends.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string full = dir + "/" + program;
            if (::access(full.c_str(), X_OK) == 0) return full;
        }
        start = end + 1;
    }
    return {};
}

class PosixRunner : public ProcessRunner {
public:
    Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
        std::string full = findOnPath(program);
        if (full.empty())
            return Result<ProcessOutput>::failure("exec: \"" + program + "\": executable file not found in $PATH");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Result<ProcessOutput>::failure(errnoText(errno));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Output and errors share one pipe, so they arrive mixed in the order written. The copies
        // made by dup2 survive exec, while the pipe's own descriptors close there through
        // O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        auto argv = argvFor(full, args);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, full.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // posix_spawn returns its error number instead of setting errno, so the message is made
        // from rc.
        if (rc != 0) {
            ::close(fds[0]);
            return Result<ProcessOutput>::failure("fork/exec " + full + ": " + errnoText(rc));
        }
        ProcessOutput out;
        char buf[4096];
        // Reading comes before waitpid: a child that fills the pipe would block and never exit.
        // The end is seen only when every write end is closed, the parent's included.
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                out.output.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Follows the shell's convention for a child ended by a signal: signal 9 gives 128 + 9 =
        // 137.
        if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
        else out.exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return Result<ProcessOutput>::success(out);
    }
};

}  // namespace

ProcessRunner& systemProcessRunner() {
    static PosixRunner runner;
    return runner;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::string full = findOnPath(program);
    if (full.empty()) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the child from the parent's terminal, so a Ctrl+C there does
    // not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    auto argv = argvFor(full, args);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, full.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Reap the child whenever it ends, so it never lingers as a zombie.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void raiseOpenFileLimit() {
    rlimit lim{};
    // A process may raise its soft limit up to the hard one without privileges; when they are
    // equal there is nothing to do.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);  // kept as it was when refused
}

}  // namespace lq::platform
#endif
