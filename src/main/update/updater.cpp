#include "main/update/updater.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kuvra::app::update {

Result<Updater> Updater::create(const UpdaterComponent& component, const shell::AppHandle& app) {
  const auto& endpoints = component.settings.endpoints;
  if (endpoints.empty() || endpoints.front().empty()) return fail("未配置更新地址");
  if (!endpoints.front().starts_with("https://")) return fail("更新地址不是 https 地址");
  auto key = parse_public_key_setting(component.settings.public_key);
  if (!key) return fail(key.error());
  auto current = parse_semver(app.config().identity.version);
  if (!current) return fail(fmt::format("本程序的{}", current.error()));

  Updater updater;
  updater.endpoint_ = endpoints.front();
  updater.key_ = *key;
  updater.current_ = std::move(*current);
  updater.options_ = component.options;
  if (updater.options_.platform.empty()) updater.options_.platform = std::string(this_platform());
  updater.app_ = app;
  return updater;
}

namespace {

// Whether `word` stands alone in the comment, between blanks or at its ends.
bool comment_names(std::string_view comment, std::string_view word) {
  size_t start = 0;
  while (start < comment.size()) {
    const size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    if (comment.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<void> Updater::check_signature(const UpdateRecord& update) const {
  if (auto usable = check_signature_key(update.signature, key_); !usable) return usable;
  if (auto signed_comment = check_trusted_comment(update.signature, key_); !signed_comment)
    return signed_comment;
  // The manifest itself is not signed: the signed trusted comment must name the version and the
  // platform, so that no other signed package can be offered under them.
  const std::string& comment = update.signature.trusted_comment;
  if (!comment_names(comment, update.version_text)) {
    return fail(fmt::format("安装包签名的可信注释没有写明版本 {}", update.version_text));
  }
  if (!comment_names(comment, options_.platform)) {
    return fail(fmt::format("安装包签名的可信注释没有写明平台 {}", options_.platform));
  }
  return {};
}

Result<std::optional<UpdateRecord>> Updater::check() const {
  HttpOptions http = options_.http;
  http.time_limit = options_.manifest_time_limit;
  auto body = https_get(endpoint_, options_.manifest_cap, "更新清单", http);
  if (!body) return fail(body.error());
  auto release =
      parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                     options_.platform);
  if (!release) return fail(release.error());
  if (compare_semver(release->version, current_) <= 0) return std::optional<UpdateRecord>();
  // Checked before anyone is told of the release, so that a host without the key cannot announce
  // one.
  if (auto usable = check_signature(*release); !usable) return fail(usable.error());
  return std::optional<UpdateRecord>(std::move(*release));
}

Result<Bytes> Updater::download(const UpdateRecord& update,
                                const ProgressHandler& on_progress) const {
  // A signature that cannot match this key or this release fails before any byte is fetched.
  if (auto usable = check_signature(update); !usable) return fail(usable.error());
  HttpOptions http = options_.http;
  http.min_rate = options_.package_min_rate;
  http.time_limit = package_time_limit();
  PrehashVerifier verifier;
  auto package =
      https_get(update.url, options_.package_cap, "安装包", http,
                [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
                  verifier.update(piece);
                  if (on_progress) on_progress(piece.size(), total);
                });
  if (!package) return fail(package.error());
  if (auto verified = verifier.finish(update.signature, key_); !verified)
    return fail(verified.error());
  return package;
}

std::chrono::milliseconds Updater::package_time_limit() const {
  using std::chrono::milliseconds;
  const std::uint64_t rate = std::max<std::uint64_t>(options_.package_plan_rate, 1);
  auto limit = milliseconds((options_.package_cap * 1000 + rate - 1) / rate);
  // A limit of minutes is told in whole minutes, so the failure text names it exactly.
  constexpr milliseconds kMinute = std::chrono::minutes(1);
  if (limit >= 2 * kMinute) limit = (limit + kMinute - milliseconds(1)) / kMinute * kMinute;
  return limit;
}

Result<void> Updater::install(const Bytes& package) const {
#if defined(__linux__)
  std::filesystem::path folder = options_.install_dir;
  if (folder.empty()) {
    auto program_folder = app_->resource_dir();
    if (!program_folder)
      return fail(fmt::format("找不到程序所在的文件夹: {}", program_folder.error()));
    folder = *program_folder;
  }
  std::filesystem::path program = options_.program_name;
  if (program.empty()) {
    std::error_code error;
    program = std::filesystem::read_symlink("/proc/self/exe", error).filename();
  }
  return install_package(package, folder, options_.limits, options_.before_swap_step, program);
#else
  (void)package;
  return fail("本平台尚不支持自动安装更新");
#endif
}

Result<void> Updater::restart() const {
  if (options_.restart) return options_.restart(*app_);
  return app_->restart();
}

}  // namespace kuvra::app::update
