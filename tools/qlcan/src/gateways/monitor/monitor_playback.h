// What a page shows of a recording at its cursor: the table, the trace and the status, built
// from the recording's index (no replay), in the same shape as a live bus's update so that the
// page's panes draw both alike. Also the opening of a log held in memory, in whatever readable
// format its name or first bytes tell. Pure code: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "monitor_recording.h"
#include "monitor_state.h"

namespace qlcli::monitor {

// Reads the log `bytes` (named `name`, whose extension picks the format; else its first bytes
// do; gzip-compressed text formats are inflated) into `recording`, which is finished after.
// False with `why` when it is no readable log or holds no frame.
bool LoadLog(Recording& recording, std::string_view name, std::string_view bytes, std::string* why);

// The adapter's frame of a recorded one (its first 8 bytes for a longer one).
CanFrame FrameOf(const Recording& recording, const RecordedFrame& recorded);

// Frames looked at, at most, to find a trace's frames that pass the page's filter.
inline constexpr std::size_t kTraceScan = 200000;

// The view at `position` (frames before it are shown): {"rows": every row that passes the
// cursor's filter, "trace": the newest frames that pass it, oldest first, "ids": identifiers}.
// Rows and trace frames as a live bus's update writes them; `names` by row key.
nlohmann::json RecordingView(const Recording& recording, std::size_t position, const Cursor& cursor,
                             const std::unordered_map<uint32_t, std::string>& names,
                             BusState::Annotate annotate, const void* context);

}  // namespace qlcli::monitor
