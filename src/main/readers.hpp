#pragma once
// The ULVO reads of the connected device, routed by the connection kind. The caller holds the I/O
// lock.
#include <vector>

#include "common/result.hpp"
#include "main/app_state.hpp"
#include "protocol/records.hpp"

namespace kuvra::app {

inline constexpr const char* BLE_PUSH_TEXT = "BLE 通道数据由设备主动推送，无需请求-应答";
inline constexpr const char* MIRO_SYNC_TEXT =
    "MIRO 通道数据由 libqs4410 同步 API 读取，不走 ULVO 请求-应答";
inline constexpr const char* NOT_CONNECTED_TEXT = "未连接设备";

// The ULVO link of a kind, or the fixed text why there is none.
Result<protocol::Transport*> ulvo_link_for(AppState& state, ConnectionKind kind);

Result<protocol::RawRealtime> read_realtime_for_kind(AppState& state);
Result<std::vector<protocol::DataItem>> read_device_info_for_kind(AppState& state);
Result<std::vector<protocol::AlarmItem>> read_alarms_for_kind(AppState& state);

}  // namespace kuvra::app
