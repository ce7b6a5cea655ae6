/* A tiny stand-in with libsyxpipe's export names, built in three variants (complete, without
 * SXOpenDevice, without the log exports) to drive the loader and the MIDI link's error paths
 * without MIDI ports. The fake_* exports let a test steer and observe it. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef void (*ReceiveFn)(const uint8_t*, uint32_t);

static char g_ports[8192];
static int32_t g_open_result = 0;
static int32_t g_read_result = 0;
static int32_t g_enum_result = 0;
static int32_t g_level = -1;
static char g_log_file[4096];
static int g_close_calls = 0;
static int g_open_calls = 0;
static uint32_t g_last_write = 0;
static int g_pair_open = 0;
static int32_t g_write_result = 0;

EXPORT void fake_set_ports(const char* text) { strncpy(g_ports, text, sizeof g_ports - 1); }
EXPORT void fake_set_results(int32_t enum_result, int32_t open_result, int32_t read_result) {
  g_enum_result = enum_result;
  g_open_result = open_result;
  g_read_result = read_result;
}
EXPORT void fake_set_write_result(int32_t result) { g_write_result = result; }
EXPORT int32_t fake_log_level(void) { return g_level; }
EXPORT const char* fake_log_file(void) { return g_log_file; }
EXPORT int fake_close_calls(void) { return g_close_calls; }
EXPORT int fake_open_calls(void) { return g_open_calls; }
EXPORT uint32_t fake_last_write(void) { return g_last_write; }
EXPORT void fake_reset(void) {
  g_ports[0] = 0;
  g_enum_result = g_open_result = g_read_result = 0;
  g_level = -1;
  g_log_file[0] = 0;
  g_close_calls = g_open_calls = 0;
  g_last_write = 0;
  g_pair_open = 0;
  g_write_result = 0;
}

EXPORT int32_t SXEnumDevices(char* buffer, uint32_t length) {
  if (!buffer || length == 0) return 6;
  strncpy(buffer, g_ports, length - 1);
  buffer[length - 1] = 0;
  return g_enum_result;
}
#ifndef FAKE_OMIT_OPEN
EXPORT int32_t SXOpenDevice(const char* name) {
  (void)name;
  ++g_open_calls;
  /* Like the library: one port pair per process, a second open answers AlreadyOpen. */
  if (g_pair_open) return 7;
  if (g_open_result == 0) g_pair_open = 1;
  return g_open_result;
}
#endif
EXPORT int32_t SXCloseDevice(void) {
  ++g_close_calls;
  g_pair_open = 0;
  return 0;
}
EXPORT int32_t SXReadDataFromDevice(ReceiveFn callback) {
  (void)callback;
  return g_read_result;
}
EXPORT int32_t SXWriteDataToDevice(const uint8_t* data, uint32_t length, uint32_t timeout_ms) {
  (void)data;
  (void)timeout_ms;
  g_last_write = length;
  return g_write_result;
}
#ifndef FAKE_OMIT_LOG
EXPORT void SXSetLogLevel(int32_t level) { g_level = level; }
EXPORT void SXSetLogFile(const char* path) {
  strncpy(g_log_file, path ? path : "", sizeof g_log_file - 1);
}
#endif
