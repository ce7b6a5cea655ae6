#pragma once
// After a connect over the CH9347 bridge, the MIDI tunnel or the MIRO link: the device clock is set
// once, then a poll thread reads the device every second and pushes each result to the page.
#include <chrono>
#include <cstdint>
#include <memory>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

void start_polling(const shell::AppHandle& app, const std::shared_ptr<AppState>& state);
void stop_polling(AppState& state);
// The poll thread's body; ends on its own, or at its next step once `stop` is requested.
void poll_loop(shell::AppHandle app, std::shared_ptr<AppState> state, std::stop_token stop);

// Device clock values: Unix seconds cut to their low 32 bits, 0 before 1970.
std::uint32_t device_seconds(std::chrono::system_clock::time_point wall);
void auto_sync_time(AppState& state);

void start_miro_init(const shell::AppHandle& app, const std::shared_ptr<AppState>& state);
void miro_post_connect_init(shell::AppHandle app, std::shared_ptr<AppState> state,
                            std::uint32_t generation, std::stop_token stop);
void miro_read_alarms_after_connect(AppState& state, const shell::AppHandle& app,
                                    const std::stop_token& stop);

}  // namespace kuvra::app
