#pragma once
// The device scan: the MIRO family's ports, the MIDI tunnel ports and the Bluetooth devices as rows
// of the device list, with the model of each port read by a time-limited probe.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/miro/miro_link.hpp"
#include "main/app_state.hpp"
#include "main/ble_port.hpp"
#include "records/records.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

void start_scan(const shell::AppHandle& app, const std::shared_ptr<AppState>& state);
void run_scan_task(shell::AppHandle app, std::shared_ptr<AppState> state, std::uint64_t token);
// Ends scan `token` once: clears `scanning` and emits "scan://done" unless its watchdog did.
void finish_scan(const shell::AppHandle& app, AppState& state, std::uint64_t token);

// The form in which a MIDI port's name is matched against the strong MIRO ports' names, so that
// names that differ only in letter case (in any script) match.
std::string port_name_key(std::string_view port);

// What the Bluetooth scan's found-callback works on: the scan's row list and seen keys, and the
// application its events go to.
struct BleScanRows {
  std::vector<records::DeviceEntry>& rows;
  std::set<std::string>& seen_keys;
  const shell::AppHandle& app;
};
// Adds a row for a newly found Bluetooth device, or refreshes the signal text of its row, and
// emits "devices://update" with the whole list after each change.
void ble_upsert_device(BleScanRows& scan, const BleFoundDevice& found);

// The ULVO model read of one port (no handshake), or none.
std::optional<std::string> probe_port_model(AppState& state, const std::string& port);
// The probes as the scan waits for them: none when the probe did not answer in time.
std::optional<std::optional<std::string>> probe_model_with_timeout(
    const std::shared_ptr<AppState>& state, const std::string& port);
std::optional<device::ProbeOutcome> probe_miro_with_timeout(const std::shared_ptr<AppState>& state,
                                                            const std::string& port);

}  // namespace kuvra::app
