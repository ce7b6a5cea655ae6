#include "main/app_state.hpp"

namespace kuvra::app {

AppState::AppState(CoreOptions opts)
    : options(std::move(opts)),
      clock(options.clock ? *options.clock : system_core_clock()),
      miro_link(options.miro_clock ? *options.miro_clock : device::system_miro_clock(),
                options.miro),
      midi_link(options.midi),
      ch9347_link(options.ch9347),
      ble_link(options.ble ? options.ble : make_null_ble_port()),
      pending_update(update::make_pending_update()) {}

ConnectionKind current_kind(const AppState& state) {
  const ConnectionKind kind = state.kind.get();
  switch (kind) {
    case ConnectionKind::Ch9347:
    case ConnectionKind::Midi:
    case ConnectionKind::Ble:
    case ConnectionKind::Miro:
      return kind;
    default:
      return ConnectionKind::None;
  }
}

std::string label_of(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ch9347:
      return kLabelCh9347;
    case ConnectionKind::Midi:
      return kLabelMidi;
    case ConnectionKind::Ble:
      return kLabelBle;
    case ConnectionKind::Miro:
      return kLabelMiro;
    default:
      return {};
  }
}

void disconnect_all(AppState& state) {
  (void)device::ch9347_close(state.ch9347_link);
  (void)device::midi_close(state.midi_link);
  state.ble_link->ble_reset();
  device::miro_close(state.miro_link);
  state.kind.set(ConnectionKind::None);
  state.protocol_label.set({});
}

bool connection_open_or_coming(const AppState& state) {
  // Without the I/O lock, which a connect holds for as long as its device takes: the two reads
  // count only when no connect began or ended between them, or a connect that ran wholly between
  // them would read as neither under way nor made.
  for (;;) {
    const std::uint64_t before = state.connect_changes.load();
    const bool open = state.connecting.load() > 0 || current_kind(state) != ConnectionKind::None;
    if (state.connect_changes.load() == before) return open;
  }
}

std::unique_lock<std::mutex> lock_io(AppState& state) { return std::unique_lock(state.io_lock); }

bool is_miro_connected(const AppState& state) {
  return current_kind(state) == ConnectionKind::Miro;
}

}  // namespace kuvra::app
