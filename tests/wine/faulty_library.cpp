// A key device library for the fault tests: one token in slot 0, PIN
// accepted, a serial number, an enrolled name and key. The file named by the
// environment variable VZ_FAULT_FILE holds one order, "ACTION ENTRY": the
// entry point ENTRY then faults ("fault": a write through a bad pointer;
// "trap": an illegal instruction) or returns a plain failure ("fail"). The
// file is read at every call, so one process can go through every case.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keydev/vz_hard_api.h"

namespace {

enum class Action { Answer, Fail };

volatile std::uintptr_t badAddress = 16;

// The first line of the control file: "ACTION ENTRY", or nothing.
bool ReadOrder(char (&action)[16], char (&entry)[48]) {
    char path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("VZ_FAULT_FILE", path, sizeof path);
    if (n == 0 || n >= sizeof path) return false;
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char text[80] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    return read && std::sscanf(text, "%15s %47s", action, entry) == 2;
}

#if defined(__i386__)
// On 32-bit x86 a library built with structured handlers keeps a record of
// each on the thread's handler chain (its first TEB word) while the function
// runs; the fault comes with one such record registered.
struct Registration {
    Registration* previous;
    void* handler;
};

EXCEPTION_DISPOSITION __cdecl PassOn(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

__attribute__((noinline)) void FaultInFrame() {
    Registration record{nullptr, reinterpret_cast<void*>(&PassOn)};
    __asm__ volatile("movl %%fs:0, %0" : "=r"(record.previous));
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&record) : "memory");
    *reinterpret_cast<volatile int*>(badAddress) = 1;
    __asm__ volatile("movl %0, %%fs:0" : : "r"(record.previous) : "memory");
}
#else
void FaultInFrame() { *reinterpret_cast<volatile int*>(badAddress) = 1; }
#endif

Action ActionFor(const char* name) {
    char action[16], entry[48];
    if (!ReadOrder(action, entry) || std::strcmp(entry, name) != 0) return Action::Answer;
    if (std::strcmp(action, "trap") == 0) __builtin_trap();
    if (std::strcmp(action, "fault") == 0) FaultInFrame();
    return std::strcmp(action, "fail") == 0 ? Action::Fail : Action::Answer;
}

constexpr KeyHandle HANDLE_VALUE = 7;
const char SERIAL[] = "FAULTY-SN-01";
const char USER_NAME[] = "faulty-user";
const std::uint8_t KEY[24] = {1,   35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152,
                              118, 84, 50, 16,  137, 171, 205, 239, 1,   35,  69,  103};

// The file's content, or nullptr for a file the token lacks.
const std::uint8_t* FileContent(VZFileId file, std::uint32_t& size) {
    if (file == 20) {
        size = sizeof USER_NAME - 1;
        return reinterpret_cast<const std::uint8_t*>(USER_NAME);
    }
    if (file == 21) {
        size = sizeof KEY;
        return KEY;
    }
    return nullptr;
}

}  // namespace

#define ANSWER(entry) \
    if (ActionFor(#entry) == Action::Fail) return 1

extern "C" {

std::int32_t VZAPI VZConnectDev(std::int32_t slot, KeyHandle* handle) {
    ANSWER(VZConnectDev);
    if (slot != 0 || !handle) return 1;
    *handle = HANDLE_VALUE;
    return 0;
}
std::int32_t VZAPI VZDisconnectDev(KeyHandle) {
    ANSWER(VZDisconnectDev);
    return 0;
}
std::int32_t VZAPI VZErase(KeyHandle) {
    ANSWER(VZErase);
    return 0;
}
std::int32_t VZAPI VZCheckStructure(KeyHandle) {
    ANSWER(VZCheckStructure);
    return 0;
}
std::int32_t VZAPI VZCreateFile(KeyHandle, VZFileId, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t) {
    ANSWER(VZCreateFile);
    return 0;
}
std::int32_t VZAPI VZWriteFile(KeyHandle, VZFileId, const std::uint8_t*, std::uint32_t) {
    ANSWER(VZWriteFile);
    return 0;
}
std::int32_t VZAPI VZReadFile(KeyHandle, VZFileId file, std::uint8_t* buffer,
                              std::uint32_t* length) {
    ANSWER(VZReadFile);
    std::uint32_t size = 0;
    const std::uint8_t* content = FileContent(file, size);
    if (!content || !length) return 1;
    if (buffer) {
        if (*length < size) return 1;
        std::memcpy(buffer, content, size);
    }
    *length = size;
    return 0;
}
std::int32_t VZAPI VZDeleteFile(KeyHandle, VZFileId) {
    ANSWER(VZDeleteFile);
    return 0;
}
std::int32_t VZAPI VZHasFileExist(KeyHandle, VZFileId file, std::int32_t* exists) {
    ANSWER(VZHasFileExist);
    std::uint32_t size = 0;
    if (exists) *exists = FileContent(file, size) ? 1 : 0;
    return 0;
}
std::int32_t VZAPI VZVerifyUserPin(KeyHandle, const char*) {
    ANSWER(VZVerifyUserPin);
    return 0;
}
std::int32_t VZAPI VZChangeUserPin(KeyHandle, const char*, const char*) {
    ANSWER(VZChangeUserPin);
    return 0;
}
std::int32_t VZAPI VZReWriteUserPin(KeyHandle, const char*) {
    ANSWER(VZReWriteUserPin);
    return 0;
}
std::int32_t VZAPI VZVerifySOPin(KeyHandle, const char*) {
    ANSWER(VZVerifySOPin);
    return 0;
}
std::int32_t VZAPI VZChangeSOPin(KeyHandle, const char*, const char*) {
    ANSWER(VZChangeSOPin);
    return 0;
}
std::int32_t VZAPI VZGetSerial(KeyHandle, char* buffer, std::uint32_t* length) {
    ANSWER(VZGetSerial);
    if (!length) return 1;
    if (buffer) {
        if (*length < sizeof SERIAL) return 1;
        std::memcpy(buffer, SERIAL, sizeof SERIAL);
    }
    *length = sizeof SERIAL;
    return 0;
}
std::int32_t VZAPI VZGetTotalSize(KeyHandle, std::uint32_t* size) {
    ANSWER(VZGetTotalSize);
    if (size) *size = 32768;
    return 0;
}
std::int32_t VZAPI VZGetFreeSize(KeyHandle, std::uint32_t* size) {
    ANSWER(VZGetFreeSize);
    if (size) *size = 16384;
    return 0;
}
std::int32_t VZAPI VZSetLogType(std::int32_t) {
    ANSWER(VZSetLogType);
    return 0;
}

}  // extern "C"
