/*
 * Runs ULVO request-reply queries against whichever link the current connection kind owns.
 * ulvo_link_for maps each kind either to its transport or to a failure carrying a fixed text. The
 * three read functions share one template, so each returns its query's own result type or that
 * failure.
 */
#include "main/readers.hpp"

#include "protocol/ulvo/queries.hpp"

namespace kuvra::app {

Result<protocol::Transport*> ulvo_link_for(AppState& state, ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ch9347:
      return &state.ch9347_link;
    case ConnectionKind::Midi:
      return &state.midi_link;
    case ConnectionKind::Ble:
      return fail(BLE_PUSH_TEXT);
    case ConnectionKind::Miro:
      return fail(MIRO_SYNC_TEXT);
    // Reached for ConnectionKind::None and for any kind not listed above.
    default:
      return fail(NOT_CONNECTED_TEXT);
  }
}

namespace {

template <typename Query>
auto read_for_kind(AppState& state, Query query) -> decltype(query(state.midi_link)) {
  auto link = ulvo_link_for(state, current_kind(state));
  if (!link) return fail(link.error());
  return query(**link);
}

}  // namespace

Result<protocol::RawRealtime> read_realtime_for_kind(AppState& state) {
  return read_for_kind(state,
                       [](protocol::Transport& link) { return protocol::query_realtime(link); });
}

Result<std::vector<protocol::DataItem>> read_device_info_for_kind(AppState& state) {
  return read_for_kind(state,
                       [](protocol::Transport& link) { return protocol::query_device_info(link); });
}

Result<std::vector<protocol::AlarmItem>> read_alarms_for_kind(AppState& state) {
  return read_for_kind(state,
                       [](protocol::Transport& link) { return protocol::query_exceptions(link); });
}

}  // namespace kuvra::app
