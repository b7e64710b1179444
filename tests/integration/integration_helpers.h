// Helpers of the integration tests: the tools as child processes, test code
// in a forked child, scratch directories. Every wait is bounded.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

inline uint64_t TestNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

inline std::string ToolPath(const char* name) { return std::string(VESTREL_TOOLS_DIR) + "/" + name; }

// A fresh directory under $TMPDIR (or /tmp), removed with its files.
struct ScratchDirectory {
    std::string path;
};

inline ScratchDirectory MakeScratch() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/vestrel-it-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ScratchDirectory scratch;
    if (mkdtemp(name.data()) != nullptr) scratch.path = name.data();
    return scratch;
}

inline void RemoveScratch(const ScratchDirectory& scratch) {
    if (scratch.path.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", scratch.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

inline bool WriteFile(const std::string& path, const std::string& contents) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return fclose(file) == 0 && ok;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::string contents;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return contents;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, n);
    fclose(file);
    return contents;
}

// A tool running as a child, its stdout on a pipe.
struct Tool {
    pid_t pid = -1;
    int out = -1;
    std::string pending;  // read from `out`, not yet handed out as lines
};

inline Tool StartTool(const char* name, const std::vector<std::string>& arguments) {
    Tool tool;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return tool;
    std::string path = ToolPath(name);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid;
    int result = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (result != 0) {
        close(pipeFds[0]);
        return tool;
    }
    tool.pid = pid;
    tool.out = pipeFds[0];
    return tool;
}

// The next line of the tool's stdout without its LF; empty after the time-out
// or at the end of its output.
inline std::string ReadToolLine(Tool* tool, int timeoutMs) {
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        size_t lf = tool->pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = tool->pending.substr(0, lf);
            tool->pending.erase(0, lf + 1);
            return line;
        }
        uint64_t now = TestNowMs();
        if (tool->out < 0 || now >= deadline) return "";
        pollfd entry = {tool->out, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(deadline - now)) <= 0) continue;
        char chunk[1024];
        ssize_t n = read(tool->out, chunk, sizeof chunk);
        if (n <= 0) return "";
        tool->pending.append(chunk, static_cast<size_t>(n));
    }
}

// Waits for a child to end; its exit code, 128 + signal when a signal ended
// it, or -1 when it had not ended within the time-out (it is killed then).
inline int WaitChild(pid_t pid, int timeoutMs) {
    if (pid <= 0) return -1;
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0 && errno != EINTR) return -1;
        if (TestNowMs() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
}

inline int StopTool(Tool* tool, int timeoutMs = 5000) {
    int code = -1;
    if (tool->pid > 0) {
        kill(tool->pid, SIGTERM);
        code = WaitChild(tool->pid, timeoutMs);
        tool->pid = -1;
    }
    if (tool->out >= 0) close(tool->out);
    tool->out = -1;
    return code;
}

// Runs `body` in a forked child and gives its exit code (see WaitChild).
// The child leaves with _exit, so nothing of the test framework runs twice.
inline int RunInChild(const std::function<int()>& body, int timeoutMs = 20000) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return WaitChild(pid, timeoutMs);
}

// The count of this process's open descriptors.
inline int OpenDescriptorCount() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}
