/* The entry points of the CH9347 bridge's client library as the program binds them by name.
 * Results are 32-bit; non-zero means success where a result is used. */
#ifndef KUVRA_CH9347_API_H
#define KUVRA_CH9347_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called by the library on a thread of its own with the bytes the bridge received. */
typedef void (*CH9347ReceiveCallback)(int32_t kind, const uint8_t* data, uint32_t length);

typedef int32_t (*CH9347OpenDeviceFn)(void);
typedef int32_t (*CH9347CloseDeviceFn)(void);
typedef int32_t (*CH9347ReadDataFromDeviceFn)(CH9347ReceiveCallback callback);
typedef int32_t (*CH9347WriteDataToDeviceFn)(int32_t kind, const uint8_t* data, uint32_t length,
                                             int32_t timeout_ms);
typedef int32_t (*CH9347SetBaudRateFn)(uint32_t baud_rate);
typedef int32_t (*CH9347GetDeviceModeFn)(void);
typedef int32_t (*CH9347GetChipClassFn)(void);
typedef int32_t (*CH9347SetDevCfgFn)(const void* config);
typedef int32_t (*CH9347SetDeviceFilterFn)(const void* filter, int32_t count);

/* The device configuration record: two 16-bit values (the program passes 500 and 1), then zeros. */
typedef struct CH9347DevCfg {
  uint16_t value0;
  uint16_t value1;
  uint8_t reserved[32];
} CH9347DevCfg;

/* The device filter record: 260 bytes; the program puts "*" at byte 132. */
typedef struct CH9347DeviceFilter {
  uint8_t bytes[260];
} CH9347DeviceFilter;

#define CH9347_FILTER_PATTERN_OFFSET 132

#ifdef __cplusplus
}
#endif

#endif /* KUVRA_CH9347_API_H */
