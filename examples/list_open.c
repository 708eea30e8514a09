/* Lists the attached adapters with their serial numbers, opens the first one by its serial number
 * and closes it again. */
#include <stdio.h>

#include "qlcan.h"

int main(void) {
  const int32_t count = qlCAN_ListDevices();
  if (count < 0) {
    fprintf(stderr, "listing failed: the driver lacks an entry point\n");
    return 1;
  }
  printf("%d adapter(s)\n", (int)count);
  /* Having no adapter also ends with exit status 1; past this point the loop runs at least once
     and fills `first`. */
  if (count == 0) return 1;

  char first[64] = "";
  for (int32_t i = 0; i < count; ++i) {
    char serial[64] = "";
    const int32_t status = qlCAN_GetSerial((uint32_t)i, serial);
    if (status != QL_FT_OK) {
      fprintf(stderr, "adapter %d: serial number query failed: %s\n", (int)i,
              qlUSB_StatusName(status));
      return 1;
    }
    printf("  %d: %s\n", (int)i, serial);
    /* `serial` lasts for one pass only, so the first number is copied out for the opening below. */
    if (i == 0) snprintf(first, sizeof first, "%s", serial);
  }

  /* Reached only when every serial number query succeeded: a failure on a later adapter ends the
     program before the first is opened. */
  int32_t status = qlCAN_SerialOpen(first);
  if (status != QL_FT_OK) {
    fprintf(stderr, "opening %s failed: %s\n", first, qlUSB_StatusName(status));
    return 1;
  }
  printf("opened %s\n", first);
  status = qlCAN_Close();
  if (status != QL_FT_OK) {
    fprintf(stderr, "closing %s failed: %s\n", first, qlUSB_StatusName(status));
    return 1;
  }
  printf("closed %s\n", first);
  return 0;
}
