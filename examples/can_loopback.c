/* Opens the first adapter by its serial number, sets up its CAN side, sends a few frames with
 * standard and extended identifiers and prints every frame received back, in candump notation:
 * "(seconds.milliseconds of the adapter's time stamp) qlcan0 ID#DATA". A node does not receive
 * its own frames: the frames come back when another node on the bus repeats them, as the
 * simulator does with QLSIM_ECHO=1. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qlcan.h"

/* Identifiers above the 11-bit range are extended ones (29 bits), printed with 8 hex digits. */
static int IsExtended(uint32_t id) {
  return (id & 0x1FFFFFFFu) > 0x7FFu;
}

static void PrintFrame(uint32_t id, uint8_t dlc, const uint8_t data[8], uint32_t stamp) {
  printf("(%u.%03u) qlcan0 ", (unsigned)(stamp / 1000), (unsigned)(stamp % 1000));
  if (IsExtended(id)) {
    printf("%08X#", (unsigned)(id & 0x1FFFFFFFu));
  } else {
    printf("%03X#", (unsigned)id);
  }
  for (int i = 0; i < dlc && i < 8; ++i) printf("%02X", data[i]);
  printf("\n");
}

int main(void) {
  static const struct {
    uint32_t id;
    uint8_t dlc;
    uint8_t data[8];
  } frames[] = {
      {0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
      {0x7FF, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {0x1ABCDEF0, 2, {0xCA, 0xFE}},
      {0x00000001, 0, {0}},
  };
  const int sent = (int)(sizeof frames / sizeof frames[0]);

  const int32_t count = qlCAN_ListDevices();
  if (count <= 0) {
    fprintf(stderr, "no adapter found\n");
    return 1;
  }
  char serial[64] = "";
  int32_t status = qlCAN_GetSerial(0, serial);
  if (status != QL_FT_OK) {
    fprintf(stderr, "serial number query failed: %s\n", qlUSB_StatusName(status));
    return 1;
  }
  status = qlCAN_SerialOpen(serial);
  if (status != QL_FT_OK) {
    fprintf(stderr, "opening %s failed: %s\n", serial, qlUSB_StatusName(status));
    return 1;
  }
  printf("opened %s\n", serial);

  int failed = 0;
  if (qlCAN_Init(0, 0) != 0) {
    fprintf(stderr, "the adapter did not acknowledge the CAN set-up\n");
    failed = 1;
  }
  for (int i = 0; i < sent && !failed; ++i) {
    if (qlCAN_Send(frames[i].id, frames[i].dlc, frames[i].data, 0) != 0) {
      fprintf(stderr, "sending frame %d failed\n", i);
      failed = 1;
    }
  }

  /* The frames come back as the adapter receives them; give them two seconds at most. */
  int received = 0;
  const time_t deadline = time(NULL) + 2;
  while (!failed && received < sent && time(NULL) <= deadline) {
    uint32_t id = 0, stamp = 0;
    uint8_t dlc = 0, data[8];
    const int32_t result = qlCAN_Recv(&id, &dlc, data, &stamp);
    if (result == 0) {
      PrintFrame(id, dlc, data, stamp);
      ++received;
    } else if (result != 1) {
      fprintf(stderr, "receiving failed: %d\n", (int)result);
      failed = 1;
    }
  }
  printf("received %d of %d\n", received, sent);

  qlCAN_Close();
  printf("closed %s\n", serial);
  return failed || received != sent;
}
