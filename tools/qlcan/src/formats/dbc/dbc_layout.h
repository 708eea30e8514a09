// What the reader derives from a message once its statements are read, shared with the codec
// so that a signal changed later is laid out by the same rules.
#pragma once

#include <optional>
#include <string>

#include "dbc.h"

namespace qlcli::dbc {

// The signal's bytes, shifts and mask in its message; an error when it does not fit.
std::optional<std::string> PlaceSignal(const Message& message, Signal& signal);
// The direct index of labels sorted by raw value, when their raw values lie close together.
void IndexLabels(Signal& signal);
// decodeOrder: every multiplexer before the signals it selects; false when multiplexers
// select each other.
bool OrderSignals(Message& message);
// multiplexed and usedBytes from the placed signals.
void Summarise(Message& message);

}  // namespace qlcli::dbc
