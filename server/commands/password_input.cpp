// A new password, from the terminal with echo off or one line of standard
// input; never from the command line, where every user could read it.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/commands/commands.h"

namespace {

// The longest password taken: far more than a report of 4 KB could carry.
const size_t kMaxPasswordBytes = 1024;

// The terminal's settings while echo is off, so that an interrupt puts
// them back before the process ends.
int gTerminalFd = -1;
struct termios gSavedTerminal;

void RestoreTerminalAndDie(int signalNumber) {
    if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void WriteAll(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// One line from `fd` without its line end; 0 at end of input with nothing
// read, or on an error, or when the line is too long.
int ReadLine(int fd, std::string* line, std::string* error) {
    line->clear();
    line->reserve(kMaxPasswordBytes + 1);  // no copies left behind by growing
    for (;;) {
        char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = std::string("cannot read the password: ") + std::strerror(errno);
            return 0;
        }
        if (got == 0) {
            if (line->empty()) {
                *error = "no password given (the input ended)";
                return 0;
            }
            break;
        }
        if (c == '\n') break;
        if (line->size() >= kMaxPasswordBytes) {
            WipeSecret(line);
            *error = "the password is longer than 1024 bytes";
            return 0;
        }
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return 1;
}

// Turns echo off before the prompt is shown, so nothing typed after the
// prompt can be echoed.
int EchoOff(int fd, std::string* error) {
    struct termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        *error = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
        return 0;
    }
    return 1;
}

int ReadHidden(int fd, const char* prompt, std::string* line, std::string* error) {
    WriteAll(fd, prompt);
    return ReadLine(fd, line, error);
}

int ReadFromTerminal(const std::string& login, std::string* password, std::string* error) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    int opened = fd >= 0;
    if (!opened && isatty(STDIN_FILENO)) fd = STDIN_FILENO;
    if (fd < 0) {
        *error = "no terminal to type the password on; give it on standard input with --password-stdin";
        return 0;
    }
    if (tcgetattr(fd, &gSavedTerminal) != 0) {
        *error = "no terminal to type the password on; give it on standard input with --password-stdin";
        if (opened) close(fd);
        return 0;
    }
    gTerminalFd = fd;
    struct sigaction restore;
    std::memset(&restore, 0, sizeof restore);
    restore.sa_handler = RestoreTerminalAndDie;
    struct sigaction previous[3];
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &restore, &previous[i]);

    std::string again;
    const std::string prompt = "New password for " + login + ": ";
    int ok = EchoOff(fd, error) && ReadHidden(fd, prompt.c_str(), password, error) &&
             ReadHidden(fd, "Again: ", &again, error);
    tcsetattr(fd, TCSAFLUSH, &gSavedTerminal);
    if (ok && *password != again) {
        *error = "the two passwords differ; nothing was changed";
        ok = 0;
    }
    WipeSecret(&again);

    for (int i = 0; i < 3; ++i) sigaction(signals[i], &previous[i], nullptr);
    gTerminalFd = -1;
    if (opened) close(fd);
    return ok;
}

}  // namespace

void WipeSecret(std::string* secret) {
    // volatile, so the stores are not dropped as dead.
    volatile char* bytes = secret->empty() ? nullptr : &(*secret)[0];
    for (size_t i = 0; i < secret->size(); ++i) bytes[i] = 0;
    secret->clear();
}

int ReadNewPassword(const std::string& login, int fromStdin, std::string* password, std::string* error) {
    const int ok = fromStdin ? ReadLine(STDIN_FILENO, password, error) : ReadFromTerminal(login, password, error);
    if (!ok) {
        WipeSecret(password);
        return 0;
    }
    if (password->empty()) {
        *error = "the password is empty; nothing was changed";
        return 0;
    }
    if (password->find('\0') != std::string::npos) {
        WipeSecret(password);
        *error = "the password holds a NUL byte";
        return 0;
    }
    return 1;
}
