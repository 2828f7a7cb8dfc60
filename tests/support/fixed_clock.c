/* Preloaded into the programs by the tests: a fixed time and process id, so
   that a run with diffusion can be repeated exactly. */
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

time_t time(time_t *t) {
  const char *v = getenv("OMBRETTE_TEST_TIME");
  time_t now = v ? (time_t)atoll(v) : (time_t)1700000000;
  if (t) *t = now;
  return now;
}

pid_t getpid(void) {
  const char *v = getenv("OMBRETTE_TEST_PID");
  return v ? (pid_t)atoi(v) : (pid_t)4242;
}
