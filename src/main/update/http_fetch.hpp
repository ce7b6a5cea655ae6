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
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Once the secure connection stands, a transfer that brings fewer than `min_rate` bytes a second
  // over a whole window of `low_speed_time` is given up; with an announced size and a time limit,
  // the floor is at most half the rate that brings it within the limit; at least one byte a window.
  std::chrono::milliseconds low_speed_time{std::chrono::seconds(30)};
  std::uint64_t min_rate = 1;
  // The whole transfer, connecting included, must end within this time; zero: no such limit.
  std::chrono::milliseconds time_limit{0};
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
