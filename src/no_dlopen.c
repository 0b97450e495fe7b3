/* Linked into the static `yav` only. SQLite's extension loader is the one caller of dlopen in
 * the program, and yav never enables extension loading. The link routes that call here
 * (-Wl,--wrap=dlopen), so glibc's static dlopen, which would need the shared libraries of
 * the glibc it was built with at run time, is not linked in at all. */
#include <stddef.h>

void* __wrap_dlopen(const char* file, int mode);

void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
