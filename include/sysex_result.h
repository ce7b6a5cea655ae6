/* Result codes and export helpers shared by libsyxpipe and libqs4410. */
#ifndef SYSEX_RESULT_H
#define SYSEX_RESULT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(SYSEX_BUILDING_LIBRARY)
#define SYSEX_API __declspec(dllexport)
#else
#define SYSEX_API
#endif
#else
#define SYSEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define SYSEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SYSEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Every export answers one of these as a plain int32_t; 8 is not used. Where the MIDI system can
   fail as a whole (a JACK server that cannot be reached), a port listing or an open answers
   OpenFailed: a listing that could not be made is never an empty list. */
#ifdef __cplusplus
enum class SysexLibResult : int32_t {
  Ok = 0,
  NoMatchingPort = 1,
  OpenFailed = 2,
  NotOpen = 3,
  SendFailed = 4,
  NoAnswer = 5,
  InvalidArgument = 6,
  AlreadyOpen = 7,
  BadAnswer = 9,
};
#else
typedef enum SysexLibResult {
  SysexLibResult_Ok = 0,
  SysexLibResult_NoMatchingPort = 1,
  SysexLibResult_OpenFailed = 2,
  SysexLibResult_NotOpen = 3,
  SysexLibResult_SendFailed = 4,
  SysexLibResult_NoAnswer = 5,
  SysexLibResult_InvalidArgument = 6,
  SysexLibResult_AlreadyOpen = 7,
  SysexLibResult_BadAnswer = 9
} SysexLibResult;
#endif

/* Port number that stands for "no port" in the open-by-id exports. */
#define SYSEX_NO_PORT 0xFFFFFFFFu

#endif /* SYSEX_RESULT_H */
