/*
 * The key device library's C interface: 18 entry points, each returning 0 on
 * success and any other value on failure.
 *
 * One header for both sides: the control binds these names at run time
 * (keydev/key_library.*), and the software token (softtoken/) exports them.
 * Texts are zero-terminated 8-bit strings; file ids, sizes and lengths are
 * 32-bit integers. On 32-bit Windows every entry point is __stdcall and is
 * exported under its undecorated name (softtoken/VZ_HARD_API.def).
 */
#ifndef ORDELIN_KEYDEV_VZ_HARD_API_H
#define ORDELIN_KEYDEV_VZ_HARD_API_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VZAPI __stdcall
#else
#define VZAPI
#endif

#if defined(VZ_HARD_API_BUILDING)
#if defined(_WIN32)
#define VZ_EXPORT __declspec(dllexport)
#else
#define VZ_EXPORT __attribute__((visibility("default")))
#endif
#else
#define VZ_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque word naming one open connection to a token. */
typedef uint32_t KeyHandle;

/* File ids are 32-bit; so are sizes and lengths. */
typedef int32_t VZFileId;

/*
 * VZ_ENTRY_POINTS(X) expands X(name, return, parameter list) once per entry
 * point, in the order the control binds them. Every list of the entry points
 * in the project (binding table, export check, fakes) is generated from it.
 */
#define VZ_ENTRY_POINTS(X)                                                                         \
    /* slot 0..6; a handle when a token answers there */                                           \
    X(VZConnectDev, int32_t, (int32_t slot, KeyHandle * handle))                                   \
    X(VZDisconnectDev, int32_t, (KeyHandle handle))                                                \
    /* removes every file; needs the SO PIN verified on this connection */                         \
    X(VZErase, int32_t, (KeyHandle handle))                                                        \
    /* 0 when the token's store is consistent */                                                   \
    X(VZCheckStructure, int32_t, (KeyHandle handle))                                               \
    /* the three middle arguments are reserved and passed as 0 */                                  \
    X(VZCreateFile, int32_t,                                                                       \
      (KeyHandle handle, VZFileId file, uint32_t reserved1, uint32_t reserved2,                    \
       uint32_t reserved3, uint32_t size))                                                         \
    /* writes length bytes from the file's first byte */                                           \
    X(VZWriteFile, int32_t,                                                                        \
      (KeyHandle handle, VZFileId file, const uint8_t* data, uint32_t length))                     \
    /* buffer NULL: length receives the file size; else reads the whole file */                    \
    X(VZReadFile, int32_t, (KeyHandle handle, VZFileId file, uint8_t * buffer, uint32_t * length)) \
    X(VZDeleteFile, int32_t, (KeyHandle handle, VZFileId file))                                    \
    /* *exists: 1 present, 0 absent */                                                             \
    X(VZHasFileExist, int32_t, (KeyHandle handle, VZFileId file, int32_t * exists))                \
    X(VZVerifyUserPin, int32_t, (KeyHandle handle, const char* pin))                               \
    X(VZChangeUserPin, int32_t, (KeyHandle handle, const char* old_pin, const char* new_pin))      \
    /* sets a new user PIN and unlocks it; needs the SO PIN verified */                            \
    X(VZReWriteUserPin, int32_t, (KeyHandle handle, const char* new_pin))                          \
    X(VZVerifySOPin, int32_t, (KeyHandle handle, const char* so_pin))                              \
    X(VZChangeSOPin, int32_t, (KeyHandle handle, const char* old_pin, const char* new_pin))        \
    /* buffer NULL: length receives the serial's length; else copies the serial */                 \
    X(VZGetSerial, int32_t, (KeyHandle handle, char* buffer, uint32_t* length))                    \
    X(VZGetTotalSize, int32_t, (KeyHandle handle, uint32_t * size))                                \
    X(VZGetFreeSize, int32_t, (KeyHandle handle, uint32_t * size))                                 \
    X(VZSetLogType, int32_t, (int32_t type))

/* Function pointer types: PFN_VZConnectDev and so on. */
#define VZ_DECLARE_PFN(name, ret, params) typedef ret(VZAPI* PFN_##name) params;
VZ_ENTRY_POINTS(VZ_DECLARE_PFN)
#undef VZ_DECLARE_PFN

/* Prototypes, for the library that implements them. */
#define VZ_DECLARE_PROTO(name, ret, params) VZ_EXPORT ret VZAPI name params;
VZ_ENTRY_POINTS(VZ_DECLARE_PROTO)
#undef VZ_DECLARE_PROTO

#ifdef __cplusplus
}
#endif

#endif /* ORDELIN_KEYDEV_VZ_HARD_API_H */
