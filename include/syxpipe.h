/* libsyxpipe: a byte tunnel over one pair of MIDI ports, one SysEx message per payload. */
#ifndef SYXPIPE_H
#define SYXPIPE_H

#include "sysex_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the MIDI driver's thread; the bytes are valid only during the call. */
typedef void (*SXReceiveCallback)(const uint8_t* data, uint32_t length);

SYSEX_API int32_t SXEnumDevices(char* buffer, uint32_t length);
SYSEX_API int32_t SXOpenDevice(const char* name);
SYSEX_API int32_t SXOpenDeviceById(uint32_t output_id, uint32_t input_id);
SYSEX_API int32_t SXOpenDeviceByFd(int32_t fd);
SYSEX_API int32_t SXOpenBridge(void);
SYSEX_API int32_t SXGetWriteBuffer(uint8_t* buffer, uint32_t length, uint32_t* out_count);
SYSEX_API int32_t SXCloseDevice(void);
SYSEX_API int32_t SXReadDataFromDevice(SXReceiveCallback callback);
SYSEX_API int32_t SXWriteDataToDevice(const uint8_t* data, uint32_t length, uint32_t timeout_ms);
SYSEX_API int32_t SXSetManufacturerId(const uint8_t* id, uint32_t length);
SYSEX_API void SXSetLogLevel(int32_t level);
SYSEX_API void SXSetLogFile(const char* path);

/* Pointer types for binding the exports by name at run time. */
typedef int32_t (*SXEnumDevicesFn)(char*, uint32_t);
typedef int32_t (*SXOpenDeviceFn)(const char*);
typedef int32_t (*SXOpenDeviceByIdFn)(uint32_t, uint32_t);
typedef int32_t (*SXCloseDeviceFn)(void);
typedef int32_t (*SXReadDataFromDeviceFn)(SXReceiveCallback);
typedef int32_t (*SXWriteDataToDeviceFn)(const uint8_t*, uint32_t, uint32_t);
typedef int32_t (*SXSetManufacturerIdFn)(const uint8_t*, uint32_t);
typedef void (*SXSetLogLevelFn)(int32_t);
typedef void (*SXSetLogFileFn)(const char*);

#ifdef __cplusplus
}
#endif

#endif /* SYXPIPE_H */
