#pragma once
// Making a connection: a chosen device (connect_device) or the first device that answers on any
// link (try_connect_all), with the Bluetooth connect running in the background.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

// What a successful link connect hands to the command that records it.
struct LinkConnection {
  ConnectionKind kind = ConnectionKind::None;
  std::string protocol_label;
  std::optional<std::string> port_name;
};

// The two commands; each answers `responder` itself, once. They run on the shell's runtime. A call
// from a page that its window has since left (`page`) connects nothing.
void connect_device(shell::AppHandle app, std::shared_ptr<AppState> state, std::string id,
                    std::string transport, shell::PageLoad page, shell::Responder responder);
void try_connect_all(shell::AppHandle app, std::shared_ptr<AppState> state, shell::PageLoad page,
                     shell::Responder responder);

// The caller holds the I/O lock and has closed every link.
Result<LinkConnection> connect_midi_port(AppState& state, const std::string& port);
Result<LinkConnection> connect_ch9347(AppState& state);
Result<LinkConnection> try_each_midi(AppState& state);

void ble_background_connect(shell::AppHandle app, std::string id, std::shared_ptr<AppState> state,
                            std::uint32_t generation);
bool is_current_ble_connection(const AppState& state, std::uint32_t generation);

}  // namespace kuvra::app
