#pragma once
// The page's commands: the dispatcher the shell calls for every page-to-native call, and the
// bodies of the commands that are neither a connect, the scan nor an update.
#include <memory>
#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "records/records.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

// True when the name is one of the fourteen commands (it is answered, now or later).
bool dispatch_command(shell::Invocation& call);

void disconnect_device(const shell::AppHandle& app, AppState& state);
records::StatusInfo get_status(const AppState& state);
records::RealtimeData get_realtime(AppState& state);
Result<std::vector<records::DataItem>> get_device_info(AppState& state);
Result<std::vector<records::AlarmItem>> get_alarms(AppState& state);
// The brand words of a title: the name before its first space, the rest trimmed as subtitle.
records::BrandInfo brand_info(std::string_view title);
std::string take_connect_error(AppState& state);

}  // namespace kuvra::app
