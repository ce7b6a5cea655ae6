#include "main/update/update.hpp"

namespace kuvra::app::update {

// Until the facility is built, no update is ever published.
class PendingUpdate {};

std::shared_ptr<PendingUpdate> make_pending_update() { return std::make_shared<PendingUpdate>(); }

std::shared_ptr<void> make_updater_component(const shell::UpdaterSettings&) { return nullptr; }

void startup_update_check(shell::AppHandle, std::shared_ptr<PendingUpdate>) {}

void check_and_download_update(shell::AppHandle, PendingUpdate&) {}

void check_update_cmd(shell::Invocation& call, std::shared_ptr<PendingUpdate>) {
  call.responder.resolve(nullptr);
}

void install_update(shell::Invocation& call, std::shared_ptr<PendingUpdate>) {
  call.responder.reject("已是最新版本");
}

}  // namespace kuvra::app::update
