// The fault matrix: what a hostile settings file, port name, receiver and
// report server do to the Linux build. One table of rows, each a test of its
// own (so ctest runs them side by side, each in its own network namespace),
// each bounded in time. The program's pieces run in a forked child that
// sees a scratch directory in place of the executable's directory (its own
// mount namespace), so settings.ini and relative port names are found there.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gps/gps_port.h"
#include "integration_helpers.h"
#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "report/report_cycle.h"
#include "report/report_server.h"
#include "report/upload.h"
#include "shell/settings.h"
#include "shell/status_log.h"

namespace {

// ---- Helpers ----------------------------------------------------------------

std::vector<std::string> SplitLog(const wchar_t* text) {
    std::vector<std::string> lines;
    std::string line;
    for (const wchar_t* p = text; *p != 0; ++p) {
        if (*p == L'\r') continue;
        if (*p == L'\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += *p < 0x80 ? static_cast<char>(*p) : '?';
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogLines() {
    wchar_t text[4096];
    PlatformReadLog(mainDialog.load(), text, 4096);
    return SplitLog(text);
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// In a child of the test: `directory` takes the place of the executable's
// directory, in a mount namespace of the child's own.
bool StandInForExecutableDirectory(const std::string& directory) {
    char exe[PATH_MAX];
    if (!PosixExecutableDirectoryUtf8(exe, sizeof exe)) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(directory.c_str(), exe, nullptr, MS_BIND, nullptr) == 0;
}

// Bytes this process has read so far (read calls of any kind).
long long BytesReadSoFar() {
    int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* rchar = strstr(text, "rchar:");
    return rchar != nullptr ? atoll(rchar + 6) : -1;
}

// Bytes that look like nothing in particular, the same on every run.
std::string Noise(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// "$" body "*hh" CR LF.
std::string Sentence(const std::string& body) {
    unsigned checksum = 0;
    for (unsigned char c : body) checksum ^= c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
    return "$" + body + tail;
}

// A pseudo-terminal in raw mode as a receiver's line; the test keeps both
// sides open, so the line never hangs up under the reader.
struct Line {
    int master = -1;
    int slave = -1;
    std::string slaveName;
};

bool OpenLine(Line* line) {
    line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0) return false;
    char name[128];
    if (ptsname_r(line->master, name, sizeof name) != 0) return false;
    line->slaveName = name;
    line->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->slave < 0) return false;
    termios raw;
    if (tcgetattr(line->slave, &raw) != 0) return false;
    cfmakeraw(&raw);
    if (tcsetattr(line->slave, TCSANOW, &raw) != 0) return false;
    winsize size = {24, 80, 0, 0};
    ioctl(line->slave, TIOCSWINSZ, &size);
    return fcntl(line->master, F_SETFL, fcntl(line->master, F_GETFL) | O_NONBLOCK) == 0;
}

void CloseLine(Line* line) {
    if (line->slave >= 0) close(line->slave);
    if (line->master >= 0) close(line->master);
    line->slave = line->master = -1;
}

// Writes all of `data` to the master side before the deadline.
bool WriteLine(Line* line, const std::string& data, uint64_t deadline) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(line->master, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        uint64_t now = TestNowMs();
        if (now >= deadline) return false;
        pollfd entry = {line->master, POLLOUT, 0};
        poll(&entry, 1, static_cast<int>(deadline - now < 100 ? deadline - now : 100));
    }
    return true;
}

bool SameLine(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b) && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool Exclusive(int fd) {
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Lines of `tool` until one holds `wanted` or the time is up; every line
// read is added to `seen`.
bool AwaitLine(Tool* tool, const std::string& wanted, int timeoutMs, std::vector<std::string>* seen) {
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        uint64_t now = TestNowMs();
        if (now >= deadline) return false;
        std::string line = ReadToolLine(tool, static_cast<int>(deadline - now));
        if (line.empty()) continue;
        seen->push_back(line);
        if (line.find(wanted) != std::string::npos) return true;
    }
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// The value after `name=` in a report server's line, or NAN.
double Field(const std::string& line, const char* name) {
    size_t at = line.find(std::string(" ") + name + "=");
    if (at == std::string::npos) return NAN;
    return strtod(line.c_str() + at + strlen(name) + 2, nullptr);
}

// Every process a row starts; what is still running when the row ends
// (a failed assertion returns early) is ended then.
std::vector<pid_t> rowChildren;

void EndRowChildren() {
    for (pid_t pid : rowChildren) {
        // Only a child not yet waited for: its pid cannot have been reused.
        if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    rowChildren.clear();
}

// A tool as StartTool starts it, but ended by the kernel when the test
// process goes, so a test killed at its time-out leaves nothing behind.
Tool StartRowTool(const char* name, const std::vector<std::string>& arguments) {
    Tool tool;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return tool;
    std::string path = ToolPath(name);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(fds[1], 1);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return tool;
    }
    rowChildren.push_back(pid);
    tool.pid = pid;
    tool.out = fds[0];
    return tool;
}

std::string Listen() { return "127.0.0.1:" + std::to_string(kReportPort); }

Tool StartServer(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--listen", Listen(), "--user", "tester:secret"});
    Tool server = StartRowTool("vestrel_test_server", arguments);
    if (server.pid > 0 && ReadToolLine(&server, 5000) != "vestrel_test_server: listening on " + Listen()) {
        StopTool(&server);
    }
    return server;
}

// The reporting cycle as the program runs it after Start, in a child that
// sees `directory` as the executable's directory; each line its status log
// gains comes out on the child's stdout pipe, and "--" when the log was
// cleared. The child ends when the test kills it, at the latest after
// `lifetimeMs`.
Tool StartReporter(const std::string& directory, const wchar_t* portName, int32_t baudRate, int lifetimeMs) {
    Tool reporter;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return reporter;
    pid_t parent = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        if (!StandInForExecutableDirectory(directory)) _exit(10);
        settings = Settings();
        wcsncpy(settings.portName, portName, kPortNameLimit);
        settings.baudRate = baudRate;
        strcpy(settings.login, "tester");
        strcpy(settings.password, "secret");
        ClearLog();
        // What Start does.
        ToggleStartCommand();
        if (!PlatformStartThread(ReportThread, nullptr, 0)) _exit(11);
        std::vector<std::string> shown;
        uint64_t end = TestNowMs() + static_cast<uint64_t>(lifetimeMs);
        while (TestNowMs() < end) {
            std::vector<std::string> now = LogLines();
            bool grown = now.size() >= shown.size();
            for (size_t i = 0; grown && i < shown.size(); ++i) grown = now[i] == shown[i];
            std::string out = grown ? "" : "--\n";
            for (size_t i = grown ? shown.size() : 0; i < now.size(); ++i) out += now[i] + "\n";
            if (!out.empty() && write(fds[1], out.data(), out.size()) < 0) _exit(0);
            shown = now;
            usleep(50000);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return reporter;
    }
    rowChildren.push_back(pid);
    reporter.pid = pid;
    reporter.out = fds[0];
    return reporter;
}

void StopReporter(Tool* reporter) {
    if (reporter->pid > 0) {
        kill(reporter->pid, SIGKILL);
        WaitChild(reporter->pid, 5000);
        reporter->pid = -1;
    }
    StopTool(reporter);
}

// ---- The rows -----------------------------------------------------------------

struct Row;
typedef void (*RowRun)(const Row&, const ScratchDirectory&);

struct Row {
    const char* name;
    RowRun run;
    int variant;                         // which case of its kind
    std::vector<std::string> arguments;  // server rows: the server's mode
    const char* message;                 // server rows: the upload's one message
    uint32_t atLeastMs;                  // server rows: the upload cannot end sooner
};

// settings.ini --------------------------------------------------------------------

enum SettingsCase { kSettingsFifo, kSettingsDevZero, kSettingsDirectory, kSettingsBinary, kSettingsUnreadable,
                    kSettingsTenMegabytes };

const char kTenMegabyteHead[] = "COM7:\n9600\ntester\nsecret\n45\n";

// Takes every permission check of the file system seriously again, as a
// user without privileges would meet it.
bool DropCapabilities() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// The program's first screen on a terminal of its own, then Exit: the
// copy of the binary beside `directory`'s settings.ini starts at once
// and ends with 0.
void ExpectProgramStartsAndExits(const ScratchDirectory& scratch) {
    const std::string binary = scratch.path + "/vestrel";
    ASSERT_EQ(system(("cp '" VESTREL_BIN "' '" + binary + "'").c_str()), 0);
    Line terminal;
    ASSERT_TRUE(OpenLine(&terminal));
    // The dialog sets its own modes; a terminal starts cooked.
    termios cooked;
    ASSERT_EQ(tcgetattr(terminal.slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_oflag |= OPOST;
    cooked.c_iflag |= ICRNL;
    tcsetattr(terminal.slave, TCSANOW, &cooked);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        int tty = open(terminal.slaveName.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(120);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        setenv("TERM", "xterm-256color", 1);
        // Whatever the single-instance check keeps there is this row's own.
        setenv("XDG_RUNTIME_DIR", scratch.path.c_str(), 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string screen;
    uint64_t deadline = TestNowMs() + 15000;
    // The soft-key bar, its last label drawn.
    while (screen.find("Start") == std::string::npos && TestNowMs() < deadline) {
        pollfd entry = {terminal.master, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(terminal.master, chunk, sizeof chunk);
        if (n > 0) screen.append(chunk, static_cast<size_t>(n));
    }
    std::string shown;
    for (char c : screen) shown += c >= 0x20 && c < 0x7F ? c : '.';
    EXPECT_NE(screen.find("Start"), std::string::npos) << "the dialog did not come up within 15 s: " << shown;
    // F1 as an xterm sends it; until the dialog is past its start it is not read.
    ASSERT_TRUE(WriteLine(&terminal, "\033OP", TestNowMs() + 5000));
    int code = -1;
    for (uint64_t end = TestNowMs() + 10000; TestNowMs() < end;) {
        char chunk[4096];
        while (read(terminal.master, chunk, sizeof chunk) > 0) {
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            break;
        }
        usleep(20000);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, 0) << "the program did not end with 0 on Exit within 10 s (-1: still running)";
    CloseLine(&terminal);
}

void SettingsRow(const Row& row, const ScratchDirectory& scratch) {
    const std::string path = scratch.path + "/settings.ini";
    switch (row.variant) {
        case kSettingsFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case kSettingsDevZero:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case kSettingsDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            ASSERT_TRUE(WriteFile(path + "/COM7:", "COM7:\n"));
            break;
        case kSettingsBinary:
            // All 256 byte values, NULs and line ends among them.
            ASSERT_TRUE(WriteFile(path, std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(9, '\0') +
                                            Noise(64 * 1024, 9)));
            break;
        case kSettingsUnreadable:
            ASSERT_TRUE(WriteFile(path, "COM7:\n9600\ntester\nsecret\n45\n"));
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
            break;
        case kSettingsTenMegabytes:
            ASSERT_TRUE(WriteFile(path, kTenMegabyteHead + Noise(10 * 1024 * 1024, 10)));
            break;
    }
    int code = RunInChild([&]() -> int {
        if (!StandInForExecutableDirectory(scratch.path)) return 10;
        if (row.variant == kSettingsUnreadable) {
            if (!DropCapabilities()) return 11;
            int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) return 12;
        }
        settings = Settings();
        long long before = BytesReadSoFar();
        LoadSettings();
        long long read = BytesReadSoFar() - before;
        const Settings defaults;
        bool isDefault = wcscmp(settings.portName, defaults.portName) == 0 && settings.baudRate == defaults.baudRate &&
                         strcmp(settings.login, "") == 0 && strcmp(settings.password, "") == 0 &&
                         settings.reportInterval == defaults.reportInterval;
        if (row.variant == kSettingsTenMegabytes) {
            if (wcscmp(settings.portName, L"COM7:") != 0 || settings.baudRate != 9600 ||
                strcmp(settings.login, "tester") != 0 || strcmp(settings.password, "secret") != 0 ||
                settings.reportInterval != 45) {
                return 1;
            }
            // The five values stand in the first 30 bytes; the reads around them are small.
            fprintf(stderr, "read %lld bytes of 10 MB\n", read);
            if (read < 0 || read > 16 * 1024) return 2;
        } else if (row.variant == kSettingsBinary) {
            // Whatever it holds, every value is within its limits.
            if (wcslen(settings.portName) > static_cast<size_t>(kPortNameLimit) ||
                strlen(settings.login) > static_cast<size_t>(kCredentialLimit) ||
                strlen(settings.password) > static_cast<size_t>(kCredentialLimit) ||
                settings.reportInterval < kMinimumReportInterval) {
                return 3;
            }
        } else if (!isDefault) {
            return 4;
        }
        return 0;
    }, 10000);
    if (code == 12) GTEST_SKIP() << "the file of mode 000 could still be read without capabilities";
    EXPECT_EQ(code, 0) << "-1: LoadSettings hung (10 s), 1: wrong values, 2: read too much, 3: a limit broken, "
                          "4: not the defaults, 10-11: the child could not be set up";
    if (::testing::Test::HasFailure()) return;
    // The real program with this file beside it.
    ExpectProgramStartsAndExits(scratch);
}

// Port names that are no serial port ----------------------------------------------

enum PortCase { kPortRegularFile, kPortFifo, kPortControllingTerminal, kPortOwnStandardInput, kPortConsole };

// The opener in a child: 0 and message 116 "Can't open GPS-port!", with Start
// given back; `prepare` runs first in the child.
int RefusedInChild(const std::wstring& name, const std::function<int()>& prepare) {
    return RunInChild([&]() -> int {
        int prepared = prepare();
        if (prepared != 0) return prepared;
        ClearLog();
        ToggleStartCommand();  // greyed, as Start leaves it
        if (StartGpsReader(name.c_str(), 4800) != 0) return 1;
        std::vector<std::string> lines = LogLines();
        if (lines.size() != 1 || lines[0] != "Can't open GPS-port!") {
            fprintf(stderr, "log:%s\n", Joined(lines).c_str());
            return 2;
        }
        if (startEnabled.load() != 1) return 3;
        return 0;
    }, 10000);
}

const char kRefusedCodes[] = "1: the port was opened, 2: not exactly \"Can't open GPS-port!\", 3: Start not given back, "
                             "4: the terminal's modes changed, 5: marked exclusive, -1: hung (10 s)";

void PortRow(const Row& row, const ScratchDirectory& scratch) {
    const std::string path = scratch.path + "/port";
    switch (row.variant) {
        case kPortRegularFile: {
            const std::string contents = Sentence("GPGGA,120000.00,5545.0000,N,03736.0000,E,1,08,0.9,1.0,M,,,,");
            ASSERT_TRUE(WriteFile(path, contents));
            EXPECT_EQ(RefusedInChild(Wide(path), [] { return 0; }), 0) << kRefusedCodes;
            EXPECT_EQ(ReadWholeFile(path), contents);
            break;
        }
        case kPortFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            EXPECT_EQ(RefusedInChild(Wide(path), [] { return 0; }), 0) << kRefusedCodes;
            break;
        case kPortControllingTerminal:
        case kPortOwnStandardInput: {
            // The user's own terminal: "tty" names it, or its own path does.
            Line terminal;
            ASSERT_TRUE(OpenLine(&terminal));
            termios before;
            ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
            bool controlling = row.variant == kPortControllingTerminal;
            std::wstring name = controlling ? L"tty" : Wide(terminal.slaveName);
            int code = RefusedInChild(name, [&]() -> int {
                if (controlling) {
                    if (setsid() < 0 || ioctl(terminal.slave, TIOCSCTTY, 0) != 0) return 10;
                } else if (dup2(terminal.slave, 0) != 0 || dup2(terminal.slave, 1) != 1) {
                    return 10;
                }
                return 0;
            });
            termios after;
            ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
            if (code == 0 && !SameLine(before, after)) code = 4;
            if (code == 0 && Exclusive(terminal.slave)) code = 5;
            EXPECT_EQ(code, 0) << kRefusedCodes << ", 10: no terminal for the child";
            CloseLine(&terminal);
            break;
        }
        case kPortConsole: {
            // An active system console, by the name that reaches it (the
            // default "COM1:" when it is the first serial line).
            std::string active = ReadWholeFile("/sys/class/tty/console/active");
            std::string device;
            int console = -1;
            termios before;
            size_t start = 0;
            while (console < 0 && start < active.size()) {
                size_t end = active.find_first_of(" \n", start);
                if (end == std::string::npos) end = active.size();
                std::string name = active.substr(start, end - start);
                start = end + 1;
                if (name.empty()) continue;
                device = "/dev/" + name;
                console = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (console >= 0 && tcgetattr(console, &before) != 0) {
                    close(console);
                    console = -1;
                }
            }
            // The kernel's list ends with a newline, which does not belong in the reason.
            while (!active.empty() && (active.back() == '\n' || active.back() == ' ')) active.pop_back();
            if (console < 0) GTEST_SKIP() << "no active console that this test can open (" << active << ")";
            std::wstring name = device == "/dev/ttyS0" ? L"COM1:" : Wide(device);
            int code = RefusedInChild(name, [] { return 0; });
            termios after;
            bool read = tcgetattr(console, &after) == 0;
            if (code == 0 && (!read || !SameLine(before, after))) code = 4;
            if (code == 0 && Exclusive(console)) code = 5;
            // Whatever happened, the console is left as it was.
            ioctl(console, TIOCNXCL);
            tcsetattr(console, TCSANOW, &before);
            close(console);
            EXPECT_EQ(code, 0) << kRefusedCodes << " (console " << device << ")";
            break;
        }
    }
}

// The report server -------------------------------------------------------------------

void ServerRow(const Row& row, const ScratchDirectory&) {
    Tool server = StartServer(row.arguments);
    ASSERT_GT(server.pid, 0);
    int code = RunInChild([&]() -> int {
        strcpy(settings.login, "tester");
        strcpy(settings.password, "secret");
        ClearLog();
        int descriptors = OpenDescriptorCount();
        uint64_t start = TestNowMs();
        SendPosition(55.75, 37.6, 12.5);
        uint64_t took = TestNowMs() - start;
        std::vector<std::string> log = LogLines();
        fprintf(stderr, "the upload took %llu ms; log:%s\n", static_cast<unsigned long long>(took), Joined(log).c_str());
        if (log.size() != 3 || log[0] != "37.6 55.75 12.5" || log[1] != "Connecting..." || log[2] != row.message) {
            return 1;
        }
        if (OpenDescriptorCount() != descriptors) return 2;
        if (took < row.atLeastMs) return 3;
        return 0;
    }, static_cast<int>(kNetworkTimeoutMs) + 20000);
    EXPECT_EQ(code, 0) << "1: not the expected log (ending in \"" << row.message
                       << "\"), 2: a descriptor left open, 3: ended before the time-out, -1: hung";
    // The server lived through it (still running, not ended and unreaped).
    EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0) << "the report server ended";
    StopTool(&server);
}

// The receiver ---------------------------------------------------------------------------

const char kValidBurstTime[] = "120000.00";

std::string ValidBurst() {
    return Sentence(std::string("GPGGA,") + kValidBurstTime + ",5545.0000,N,03736.0000,E,1,08,0.9,150.0,M,14.0,M,,") +
           Sentence(std::string("GPRMC,") + kValidBurstTime + ",A,5545.0000,N,03736.0000,E,12.5,90.0,221226,,,A");
}

// Noise and sentences of 5000 characters (with a position of their own in
// front that must not be taken), then valid data: the next report carries
// the valid position.
void NoiseRow(const Row&, const ScratchDirectory& scratch) {
    Line line;
    ASSERT_TRUE(OpenLine(&line));
    ASSERT_EQ(symlink(line.slaveName.c_str(), (scratch.path + "/gps0").c_str()), 0);
    Tool server = StartServer({});
    ASSERT_GT(server.pid, 0);
    Tool reporter = StartReporter(scratch.path, L"./gps0", 38400, 100000);
    ASSERT_GT(reporter.pid, 0);
    std::vector<std::string> log;
    ASSERT_TRUE(AwaitLine(&reporter, "Trying to get data from GPS...", 10000, &log)) << Joined(log);

    std::string hostile;
    const std::string longTail(4900, '7');
    for (int i = 0; i < 3; ++i) {
        hostile += Noise(4096, 20 + i);
        hostile += Sentence("GPGGA,110000.00,1111.1111,N,02222.2222,E,1,08,0.9,1.0,M,,,," + longTail);
        hostile += Sentence("GPRMC,110000.00,A,1111.1111,N,02222.2222,E,99.9,1.0,221226,,,A" + longTail);
        // A long beginning with no end at all, straight into noise.
        hostile += "$GPGGA,110000.00,3333.3333,N,04444.4444,E,1,08,0.9,1.0,M,,,," + std::string(5000, ',');
        hostile += Noise(1024, 30 + i);
    }
    uint64_t writing = TestNowMs();
    ASSERT_TRUE(WriteLine(&line, hostile, writing + 25000)) << "the reader did not take the hostile stream within 25 s";
    fprintf(stderr, "%zu hostile bytes written in %llu ms\n", hostile.size(),
            static_cast<unsigned long long>(TestNowMs() - writing));

    // Valid data once a second until the first report.
    std::vector<std::string> reports;
    uint64_t deadline = TestNowMs() + 70000;
    while (reports.empty() && TestNowMs() < deadline) {
        ASSERT_TRUE(WriteLine(&line, ValidBurst(), TestNowMs() + 5000));
        std::string report = ReadToolLine(&server, 1000);
        if (!report.empty()) reports.push_back(report);
    }
    ASSERT_EQ(reports.size(), 1u) << "no report within 70 s";
    EXPECT_NE(reports[0].find(" lat=55.75 lon=37.6 speed=12.5 result=1"), std::string::npos) << reports[0];
    EXPECT_TRUE(AwaitLine(&reporter, "Sent successfully.", 10000, &log)) << Joined(log);
    for (const std::string& shown : log) {
        EXPECT_TRUE(shown.find("1111") == std::string::npos && shown.find("3333") == std::string::npos &&
                    shown.find("2222") == std::string::npos)
            << "a position of the hostile stream was shown:" << Joined(log);
    }
    StopReporter(&reporter);
    StopTool(&server);
    CloseLine(&line);
}

// Killed while reporting, started again a cycle later: reports resume with
// the new position, and the cycle between shows "Can't find satellites!"
// rather than the old position.
void ReceiverRow(const Row&, const ScratchDirectory& scratch) {
    const std::string link = scratch.path + "/gps0";
    Tool first = StartRowTool("vestrel_sim_gps", {"--link", link, "--lat", "59.9386", "--lon", "30.3141"});
    ASSERT_GT(first.pid, 0);
    ASSERT_NE(ReadToolLine(&first, 5000).find(" -> /dev/pts/"), std::string::npos);
    Tool server = StartServer({});
    ASSERT_GT(server.pid, 0);
    Tool reporter = StartReporter(scratch.path, L"./gps0", 4800, 150000);
    ASSERT_GT(reporter.pid, 0);
    std::vector<std::string> log;

    std::string report = ReadToolLine(&server, 45000);
    ASSERT_FALSE(report.empty()) << "no first report within 45 s:" << Joined(log);
    EXPECT_NEAR(Field(report, "lat"), 59.9386, 0.01) << report;
    EXPECT_NE(report.find("result=1"), std::string::npos) << report;
    ASSERT_TRUE(AwaitLine(&reporter, "Sent successfully.", 10000, &log)) << Joined(log);

    // Killed: no goodbye, the link left pointing at a line that is gone.
    kill(first.pid, SIGKILL);
    WaitChild(first.pid, 5000);
    first.pid = -1;
    StopTool(&first);

    // The next cycle, 30 s after the first: nothing fresh to send.
    log.clear();
    bool stale = AwaitLine(&reporter, "Can't find satellites!", 45000, &log);
    EXPECT_TRUE(stale) << "the cycle after the receiver was killed showed:" << Joined(log);
    std::string between = ReadToolLine(&server, 200);
    EXPECT_TRUE(between.empty()) << "a report while the receiver was gone: " << between;

    Tool second = StartRowTool("vestrel_sim_gps", {"--link", link, "--lat", "10.5", "--lon", "20.5"});
    ASSERT_GT(second.pid, 0);
    ASSERT_NE(ReadToolLine(&second, 5000).find(" -> /dev/pts/"), std::string::npos);
    report = ReadToolLine(&server, stale ? 45000 : 75000);
    ASSERT_FALSE(report.empty()) << "no report within a cycle of the receiver's return";
    EXPECT_NEAR(Field(report, "lat"), 10.5, 0.01) << report;
    EXPECT_NEAR(Field(report, "lon"), 20.5, 0.01) << report;
    EXPECT_NE(report.find("result=1"), std::string::npos) << report;
    StopReporter(&reporter);
    StopTool(&second);
    StopTool(&server);
}

// ---- The table ----------------------------------------------------------------------------

const uint32_t kTimeOut = kNetworkTimeoutMs;

const std::vector<Row> kRows = {
    {"SettingsFifo", SettingsRow, kSettingsFifo, {}, nullptr, 0},
    {"SettingsLinkToDevZero", SettingsRow, kSettingsDevZero, {}, nullptr, 0},
    {"SettingsDirectory", SettingsRow, kSettingsDirectory, {}, nullptr, 0},
    {"SettingsBinary", SettingsRow, kSettingsBinary, {}, nullptr, 0},
    {"SettingsUnreadable", SettingsRow, kSettingsUnreadable, {}, nullptr, 0},
    {"SettingsTenMegabytes", SettingsRow, kSettingsTenMegabytes, {}, nullptr, 0},
    {"PortRegularFile", PortRow, kPortRegularFile, {}, nullptr, 0},
    {"PortFifo", PortRow, kPortFifo, {}, nullptr, 0},
    {"PortControllingTerminal", PortRow, kPortControllingTerminal, {}, nullptr, 0},
    {"PortOwnStandardInput", PortRow, kPortOwnStandardInput, {}, nullptr, 0},
    {"PortConsole", PortRow, kPortConsole, {}, nullptr, 0},
    {"ServerResetsMidReply", ServerRow, 0, {"--reset-after", "17"}, "Service unavailable!", 0},
    {"ServerResetsBeforeReplying", ServerRow, 0, {"--reset-after", "0"}, "Service unavailable!", 0},
    {"ServerSendsOneMegabyte", ServerRow, 0, {"--megabyte"}, "Service unavailable!", 0},
    {"ServerTricklesWithinTheTimeOut", ServerRow, 0, {"--trickle", "100"}, "Sent successfully.", 0},
    {"ServerTricklesPastTheTimeOut", ServerRow, 0, {"--trickle", "1000"}, "Service unavailable!", kTimeOut},
    {"ServerNeverReads", ServerRow, 0, {"--no-read"}, "Service unavailable!", kTimeOut},
    {"NoiseAndLongSentencesThenValidData", NoiseRow, 0, {}, nullptr, 0},
    {"ReceiverKilledAndRestarted", ReceiverRow, 0, {}, nullptr, 0},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultMatrix : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        scratch = MakeScratch();
        ASSERT_FALSE(scratch.path.empty());
    }
    void TearDown() override {
        EndRowChildren();
        RemoveScratch(scratch);
    }
    ScratchDirectory scratch;
};

TEST_P(FaultMatrix, Holds) {
    const Row& row = GetParam();
    if (HasFatalFailure()) return;
    row.run(row, scratch);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
