#include "service/command.h"

#include <cstring>

#include "core/module.h"
#include "link/store.h"

namespace qlcan {

int32_t ServiceAcknowledged(const uint8_t* payload, uint16_t length) {
  if (LinkCommand(payload, length, 1) != Exchange::Answered) return 1;
  ClearResponse();
  return 0;
}

int32_t ServiceFetch(const uint8_t* payload, uint16_t length, uint8_t* buffer) {
  if (LinkCommand(payload, length, 1) != Exchange::Answered) return 0;
  const uint16_t count = PendingResponseLength();
  std::memcpy(buffer, PendingResponse(), count);
  ClearResponse();
  return count;
}

}  // namespace qlcan
