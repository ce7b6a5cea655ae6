#include "main/update/http_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kuvra::app::update {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t cap = 0;
  const PieceHandler* on_piece = nullptr;
  Bytes body;
  bool started = false;
  std::optional<std::uint64_t> total;
  bool over_cap = false;
  long bad_status = 0;
  // The pace: each window from the secure connection on must bring `window_bytes`.
  std::chrono::milliseconds window{0};
  std::uint64_t min_rate = 0;
  std::chrono::milliseconds time_limit{0};
  bool secured = false;
  Clock::time_point window_start;
  std::uint64_t bytes_at_window_start = 0;
  bool too_slow = false;
};

// The bytes a window must bring: the floor rate over the window, and never nothing at all.
std::uint64_t window_bytes(const Transfer& t) {
  std::uint64_t rate = t.min_rate;
  // A package whose size is announced need only arrive within the overall limit: half the rate
  // that takes passes a link that stalls for half of each window.
  if (t.total && t.time_limit.count() > 0) {
    rate = std::min<std::uint64_t>(
        rate, *t.total * 1000 / (2 * static_cast<std::uint64_t>(t.time_limit.count())));
  }
  rate = std::max<std::uint64_t>(rate, 1);
  return std::max<std::uint64_t>(rate * static_cast<std::uint64_t>(t.window.count()) / 1000, 1);
}

// libcurl calls this at least about once a second, also while nothing arrives.
int on_pace(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t.secured) {
    // The connection and its handshake have their own time-out; the pace is counted from when the
    // secure connection stands.
    curl_off_t secured_at = 0;
    curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &secured_at);
    if (secured_at <= 0) return 0;
    t.secured = true;
    t.window_start = now;
    t.bytes_at_window_start = t.body.size();
    return 0;
  }
  if (now - t.window_start < t.window) return 0;
  if (t.body.size() - t.bytes_at_window_start < window_bytes(t)) {
    t.too_slow = true;
    return 1;
  }
  t.window_start = now;
  t.bytes_at_window_start = t.body.size();
  return 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.started) {
    t.started = true;
    // A redirect's own body never reaches here; this is the final answer's status.
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t.bad_status = status;
      return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) t.total = static_cast<std::uint64_t>(announced);
  }
  if (t.body.size() + length > t.cap) {
    t.over_cap = true;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.body.insert(t.body.end(), bytes, bytes + length);
  if (*t.on_piece) (*t.on_piece)(std::span(bytes, length), t.total);
  return length;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} 字节", bytes);
}

std::string duration_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms >= 120'000 && ms % 60'000 == 0) return fmt::format("{} 分钟", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{} 秒", ms / 1000);
  return fmt::format("{} 毫秒", ms);
}

}  // namespace

Result<Bytes> https_get(const std::string& url, std::uint64_t cap, std::string_view what,
                        const HttpOptions& options, const PieceHandler& on_piece) {
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail(fmt::format("下载{}失败: 无法创建 HTTP 会话", what));
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.curl = curl;
  transfer.cap = cap;
  transfer.on_piece = &on_piece;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.connect_timeout).count()));
  transfer.window = options.low_speed_time;
  transfer.min_rate = options.min_rate;
  transfer.time_limit = options.time_limit;
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_pace);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (options.time_limit.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  // The bytes as sent: the signature covers them, and the announced total must stay their size.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("下载{}失败: 超过大小上限 {}", what, size_text(cap)));
  }
  if (transfer.too_slow) {
    const std::uint64_t floor =
        window_bytes(transfer) * 1000 / static_cast<std::uint64_t>(options.low_speed_time.count());
    return fail(fmt::format("下载{}失败: 速度过慢，{}内平均每秒不到 {}", what,
                            duration_text(options.low_speed_time), size_text(floor)));
  }
  // Until the secure connection stands, a time-out is the connect one, unless the overall limit
  // is the shorter; from then on only the overall limit remains.
  curl_off_t secured_after = 0;
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secured_after);
  if (code == CURLE_OPERATION_TIMEDOUT && options.time_limit.count() > 0 &&
      (secured_after > 0 || options.time_limit <= options.connect_timeout)) {
    return fail(
        fmt::format("下载{}失败: 超过 {}仍未下载完成", what, duration_text(options.time_limit)));
  }
  if (transfer.bad_status != 0) {
    return fail(fmt::format("下载{}失败: 服务器答复 HTTP {}", what, transfer.bad_status));
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return fail(fmt::format("下载{}失败: 服务器答复 HTTP {}", what, status));
  }
  if (code != CURLE_OK) {
    return fail(
        fmt::format("下载{}失败: {}", what, error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  if (!transfer.started) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail(fmt::format("下载{}失败: 服务器答复 HTTP {}", what, status));
  }
  return std::move(transfer.body);
}

}  // namespace kuvra::app::update
