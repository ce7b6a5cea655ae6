#pragma once
// HTTPS downloads for the update facility: https only (also after each redirect), bounded size,
// time-outs, and the body handed over piece by piece as it arrives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace kuvra::app::update {

struct HttpOptions {
  // Trusted certificates; empty means the system's CA store. A file given here is the only trust.
  std::filesystem::path ca_file;
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than one byte a second for this long is given up.
  std::chrono::seconds low_speed_time{30};
  long max_redirects = 5;
};

// Called for every piece received, with the total announced by the server (read once, before the
// first piece) or none.
using PieceHandler =
    std::function<void(std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total)>;

// GETs `url` and answers the whole body. A Content-Length above `cap` fails before the body; a body
// that grows past it is cut off. `what` names the document in failure texts.
Result<Bytes> https_get(const std::string& url, std::uint64_t cap, std::string_view what,
                        const HttpOptions& options, const PieceHandler& on_piece = {});

}  // namespace kuvra::app::update
