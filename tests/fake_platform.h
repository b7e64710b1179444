// A scripted stand-in for the platform, linked into the unit tests in place
// of posix/ or win32/. Every test starts with FakeReset() and scripts what
// the system will answer; the fake records what the logic asked for.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// Thrown by the fake's sleep once the virtual clock passes `stopAtMs`, so a
// test can leave a loop that never ends on its own (the reporting cycle).
struct FakeStop {};

struct FakeBlock {
    std::string bytes;
    bool fails = false;  // the read fails (gives -1)
    uint64_t delayMs = 0;  // virtual time the read waits before it returns
};

struct FakeSegment {
    std::string bytes;
    uint64_t delayMs = 0;  // virtual time before it arrives
    bool closesAfter = false;  // the server closes this connection after it
};

struct FakeThread {
    ThreadEntry entry;
    void* parameter;
    size_t stackSize;
};

struct FakePlatform {
    // Virtual clock; sleeps and time-outs advance it, nothing really waits.
    uint64_t nowMs = 0;
    uint64_t stopAtMs = UINT64_MAX;
    std::vector<uint64_t> sleeps;
    // Called at the start of every sleep, with the virtual time before it.
    void (*onSleep)(uint64_t nowMs) = nullptr;

    // Every call of interest, in order ("open port COM1:", "message 116", ...).
    std::vector<std::string> events;
    std::vector<uint64_t> eventTimes;  // the virtual time of each event

    // Serial port.
    bool portOpens = true;
    bool getSettingsWorks = true;
    bool setSettingsWorks = true;
    PortSettings reportedSettings{};  // what a settings read gives
    std::vector<PortSettings> writtenSettings;
    std::deque<FakeBlock> blocks;     // one per read
    // Called when a read finds no scripted block left (a test can stop the
    // reader here); the read then gives 0.
    void (*onBlocksExhausted)() = nullptr;
    int portReads = 0;
    int portsOpen = 0;

    // Threads: recorded, never run by the fake.
    std::vector<FakeThread> threads;
    bool threadStartWorks = true;

    // Dialog.
    bool anotherInstance = false;
    bool softKeyBarWorks = true;
    bool fullScreenWorks = true;
    std::vector<uint32_t> dialogScript;  // WM_COMMAND ids delivered after init by RunDialog
    bool dialogEnded = false;
    intptr_t dialogResult = 0;
    std::wstring caption;
    std::wstring log;
    int startKeyEnabled = 1;
    int logInputLimit = 0;

    // Files: path -> contents; reads give at most readChunk bytes.
    std::wstring exeDirectory = L"/opt/vestrel/";
    std::map<std::wstring, std::string> files;
    size_t readChunk = 4096;
    int filesOpened = 0;
    int filesOpen = 0;
    int fileReads = 0;  // read calls on files

    // Network.
    bool dataConnectionUp = true;
    bool netStartupWorks = true;
    bool socketOpens = true;
    bool lookupWorks = true;
    uint32_t hostAddress = 0x0100007F;  // 127.0.0.1 in network order
    bool connectWorks = true;
    // Bytes each send takes at most (0: refuses); a send past the list takes all.
    std::deque<long> sendLimits;
    std::string sent;
    std::deque<FakeSegment> segments;  // what the server answers, in order
    bool serverClosesAfterSegments = true;  // otherwise it stays silent
    std::vector<uint32_t> timeouts;         // every time-out the logic passed
    bool connectionClosed = false;  // the current connection's server side is closed
    int socketsOpen = 0;
    int netStarted = 0;
};

extern FakePlatform fake;

void FakeReset();
// The events that begin with `prefix`, in order.
std::vector<std::string> FakeEvents(const std::string& prefix);
// The virtual time of the first event that begins with `prefix` at or
// after index `from`; UINT64_MAX when there is none.
uint64_t FakeEventTime(const std::string& prefix, size_t from = 0);
