/*
 * Answers platform calls from the scripted fields of one global record and stores there what the
 * logic asked for. A test resets the record, sets the answers, runs the logic, then reads the
 * events, counters and captured data. A call that logs an event does so before it decides whether
 * to fail, so refused attempts show up as well. Time is a plain number, moved by sleeps, expired
 * time-outs and scripted delays, which makes long waits instant and exact.
 */
#include "tests/fake_platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "shell/messages.h"

FakePlatform fake;

namespace {

// One fixed handle serves every open, so a leak shows in portsOpen or socketsOpen, not in the
// handle values.
const PortHandle kFakePort = 7;
const SocketHandle kFakeSocket = 9;

// Keeps one byte of each character, which is enough for ASCII names and captions.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
    return out;
}

// Both vectors grow together, so one index names an event and its time. The time is taken before
// the call moves the clock: a sleep's event carries the moment the sleep began.
void Event(const std::string& text) {
    fake.events.push_back(text);
    fake.eventTimes.push_back(fake.nowMs);
}

void Advance(uint64_t ms) {
    fake.nowMs += ms;
}

struct FileState {
    std::string contents;
    size_t position = 0;
};
std::map<FileHandle, FileState> openFiles;
// FakeReset leaves this counter running, so a handle kept from before a reset matches no file
// opened after it.
FileHandle nextFile = 100;

}  // namespace

// The open files live outside the record and have to be cleared separately. Replacing the record
// also drops the hooks.
void FakeReset() {
    fake = FakePlatform();
    openFiles.clear();
}

std::vector<std::string> FakeEvents(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : fake.events) {
        if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    }
    return out;
}

// Passing an earlier events.size() as `from` restricts the search to what happened since then.
uint64_t FakeEventTime(const std::string& prefix, size_t from) {
    for (size_t i = from; i < fake.events.size(); ++i) {
        if (fake.events[i].compare(0, prefix.size(), prefix) == 0) return fake.eventTimes[i];
    }
    return UINT64_MAX;
}

// ---- Serial port ----

PortHandle PlatformOpenPort(const wchar_t* name) {
    Event("open port " + Narrow(name));
    if (!fake.portOpens) return kNoPort;
    ++fake.portsOpen;
    return kFakePort;
}

int PlatformGetPortSettings(PortHandle port, PortSettings* settings) {
    Event("get settings");
    if (port == kNoPort || !fake.getSettingsWorks) return 0;
    *settings = fake.reportedSettings;
    return 1;
}

int PlatformSetPortSettings(PortHandle port, const PortSettings* settings) {
    Event("set settings " + std::to_string(settings->baudRate));
    if (port == kNoPort) return 0;
    // Recorded even when the call is scripted to fail, so a test can see what was attempted.
    fake.writtenSettings.push_back(*settings);
    return fake.setSettingsWorks ? 1 : 0;
}

long PlatformReadPort(PortHandle port, void* area, size_t capacity) {
    // Counted without an event, because logging one would allocate on each read.
    ++fake.portReads;
    if (port == kNoPort) return -1;
    if (fake.blocks.empty()) {
        if (fake.onBlocksExhausted != nullptr) fake.onBlocksExhausted();
        return 0;
    }
    // Read in place: a copy would allocate inside the reader loop.
    const FakeBlock& block = fake.blocks.front();
    fake.nowMs += block.delayMs;
    long result = -1;
    if (!block.fails) {
        // Bytes beyond `capacity` are lost with the block: 10 bytes read with room for 4 give 4,
        // and the next read starts on the next block. PlatformReceive keeps the rest instead.
        size_t n = std::min(capacity, block.bytes.size());
        std::memcpy(area, block.bytes.data(), n);
        result = static_cast<long>(n);
    }
    fake.blocks.pop_front();
    return result;
}

void PlatformClosePort(PortHandle port) {
    Event("close port");
    if (port != kNoPort) --fake.portsOpen;
}

// ---- Threads and time ----

int PlatformStartThread(ThreadEntry entry, void* parameter, size_t stackSize) {
    Event("start thread");
    // The entry is stored even if the start is scripted to fail; a test that wants the thread's
    // work calls it itself.
    fake.threads.push_back({entry, parameter, stackSize});
    return fake.threadStartWorks ? 1 : 0;
}

void PlatformSleep(uint64_t milliseconds) {
    if (fake.onSleep != nullptr) fake.onSleep(fake.nowMs);
    fake.sleeps.push_back(milliseconds);
    Event("sleep " + std::to_string(milliseconds));
    Advance(milliseconds);
    // Checked after the sleep is recorded and the clock moved. With stopAtMs at 60000, the second
    // sleep of 30000 throws and both are in `sleeps`.
    if (fake.nowMs >= fake.stopAtMs) throw FakeStop();
}

uint64_t PlatformNowMs() { return fake.nowMs; }

// ---- Dialog ----

int PlatformBringRunningInstanceForward() {
    Event("find instance");
    return fake.anotherInstance ? 1 : 0;
}

intptr_t PlatformRunDialog(AppInstance, DialogProc proc) {
    Event("run dialog");
    DialogHandle dialog = reinterpret_cast<DialogHandle>(0x117);
    fake.dialogEnded = false;
    proc(dialog, 0x110, 0, 0);  // init
    for (uint32_t command : fake.dialogScript) {
        // A command that ends the dialog stops the script, so later ids are not delivered, nor is
        // the close message below.
        if (fake.dialogEnded) break;
        proc(dialog, 0x111, command, 0);
    }
    if (!fake.dialogEnded) proc(dialog, 0x10, 0, 0);  // close
    return fake.dialogResult;
}

void PlatformEndDialog(DialogHandle, intptr_t result) {
    Event("end dialog " + std::to_string(result));
    fake.dialogEnded = true;
    fake.dialogResult = result;
}

int PlatformCreateSoftKeyBar(DialogHandle) {
    Event("soft-key bar");
    return fake.softKeyBarWorks ? 1 : 0;
}

int PlatformInitFullScreen(DialogHandle) {
    Event("full screen");
    return fake.fullScreenWorks ? 1 : 0;
}

void PlatformOverrideBackKey(DialogHandle) { Event("override back"); }

void PlatformLimitLogInput(DialogHandle, int characters) {
    Event("limit input " + std::to_string(characters));
    fake.logInputLimit = characters;
}

void PlatformSetCaption(DialogHandle, const wchar_t* caption) {
    Event("caption " + Narrow(caption));
    fake.caption = caption;
}

void PlatformFocusLog(DialogHandle) { Event("focus log"); }

void PlatformSendBackToFocus(uintptr_t wParam, intptr_t lParam) {
    Event("back to focus " + std::to_string(wParam) + " " + std::to_string(lParam));
}

int PlatformReadLog(DialogHandle, wchar_t* text, int capacity) {
    if (capacity <= 0) return 0;
    // `capacity` counts the terminator: 400 gives at most the first 399 characters.
    size_t n = std::min(fake.log.size(), static_cast<size_t>(capacity - 1));
    std::wmemcpy(text, fake.log.data(), n);
    text[n] = L'\0';
    return static_cast<int>(n);
}

void PlatformReplaceLog(DialogHandle, const wchar_t* text) {
    // Only an empty text is logged, so ordinary appends do not mix with the "clear log" events.
    if (*text == L'\0') Event("clear log");
    fake.log = text;
}

void PlatformEnableStart(DialogHandle, int enabled) {
    Event("enable start " + std::to_string(enabled));
    fake.startKeyEnabled = enabled;
}

int PlatformLoadMessage(AppInstance, int number, wchar_t* text, int capacity) {
    Event("message " + std::to_string(number));
    const wchar_t* found = MessageText(number);
    if (found == nullptr || capacity <= 0) {
        if (capacity > 0) text[0] = L'\0';
        return 0;
    }
    size_t n = std::min(std::wcslen(found), static_cast<size_t>(capacity - 1));
    std::wmemcpy(text, found, n);
    text[n] = L'\0';
    return static_cast<int>(n);
}

// ---- Files ----

int PlatformExecutableDirectory(wchar_t* path, size_t capacity) {
    // The terminator needs room too: the default directory has 13 characters and fits from a
    // capacity of 14. A refusal leaves `path` untouched.
    if (fake.exeDirectory.size() + 1 > capacity) return 0;
    std::wmemcpy(path, fake.exeDirectory.c_str(), fake.exeDirectory.size() + 1);
    return 1;
}

FileHandle PlatformOpenFile(const wchar_t* path) {
    Event("open file " + Narrow(path));
    auto found = fake.files.find(path);
    if (found == fake.files.end()) return kNoFile;
    FileHandle handle = nextFile++;
    // The contents are copied at the open, so changing fake.files later does not affect a file
    // being read.
    openFiles[handle] = FileState{found->second, 0};
    ++fake.filesOpened;
    ++fake.filesOpen;
    return handle;
}

long PlatformReadFile(FileHandle file, void* area, size_t capacity) {
    auto found = openFiles.find(file);
    if (found == openFiles.end()) return -1;
    FileState& state = found->second;
    ++fake.fileReads;
    // Short reads are scripted through readChunk: 10 bytes with a chunk of 4 arrive as 4, 4 and 2,
    // then 0 marks the end.
    size_t n = std::min({capacity, fake.readChunk, state.contents.size() - state.position});
    std::memcpy(area, state.contents.data() + state.position, n);
    state.position += n;
    return static_cast<long>(n);
}

void PlatformCloseFile(FileHandle file) {
    // Closing an unknown or already closed handle erases nothing and leaves the count right.
    if (openFiles.erase(file) > 0) --fake.filesOpen;
}

// ---- Network ----

int PlatformRequestDataConnection(const wchar_t* url, uint32_t timeoutMs) {
    Event("data connection " + Narrow(url));
    fake.timeouts.push_back(timeoutMs);
    if (!fake.dataConnectionUp) {
        // A refused connection uses up its whole time-out on the virtual clock.
        Advance(timeoutMs);
        return 0;
    }
    return 1;
}

int PlatformNetStartup() {
    Event("net startup");
    if (!fake.netStartupWorks) return 0;
    ++fake.netStarted;
    return 1;
}

void PlatformNetCleanup() {
    Event("net cleanup");
    if (fake.netStarted > 0) --fake.netStarted;
}

SocketHandle PlatformOpenSocket() {
    Event("socket");
    if (!fake.socketOpens) return kNoSocket;
    ++fake.socketsOpen;
    // The closed state belongs to one connection, while the queued segments carry over to the next
    // socket.
    fake.connectionClosed = false;
    return kFakeSocket;
}

int PlatformLookupHost(const char* host, uint32_t* address) {
    Event(std::string("lookup ") + host);
    if (!fake.lookupWorks) return 0;
    *address = fake.hostAddress;
    return 1;
}

int PlatformConnect(SocketHandle socket, uint32_t address, uint16_t port, uint32_t timeoutMs) {
    Event("connect " + std::to_string(address) + " " + std::to_string(port));
    fake.timeouts.push_back(timeoutMs);
    if (socket == kNoSocket) return 0;
    return fake.connectWorks ? 1 : 0;
}

long PlatformSend(SocketHandle socket, const void* data, size_t length, uint32_t timeoutMs) {
    Event("send " + std::to_string(length));
    fake.timeouts.push_back(timeoutMs);
    if (socket == kNoSocket) return -1;
    long limit = static_cast<long>(length);
    // Each send uses up one limit. With a single limit of 40, sending 100 bytes takes 40, and the
    // following send of 60 takes all. A negative limit is returned as a failure, with nothing
    // stored.
    if (!fake.sendLimits.empty()) {
        limit = std::min(limit, fake.sendLimits.front());
        fake.sendLimits.pop_front();
    }
    if (limit <= 0) return limit;
    fake.sent.append(static_cast<const char*>(data), static_cast<size_t>(limit));
    return limit;
}

long PlatformReceive(SocketHandle socket, void* area, size_t capacity, uint32_t timeoutMs) {
    Event("receive " + std::to_string(capacity));
    fake.timeouts.push_back(timeoutMs);
    if (socket == kNoSocket) return -1;
    // Checked before the queue, since the segments still waiting are for a later connection.
    if (fake.connectionClosed) return 0;
    if (fake.segments.empty()) {
        if (fake.serverClosesAfterSegments) return 0;
        Advance(timeoutMs);  // silent server: the whole time-out passes
        return -1;
    }
    FakeSegment& segment = fake.segments.front();
    // A late segment stays queued with its remaining delay. A delay of 7000 against time-outs of
    // 3000 fails twice, leaving 4000 and then 1000, and the third call gets the bytes after 1000.
    if (segment.delayMs > timeoutMs) {
        Advance(timeoutMs);
        segment.delayMs -= timeoutMs;
        return -1;
    }
    Advance(segment.delayMs);
    size_t n = std::min(capacity, segment.bytes.size());
    std::memcpy(area, segment.bytes.data(), n);
    // The rest of a large segment is ready at once for the next call, and closesAfter takes effect
    // only when its last byte is taken.
    if (n < segment.bytes.size()) {
        segment.bytes.erase(0, n);
        segment.delayMs = 0;
    } else {
        // Read before pop_front, which destroys the segment this reference points to.
        fake.connectionClosed = segment.closesAfter;
        fake.segments.pop_front();
    }
    return static_cast<long>(n);
}

void PlatformCloseSocket(SocketHandle socket) {
    Event("close socket");
    if (socket != kNoSocket) --fake.socketsOpen;
}
