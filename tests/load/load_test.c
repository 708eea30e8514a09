/* Loads libqlcan.so the way an application does. "refuse": the load must fail with the loader's
 * own error naming the driver. "load": the load succeeds and an export answers. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (strcmp(argv[2], "refuse") == 0) {
    const char* error = dlerror();
    if (library != NULL || error == NULL || strstr(error, "libftd2xx.so") == NULL) {
      fprintf(stderr, "expected a refusal naming libftd2xx.so, got %s\n", library ? "a load" : error);
      return 1;
    }
    printf("refused: %s\n", error);
    return 0;
  }
  if (library == NULL) {
    fprintf(stderr, "load failed: %s\n", dlerror());
    return 1;
  }
  typedef int32_t (*VersionFn)(uint8_t*, uint8_t*);
  VersionFn version = (VersionFn)dlsym(library, "qlDLL_Version");
  uint8_t major = 0, minor = 0;
  if (version == NULL || version(&major, &minor) != 0 || major != 1 || minor != 10) {
    fprintf(stderr, "qlDLL_Version did not answer 1.10\n");
    return 1;
  }
  printf("loaded, version %u.%u\n", major, minor);
  return 0;
}
