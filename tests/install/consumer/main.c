/* An application of the installed library: prints the library's version and the adapters found. */
#include <qlcan.h>
#include <stdio.h>

int main(void) {
  uint8_t major = 0, minor = 0;
  if (qlDLL_Version(&major, &minor) != 0) return 1;
  printf("qlcan %u.%u, %d adapter(s)\n", major, minor, (int)qlCAN_ListDevices());
  return 0;
}
