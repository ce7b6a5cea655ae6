/* libqs4410: the MIRO family's frame protocol over one pair of MIDI ports. */
#ifndef QS4410_H
#define QS4410_H

#include "sysex_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records are owned by the caller; plain structures with natural alignment. */
typedef struct QSDeviceStatus {
  /* Natural alignment leaves padding between fields: one byte after soc, two after voltage, one
     after opaque_byte, one after cell_count and two after cell_voltage, which is how the total
     reaches the 40 bytes checked below. */
  uint8_t soc;        /* % */
  uint16_t soh;       /* 0.01 % */
  uint32_t capacity;  /* mAh */
  uint16_t voltage;   /* mV */
  int32_t current;    /* mA, magnitude */
  double temperature; /* deg C */
  uint8_t opaque_byte;
  uint16_t cycle_count;
  uint8_t cell_count;
  /* The record has room for the voltages of two cells only, as QSDeviceInfo does. */
  uint16_t cell_voltage[2]; /* mV */
  uint32_t rtc;             /* s since 2026-01-01 00:00:00, 0 when not reported */
} QSDeviceStatus;

typedef struct QSDeviceInfo {
  /* Each text array holds at most its size less one byte of text, since the NUL needs a byte: 63
     bytes here, 31 in production_date and 18 in safety_years_text. */
  char manufacturer[64]; /* NUL-terminated UTF-8 */
  char model[64];
  char serial_number[64];
  char battery_maker[64];
  char battery_model[64];
  char cell1_serial[64];
  char cell2_serial[64];
  char production_date[32];
  /* After the eight strings the numbers begin at 480, and current ending at 492 forces four
     padding bytes before temperature at 496. */
  uint8_t cell_count;
  uint32_t capacity;
  int32_t current;
  double temperature;
  uint8_t opaque_byte;
  uint16_t cell_voltage[2];
  uint8_t soc;
  uint16_t cycle_count;
  uint16_t voltage;
  uint8_t exception_count;
  /* Starting at 517, these 19 bytes end the record at 536, a multiple of 8, so no padding follows
     the last field. */
  char safety_years_text[19];
} QSDeviceInfo;

typedef struct QSDeviceException {
  uint32_t record_id;
  uint8_t code; /* 1 over-voltage, 2 over-temperature, 3 under-temperature */
  /* state follows code at 5, and two padding bytes then bring raw_value to its 4-byte boundary at
     8. */
  uint8_t state;
  uint32_t raw_value;
  /* Signed 64 bits, placed at 16 after the four padding bytes that follow raw_value. */
  int64_t time_ms; /* ms since 1970-01-01 UTC */
  char name[32];   /* NUL-terminated UTF-8 */
  char category[32];
  char value_text[32];
} QSDeviceException;

typedef struct QSTimeSyncResult {
  uint64_t host_epoch_ms;
  uint32_t device_rtc_s;
  /* Signed, unlike the two values beside it, so a negative drift can be stored. */
  int64_t drift_s;
} QSTimeSyncResult;

/* These checks turn any change of a field's type or order into a build error; moving rtc ahead of
   cell_voltage, for example, would place it at 32 and fail the rtc check. */
SYSEX_STATIC_ASSERT(sizeof(QSDeviceStatus) == 40, "QSDeviceStatus layout");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, soh) == 2, "QSDeviceStatus.soh");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, capacity) == 4, "QSDeviceStatus.capacity");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, voltage) == 8, "QSDeviceStatus.voltage");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, current) == 12, "QSDeviceStatus.current");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, temperature) == 16, "QSDeviceStatus.temperature");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, opaque_byte) == 24, "QSDeviceStatus.opaque_byte");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, cycle_count) == 26, "QSDeviceStatus.cycle_count");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, cell_count) == 28, "QSDeviceStatus.cell_count");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, cell_voltage) == 30, "QSDeviceStatus.cell_voltage");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceStatus, rtc) == 36, "QSDeviceStatus.rtc");

/* Seven 64-byte strings fill 0 to 448 and production_date fills 448 to 480, which the model,
   cell2_serial and production_date checks pin. */
SYSEX_STATIC_ASSERT(sizeof(QSDeviceInfo) == 536, "QSDeviceInfo layout");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, model) == 64, "QSDeviceInfo.model");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, cell2_serial) == 384, "QSDeviceInfo.cell2_serial");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, production_date) == 448, "QSDeviceInfo.production_date");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, cell_count) == 480, "QSDeviceInfo.cell_count");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, capacity) == 484, "QSDeviceInfo.capacity");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, current) == 488, "QSDeviceInfo.current");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, temperature) == 496, "QSDeviceInfo.temperature");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, opaque_byte) == 504, "QSDeviceInfo.opaque_byte");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, cell_voltage) == 506, "QSDeviceInfo.cell_voltage");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, soc) == 510, "QSDeviceInfo.soc");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, cycle_count) == 512, "QSDeviceInfo.cycle_count");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, voltage) == 514, "QSDeviceInfo.voltage");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, exception_count) == 516, "QSDeviceInfo.exception_count");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceInfo, safety_years_text) == 517, "QSDeviceInfo.safety_years");

/* Three 32-byte strings from 24 end at 88 + 32 = 120, the size checked here. */
SYSEX_STATIC_ASSERT(sizeof(QSDeviceException) == 120, "QSDeviceException layout");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, code) == 4, "QSDeviceException.code");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, state) == 5, "QSDeviceException.state");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, raw_value) == 8, "QSDeviceException.raw_value");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, time_ms) == 16, "QSDeviceException.time_ms");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, name) == 24, "QSDeviceException.name");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, category) == 56, "QSDeviceException.category");
SYSEX_STATIC_ASSERT(offsetof(QSDeviceException, value_text) == 88, "QSDeviceException.value_text");

/* Three 8-byte fields with no padding give the 24 bytes checked here. */
SYSEX_STATIC_ASSERT(sizeof(QSTimeSyncResult) == 24, "QSTimeSyncResult layout");
SYSEX_STATIC_ASSERT(offsetof(QSTimeSyncResult, device_rtc_s) == 8, "QSTimeSyncResult.device_rtc_s");
SYSEX_STATIC_ASSERT(offsetof(QSTimeSyncResult, drift_s) == 16, "QSTimeSyncResult.drift_s");

/* Called on the MIDI driver's thread; the bytes are valid only during the call. */
typedef void (*QSReceiveCallback)(const uint8_t* data, uint32_t length);

/* Returns a SysexLibResult code as int32_t, like each export here declared with an int32_t result. */
SYSEX_API int32_t QSEnumDevices(char* buffer, uint32_t length);
SYSEX_API int32_t QSOpenDevice(const char* name);
/* Either id may be SYSEX_NO_PORT, the shared header's marker for no port. */
SYSEX_API int32_t QSOpenDeviceById(uint32_t output_id, uint32_t input_id);
SYSEX_API int32_t QSOpenBridge(void);
SYSEX_API int32_t QSGetWriteBuffer(uint8_t* buffer, uint32_t length, uint32_t* out_count);
SYSEX_API int32_t QSCloseDevice(void);
SYSEX_API int32_t QSReadData(QSReceiveCallback callback);
SYSEX_API int32_t QSWriteData(const uint8_t* data, uint32_t length, uint32_t timeout_ms);
SYSEX_API int32_t QSSetManufacturerId(const uint8_t* id, uint32_t length);
/* Answers the 16-bit value itself rather than a SysexLibResult code. */
SYSEX_API uint16_t QSCrc16(const uint8_t* data, uint32_t length);
/* Typed uint32_t rather than the int32_t that the result-code exports use. */
SYSEX_API uint32_t QSBuildReport(uint8_t command, const uint8_t* args, uint32_t args_length,
                                 uint8_t* buffer, uint32_t buffer_length);
SYSEX_API int32_t QSParseFrame(const uint8_t* frame, uint32_t length, uint8_t* out_type,
                               uint16_t* out_header_word, const uint8_t** out_payload,
                               uint32_t* out_payload_length);
SYSEX_API int32_t QSSyncTime(uint64_t epoch_ms, QSTimeSyncResult* result);
/* Each record takes 120 bytes by the size check above, so an array of N records spans 120 * N
   bytes. */
SYSEX_API int32_t QSReadExceptions(QSDeviceException* records, uint32_t capacity,
                                   uint32_t* out_count);
SYSEX_API int32_t QSReadDeviceInfo(QSDeviceInfo* info);
/* QSDeviceStatus is 40 bytes, and a caller that declares it in another language must match the
   offsets checked above. */
SYSEX_API int32_t QSReadStatus(QSDeviceStatus* status);
/* Returns void, like QSSetLogFile, so neither reports a result. */
SYSEX_API void QSSetLogLevel(int32_t level);
SYSEX_API void QSSetLogFile(const char* path);

/* Pointer types for binding the exports by name at run time. */
typedef int32_t (*QSEnumDevicesFn)(char*, uint32_t);
/* Binding by name checks no signature, so each pointer type must match its export's declaration
   above exactly, argument for argument. */
typedef int32_t (*QSOpenDeviceFn)(const char*);
typedef int32_t (*QSCloseDeviceFn)(void);
typedef int32_t (*QSReadStatusFn)(QSDeviceStatus*);
typedef int32_t (*QSReadDeviceInfoFn)(QSDeviceInfo*);
typedef int32_t (*QSReadExceptionsFn)(QSDeviceException*, uint32_t, uint32_t*);
typedef int32_t (*QSSyncTimeFn)(uint64_t, QSTimeSyncResult*);
typedef int32_t (*QSSetManufacturerIdFn)(const uint8_t*, uint32_t);
typedef uint32_t (*QSBuildReportFn)(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t);
typedef int32_t (*QSWriteDataFn)(const uint8_t*, uint32_t, uint32_t);
typedef int32_t (*QSReadDataFn)(QSReceiveCallback);
typedef int32_t (*QSParseFrameFn)(const uint8_t*, uint32_t, uint8_t*, uint16_t*, const uint8_t**,
                                  uint32_t*);

#ifdef __cplusplus
}
#endif

#endif /* QS4410_H */
