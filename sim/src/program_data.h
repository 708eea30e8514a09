// The driver's program-data record as the simulator reads it: the identity record that
// FT_EE_Read fills and FT_EE_Program takes. Declared here on its own, from the driver's published
// layout (the latest, Version 5), so that the simulator checks a caller's layout instead of
// sharing it. Natural alignment throughout; only the four texts are pointers, so 32-bit hosts
// have every field behind them 16 bytes lower.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlsim.h"

namespace qlsim {

// One block per chip family; Version N of the record ends after block N.
struct Rev4Block {  // Version 0: the original chips
  uint8_t rev4, isoIn, isoOut, pullDownEnable, serNumEnable, usbVersionEnable;
  uint16_t usbVersion;
};
struct Rev5Block {  // Version 1: dual-interface chips
  uint8_t rev5, isoInA, isoInB, isoOutA, isoOutB, pullDownEnable5, serNumEnable5,
      usbVersionEnable5;
  uint16_t usbVersion5;
  uint8_t aIsHighCurrent, bIsHighCurrent, ifaIsFifo, ifaIsFifoTar, ifaIsFastSer, aIsVcp,
      ifbIsFifo, ifbIsFifoTar, ifbIsFastSer, bIsVcp;
};
struct Rev6Block {  // Version 2
  uint8_t useExtOsc, highDriveIos, endpointSize, pullDownEnableR, serNumEnableR, invertTxd,
      invertRxd, invertRts, invertCts, invertDtr, invertDsr, invertDcd, invertRi, cbus0, cbus1,
      cbus2, cbus3, cbus4, rIsD2xx;
};
struct Rev7Block {  // Version 3
  uint8_t pullDownEnable7, serNumEnable7, alSlowSlew, alSchmittInput, alDriveCurrent, ahSlowSlew,
      ahSchmittInput, ahDriveCurrent, blSlowSlew, blSchmittInput, blDriveCurrent, bhSlowSlew,
      bhSchmittInput, bhDriveCurrent, ifaIsFifo7, ifaIsFifoTar7, ifaIsFastSer7, aIsVcp7,
      ifbIsFifo7, ifbIsFifoTar7, ifbIsFastSer7, bIsVcp7, powerSaveEnable;
};
struct Rev8Block {  // Version 4
  uint8_t pullDownEnable8, serNumEnable8, aSlowSlew, aSchmittInput, aDriveCurrent, bSlowSlew,
      bSchmittInput, bDriveCurrent, cSlowSlew, cSchmittInput, cDriveCurrent, dSlowSlew,
      dSchmittInput, dDriveCurrent, aRiIsTxden, bRiIsTxden, cRiIsTxden, dRiIsTxden, aIsVcp8,
      bIsVcp8, cIsVcp8, dIsVcp8;
};
struct Rev9Block {  // Version 5
  uint8_t pullDownEnableH, serNumEnableH, acSlowSlewH, acSchmittInputH, acDriveCurrentH,
      adSlowSlewH, adSchmittInputH, adDriveCurrentH, cbus0H, cbus1H, cbus2H, cbus3H, cbus4H,
      cbus5H, cbus6H, cbus7H, cbus8H, cbus9H, isFifoH, isFifoTarH, isFastSerH, isFt1248H,
      ft1248CpolH, ft1248LsbH, ft1248FlowControlH, isVcpH, powerSaveEnableH;
};

struct ProgramData {
  uint32_t signature1;  // 0x00000000
  uint32_t signature2;  // 0xFFFFFFFF
  uint32_t version;     // 0 to 5: the last chip block the caller's record holds
  uint16_t vendorId, productId;
  char* manufacturer;
  char* manufacturerId;
  char* description;
  char* serialNumber;
  uint16_t maxPower, pnp, selfPowered, remoteWakeup;
  Rev4Block rev4;
  Rev5Block rev5;
  Rev6Block rev6;
  Rev7Block rev7;
  Rev8Block rev8;
  Rev9Block rev9;
};

inline constexpr uint32_t kLatestVersion = 5;

// Where the chip blocks start, and where the record of each Version ends.
inline constexpr size_t kBlocksAt = offsetof(ProgramData, rev4);
inline constexpr size_t kVersionEnd[kLatestVersion + 1] = {
    offsetof(ProgramData, rev5), offsetof(ProgramData, rev6), offsetof(ProgramData, rev7),
    offsetof(ProgramData, rev8), offsetof(ProgramData, rev9),
    offsetof(ProgramData, rev9) + sizeof(Rev9Block)};
// The bytes of every chip block together, as the chip keeps them.
inline constexpr size_t kBlockBytes = kVersionEnd[kLatestVersion] - kBlocksAt;

// The published figures: the size and the end of each Version's record, 64- and 32-bit.
constexpr size_t Published(size_t offset64) {
  return sizeof(void*) == 8 ? offset64 : offset64 - 16;
}
static_assert(offsetof(ProgramData, manufacturer) == 16 && offsetof(ProgramData, maxPower) ==
                                                                 Published(48));
static_assert(kBlocksAt == Published(56) && offsetof(ProgramData, rev4.usbVersion) == Published(62));
static_assert(offsetof(ProgramData, rev5.usbVersion5) == Published(72));
static_assert(kVersionEnd[0] == Published(64) && kVersionEnd[1] == Published(84) &&
              kVersionEnd[2] == Published(103) && kVersionEnd[3] == Published(126) &&
              kVersionEnd[4] == Published(148) && kVersionEnd[5] == Published(175));
static_assert(sizeof(ProgramData) == Published(176) && kBlockBytes == QLSIM_IDENTITY_BLOCKS);

}  // namespace qlsim
