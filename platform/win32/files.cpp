// The executable's directory and reading whole files (settings.ini).
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "platform/platform.h"

namespace {

// The longest path Windows can give, so a deep directory is found whole
// (the caller decides whether it fits).
const DWORD kLongestPath = 32768;

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

int PlatformExecutableDirectory(wchar_t* path, size_t capacity) {
    if (path == nullptr || capacity == 0) return 0;
    path[0] = 0;
    wchar_t module[kLongestPath];
    DWORD length = GetModuleFileNameW(nullptr, module, kLongestPath);
    // A path that filled the buffer was cut.
    if (length == 0 || length >= kLongestPath) return 0;
    module[length] = 0;
    const wchar_t* backslash = wcsrchr(module, L'\\');
    const wchar_t* slash = wcsrchr(module, L'/');
    const wchar_t* separator = backslash > slash ? backslash : slash;
    if (separator == nullptr) return 0;
    size_t directoryLength = static_cast<size_t>(separator - module) + 1;
    if (directoryLength + 1 > capacity) return 0;
    memcpy(path, module, directoryLength * sizeof(wchar_t));
    path[directoryLength] = 0;
    return 1;
}

FileHandle PlatformOpenFile(const wchar_t* path) {
    if (path == nullptr || path[0] == 0) return kNoFile;
    // Others may read and even replace the file while it is read.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kNoFile;
    // Only a regular file: a device or a pipe of that name could block the
    // read or never end.
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

long PlatformReadFile(FileHandle file, void* area, size_t capacity) {
    if (file == kNoFile) return -1;
    if (capacity == 0) return 0;
    DWORD wanted = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
    DWORD count = 0;
    if (!ReadFile(Handle(file), area, wanted, &count, nullptr)) return -1;
    return static_cast<long>(count);
}

void PlatformCloseFile(FileHandle file) {
    if (file == kNoFile) return;
    CloseHandle(Handle(file));
}
