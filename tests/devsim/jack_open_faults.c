// Preloaded into a simulator by the tests: the first KUVRA_JACK_OPEN_FAILS JACK client opens of
// the process fail as a busy machine's can while the server runs, the later ones go through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jack/jack.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>

jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status,
                                ...) {
  static atomic_int opened;
  const char* fails = getenv("KUVRA_JACK_OPEN_FAILS");
  if (fails != NULL && atomic_fetch_add(&opened, 1) < atoi(fails)) {
    if (status != NULL) *status = (jack_status_t)(JackFailure | JackServerFailed);
    return NULL;
  }
  typedef jack_client_t* (*Open)(const char*, jack_options_t, jack_status_t*, ...);
  const Open real = (Open)dlsym(RTLD_NEXT, "jack_client_open");
  if (options & JackServerName) {
    va_list args;
    va_start(args, status);
    const char* server = va_arg(args, const char*);
    va_end(args);
    return real(name, options, status, server);
  }
  return real(name, options, status);
}
