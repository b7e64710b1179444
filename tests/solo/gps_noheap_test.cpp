// The GPS input runs without the heap: this binary counts every malloc,
// calloc, realloc and operator new made while the reader loop frames and
// parses thousands of sentences, the library's own calls included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "tests/fake_platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESTREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESTREL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
    if (counting) ++allocations;
}

}  // namespace

#ifdef VESTREL_SANITIZER_ALLOCATOR
// A sanitizer owns malloc; its hook sees every allocation instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, size_t) { Count(); }
void OnFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// glibc's own allocator behind counting entry points; every allocation of
// the process, also inside the C and C++ libraries, comes through here.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    Count();
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {

void* Allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Count();
    std::size_t a = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

void* volatile keep = nullptr;

// Each way of taking memory is seen; the results go to a volatile, so no
// call can be left out.
TEST(GpsNoHeap, TheCountSeesEveryKindOfAllocation) {
    struct Row {
        const char* what;
        void (*allocate)();
    };
    const Row rows[] = {
        {"operator new", [] { delete static_cast<std::string*>(keep = new std::string(100, 'x')); }},
        {"malloc", [] { std::free(keep = std::malloc(100)); }},
        {"calloc", [] { std::free(keep = std::calloc(10, 10)); }},
        {"realloc", [] { std::free(keep = std::realloc(nullptr, 100)); }},
    };
    for (const Row& row : rows) {
        allocations = 0;
        counting = true;
        row.allocate();
        counting = false;
        EXPECT_GE(allocations, 1) << row.what;
    }
}

void StopReader() {
    counting = false;
    readerStop = 1;
}

// Runs the reader loop over `blocks` and gives the allocations made while
// it ran.
long RunReader(const std::vector<std::string>& blocks) {
    FakeReset();
    gpsState = GpsState();
    gpsPort = OpenGpsPort(L"COM1:", 4800);
    EXPECT_NE(gpsPort, kNoPort);
    for (const std::string& block : blocks) fake.blocks.push_back({block, false});
    fake.onBlocksExhausted = StopReader;
    readerStop = 0;
    allocations = 0;
    counting = true;
    EXPECT_EQ(GpsReaderThread(nullptr), 0u);
    counting = false;
    EXPECT_EQ(static_cast<size_t>(fake.portReads), blocks.size() + 1);
    return allocations;
}

// Cuts `bytes` into blocks of varying sizes, full 512-byte reads among them.
std::vector<std::string> Cut(const std::string& bytes) {
    const size_t sizes[] = {512, 37, 1, 200, 15, 512, 90, 3, 512, 64};
    std::vector<std::string> blocks;
    for (size_t at = 0, i = 0; at < bytes.size(); at += blocks.back().size(), ++i) {
        blocks.push_back(bytes.substr(at, sizes[i % 10]));
    }
    return blocks;
}

TEST(GpsNoHeap, TheReaderLoopFramesAndParsesWithoutAllocating) {
    const std::string stream[] = {
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
        "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
        "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n",
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
        "$GPGLL,4916.45,N,12311.12,W,225444,A*31\r\n",
        "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48\r\n",
        "$GPZDA,201530.00,04,07,2010,-05,-30*7D\r\n",
        "$PGRME,15.0,M,45.0,M,25.0,M*1C\r\n",
        "$GPTXT,noise without end ",                      // given up by the next '$'
        "$GPTXT," + std::string(300, 'x') + "*00\r\n",  // too long: dropped
    };
    std::string bytes;
    const int kRepeats = 1000;
    for (int i = 0; i < kRepeats; ++i) {
        for (const std::string& sentence : stream) bytes += sentence;
    }
    // The last GGA of the stream has its own position.
    bytes += "$GPGGA,235959,3345.000,S,07030.000,W,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    std::vector<std::string> blocks = Cut(bytes);

    EXPECT_EQ(RunReader(blocks), 0);

    // The sentences really went through: the last of each type is in place.
    EXPECT_DOUBLE_EQ(gpsState.gga.latitude, 33.75);
    EXPECT_EQ(gpsState.gga.hours, 23);
    EXPECT_EQ(gpsState.rmc.status, 'A');
    EXPECT_FLOAT_EQ(gpsState.rmc.speed, 22.4f);
    EXPECT_EQ(gpsState.zda.zoneHours, -5);
    EXPECT_EQ(gpsState.gsv.azimuth4, 228);
    EXPECT_EQ(gpsState.gsa.satellites[7], 24);
    EXPECT_EQ(gpsState.gll.status, 'A');
    EXPECT_FLOAT_EQ(gpsState.vtg.numbers[2], 34.4f);
    EXPECT_EQ(std::string(gpsState.other.sentenceText), "$PGRME,15.0,M,45.0,M,25.0,M*");
}

// Tiny reads, as a slow line gives them: many blocks per sentence. The
// sentences are short, so none spans more than two blocks (a block between
// the two halves of a sentence would give it up).
TEST(GpsNoHeap, SmallBlocksAllocateNothingAtAll) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "$GPRMC,1,A*\r\n$GPGGA,,4807*\r\n$GPRMC,2,V,,,,,*\r\n";
    std::vector<std::string> blocks;
    for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n % 15 + 1) blocks.push_back(bytes.substr(at, n));
    EXPECT_EQ(RunReader(blocks), 0);
    EXPECT_EQ(gpsState.rmc.status, 'V');
    EXPECT_NEAR(gpsState.gga.latitude, 48.0 + 7.0 / 60.0, 1e-12);
}

}  // namespace
