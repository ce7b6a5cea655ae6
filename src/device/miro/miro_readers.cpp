/*
 * Reads a connected device through its link. Each reader except miro_alarms and
 * miro_needs_exception_read first calls begin_reading, which takes the link's library mutex and
 * then libqs4410's gate and keeps both in a ReaderSession until the reader returns. Device
 * information comes from six 40-byte product-information pages cut at fixed offsets, with the
 * library's own QSReadDeviceInfo as the fallback when two or fewer pages answer; a status read
 * afterwards refreshes the link's cycle count and device clock. Exception records are read in
 * batches into the link's alarm cache, deduplicated by key, and miro_alarms serves that cache,
 * reading the device only when it is empty.
 */
#include "device/miro/miro_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "device/miro/miro_records.hpp"
#include "device/miro/miro_text.hpp"
#include "protocol/device_info.hpp"

namespace kuvra::device {
namespace {

using std::chrono::milliseconds;

// Error text of every reader that finds the link without a bound library.
constexpr std::string_view kNoLibrary = "MIRO 库未加载";
// Six pages of 40 bytes make the 240-byte block that info_from_block slices by fixed offsets.
constexpr std::size_t kInfoPages = 6;
constexpr std::size_t kPageSize = 40;
// One exception pass asks for at most 64 records; the loop ends after 12 passes or 25 seconds, and
// only the first 24 records of the first pass are logged raw.
constexpr std::size_t kExceptionBatch = 64;
constexpr int kMaxExceptionPasses = 12;
constexpr std::chrono::seconds kExceptionReadCap{25};
constexpr std::size_t kRawRecordsLogged = 24;

using InfoBlock = std::array<std::uint8_t, kInfoPages * kPageSize>;

// Reads the six pages, each tried twice; the number of pages read.
std::size_t read_info_block(const Qs4410Library& library, MiroClock& clock, InfoBlock& block) {
  // A page is copied to offset page * 40, so each page lands in its own slot even when an earlier
  // page failed; a page failing both attempts keeps the caller's zeros, which decode as empty
  // text.
  std::size_t pages = 0;
  for (std::uint8_t page = 0; page < kInfoPages; ++page) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (const auto bytes = miro_read_info_page(library, page, clock)) {
        // A longer answer is cut to 40 bytes; a shorter one leaves the rest of its slot zero.
        std::copy_n(bytes->begin(), std::min(bytes->size(), kPageSize),
                    block.begin() + page * kPageSize);
        ++pages;
        break;
      }
      // The 80 ms pause follows every failed attempt, the second one included, before the next
      // page.
      clock.sleep_for(milliseconds(80));
    }
  }
  return pages;
}

// Used for fields that must not come out blank; battery_model has no fallback and may stay empty.
std::string text_or(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

protocol::DeviceInfo info_from_block(const InfoBlock& block) {
  protocol::DeviceInfo info;
  // Layout: manufacturer 0..39, model 40..59, serial 60..91, battery maker 92..123, battery model
  // 124..143, production date 144..163, cell serials 164..187 and 188..211.
  info.manufacturer = text_or(miro_text_field(block, 0, 40), "Tamiro");
  info.model = text_or(miro_text_field(block, 40, 20), "RX300");
  info.serial_number = text_or(miro_text_field(block, 60, 32), "Unknown");
  info.battery_maker = text_or(miro_text_field(block, 92, 32), "Unknown");
  info.battery_model = miro_text_field(block, 124, 20);
  info.production_date = miro_production_date(std::span(block).subspan(144, 20));
  // An empty cell serial is skipped, so cell_serials holds zero, one or two entries.
  for (const std::size_t offset : {164, 188}) {
    std::string serial = miro_text_field(block, offset, 24);
    if (!serial.empty()) info.cell_serials.push_back(std::move(serial));
  }
  return info;
}

// The library's own device-information reader, tried three times.
Result<protocol::DeviceInfo> read_info_record(MiroLink& link) {
  // Runs inside the caller's session, so the library mutex and gate are already held.
  log_line("[miro] 逐页读产测信息失败，回退 QSReadDeviceInfo");
  std::string failure;
  // Three tries 300 ms apart; on total failure the text carries the last error code.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) link.clock->sleep_for(milliseconds(300));
    QSDeviceInfo record{};
    const std::int32_t result = link.library->read_device_info(&record);
    if (result != 0) {
      failure = fmt::format("QSReadDeviceInfo 失败，错误码 {}", result);
      continue;
    }
    protocol::DeviceInfo info;
    info.manufacturer = miro_info_text(record.manufacturer, sizeof record.manufacturer);
    info.model = miro_info_text(record.model, sizeof record.model);
    info.serial_number = miro_info_text(record.serial_number, sizeof record.serial_number);
    info.battery_maker = miro_info_text(record.battery_maker, sizeof record.battery_maker);
    info.battery_model = miro_info_text(record.battery_model, sizeof record.battery_model);
    info.production_date = miro_info_text(record.production_date, sizeof record.production_date);
    for (const char* serial : {record.cell1_serial, record.cell2_serial}) {
      const std::string text = miro_info_text(serial, sizeof record.cell1_serial);
      // miro_info_text does not trim, so a serial of only white space is dropped here.
      const std::string_view trimmed = trim_white_space(text);
      if (!trimmed.empty()) info.cell_serials.emplace_back(trimmed);
    }
    // A zero count is not stored, so a count learned earlier survives.
    if (record.cycle_count != 0)
      link.cycle_count.store(record.cycle_count, std::memory_order_relaxed);
    return info;
  }
  return fail(failure);
}

// Example output: "#0[id=5,t=2,i=1,d=0x1F,ts=1000] #1[id=6,...]", with the raw value in hex.
std::string raw_records_text(std::span<const QSDeviceException> records) {
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const QSDeviceException& r = records[i];
    if (i > 0) text += ' ';
    text += fmt::format("#{}[id={},t={},i={},d=0x{:X},ts={}]", i, r.record_id, r.code, r.state,
                        r.raw_value, r.time_ms);
  }
  return text;
}

// Appends the records whose keys are new; the number appended. The caller holds the cache lock.
std::size_t cache_new_records(MiroLink& link, std::span<const QSDeviceException> records) {
  // Each key is searched in the whole cache, including entries appended earlier in this batch, so
  // a duplicate inside one batch is also dropped; the cost grows with cache size times batch size.
  std::size_t added = 0;
  for (const QSDeviceException& record : records) {
    std::string key = miro_dedup_key(record);
    const bool known =
        std::any_of(link.alarm_cache.begin(), link.alarm_cache.end(),
                    [&](const CachedAlarm& cached) { return cached.dedup_key == key; });
    if (known) continue;
    link.alarm_cache.push_back({std::move(key), miro_alarm_from_exception(record)});
    ++added;
  }
  return added;
}

void take_reported_count(MiroLink& link) {
  // Command 0x01 with no payload, waiting up to 1500 ms for type 1; byte 33 of the answer becomes
  // the expected count only when the answer has at least 34 bytes and the byte is nonzero, so a
  // missing answer keeps the previous count.
  const auto status = miro_request(*link.library, 0x01, {}, 1, 1500, *link.clock);
  if (status && status->size() > 33 && (*status)[33] != 0) {
    link.expected_exception_count.store((*status)[33], std::memory_order_relaxed);
  }
}

// The link's library mutex and libqs4410's gate, held for one reader run.
struct ReaderSession {
  // Members are destroyed in reverse order, so the gate lease is released before the library
  // mutex.
  std::unique_lock<std::mutex> lock;
  GateLease lease;
};

Result<ReaderSession> begin_reading(MiroLink& link) {
  // The mutex is taken first so the library check and the gate both happen under it; on any
  // failure the lock unwinds with the returned error.
  std::unique_lock lock(link.library_mutex);
  if (!link.library) return fail(std::string(kNoLibrary));
  auto lease = acquire_qs4410_gate(link.options.gate_wait);
  if (!lease) return fail(lease.error());
  return ReaderSession{std::move(lock), std::move(*lease)};
}

}  // namespace

Result<protocol::RawRealtime> miro_read_status(MiroLink& link) {
  const auto session = begin_reading(link);
  if (!session) return fail(session.error());
  QSDeviceStatus status{};
  if (const std::int32_t result = link.library->read_status(&status); result != 0) {
    return fail(fmt::format("QSReadStatus 失败，错误码 {}", result));
  }
  // The raw device clock is kept; miro_read_device_info converts it to Unix seconds.
  link.device_clock.store(status.rtc, std::memory_order_relaxed);
  return miro_realtime_from_status(status);
}

Result<std::vector<protocol::DataItem>> miro_read_device_info(MiroLink& link) {
  const auto session = begin_reading(link);
  if (!session) return fail(session.error());
  InfoBlock block{};
  const std::size_t pages = read_info_block(*link.library, *link.clock, block);
  protocol::DeviceInfo info;
  // Three or more pages use the block; with pages 0 and 1 alone, pages is 2 and the library reader
  // is used instead.
  if (pages <= 2) {
    log_line(fmt::format("[miro] 产测信息仅读到 {} / {} 页，放弃本次读取", pages, kInfoPages));
    auto record = read_info_record(link);
    if (!record) return fail(record.error());
    info = std::move(*record);
  } else {
    info = info_from_block(block);
  }

  QSDeviceStatus status{};
  // A failed status read is ignored, leaving cycle count and device clock as before; a clock never
  // read gives device_timestamp 0.
  if (link.library->read_status(&status) == 0) {
    if (status.cycle_count != 0)
      link.cycle_count.store(status.cycle_count, std::memory_order_relaxed);
    link.device_clock.store(status.rtc, std::memory_order_relaxed);
  }
  info.cycle_count = link.cycle_count.load(std::memory_order_relaxed);
  info.device_timestamp = miro_clock_to_unix(link.device_clock.load(std::memory_order_relaxed));
  return protocol::device_info_rows(info);
}

Result<std::size_t> miro_read_exceptions(MiroLink& link) {
  const auto session = begin_reading(link);
  if (!session) return fail(session.error());
  // Taken after the session, keeping the nesting library mutex, gate, then alarm cache.
  std::lock_guard cache_lock(link.alarm_cache_mutex);
  MiroClock& clock = *link.clock;

  // Counts down one per call and stops at zero.
  if (const std::uint32_t budget = link.read_budget.load(std::memory_order_relaxed); budget != 0) {
    link.read_budget.store(budget - 1, std::memory_order_relaxed);
  }
  // Read once per call; expected 0 means the device gave no count.
  take_reported_count(link);
  const std::uint32_t expected = link.expected_exception_count.load(std::memory_order_relaxed);

  const auto start = clock.now();
  int retries_left = 2;
  int passes_without_new = 0;
  std::optional<std::string> last_failure;
  for (int pass = 1; pass <= kMaxExceptionPasses; ++pass) {
    // The cap is checked only before a pass, so a pass started just under 25 seconds still runs.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start) >=
        kExceptionReadCap) {
      break;
    }
    std::array<QSDeviceException, kExceptionBatch> records{};
    std::uint32_t count = 0;
    const std::int32_t result =
        link.library->read_exceptions(records.data(), kExceptionBatch, &count);
    if (result != 0) {
      std::string text = fmt::format("QSReadExceptions 失败，错误码 {}", result);
      // A failure text is logged only when it differs from the previous one.
      if (text != last_failure) {
        log_line(fmt::format("[miro] 异常记录第 {} 轮读取失败（{}），已累积 {}/{} 条", pass, text,
                             link.alarm_cache.size(), expected));
        last_failure = std::move(text);
      }
      // Consecutive failures are allowed two retries, so fail, fail, fail ends the loop; any
      // success resets the allowance to two.
      if (retries_left == 0) break;
      --retries_left;
      clock.sleep_for(milliseconds(150));
      continue;
    }
    retries_left = 2;
    // The reported count is clamped to the 64-entry array.
    const auto batch = std::span(records).first(std::min<std::size_t>(count, kExceptionBatch));
    const std::size_t added = cache_new_records(link, batch);
    log_line(fmt::format("[miro] 异常记录第 {} 轮：本轮 {} 条，新增 {}，累积 {}/{} 条", pass,
                         batch.size(), added, link.alarm_cache.size(), expected));
    if (pass == 1) {
      const auto shown = batch.first(std::min(batch.size(), kRawRecordsLogged));
      log_line(fmt::format("[miro] 异常原始（本轮 {} 条，前 {} 条）: {}", batch.size(),
                           shown.size(), raw_records_text(shown)));
    }
    if (added > 0) {
      passes_without_new = 0;
    } else {
      // Example: expected 10 with 6 cached allows four passes without new records; with no count,
      // or the count reached, two such passes end the loop.
      const bool missing = expected != 0 && link.alarm_cache.size() < expected;
      if (++passes_without_new >= (missing ? 4 : 2)) break;
    }
    clock.sleep_for(milliseconds(150));
  }
  // Returns the cache size, entries from earlier calls included; fails only when the cache is
  // empty and some pass failed, since last_failure is not cleared by a later success.
  if (!link.alarm_cache.empty() || !last_failure) return link.alarm_cache.size();
  return fail(*last_failure);
}

Result<std::vector<protocol::AlarmItem>> miro_alarms(MiroLink& link) {
  // The cache lock is released before miro_read_exceptions, which takes the library mutex and then
  // this same non-recursive mutex; holding it across the call would deadlock and invert the lock
  // order.
  bool empty = false;
  {
    std::lock_guard lock(link.alarm_cache_mutex);
    empty = link.alarm_cache.empty();
  }
  if (empty) {
    if (auto read = miro_read_exceptions(link); !read) return fail(read.error());
  }
  std::vector<protocol::AlarmItem> alarms;
  {
    std::lock_guard lock(link.alarm_cache_mutex);
    // Copied under the lock, so the caller gets a snapshot and sorting leaves the cache order
    // untouched.
    for (const CachedAlarm& cached : link.alarm_cache) alarms.push_back(cached.alarm);
  }
  sort_alarms_by_time(alarms);
  return alarms;
}

bool miro_needs_exception_read(MiroLink& link) {
  const std::uint32_t expected = link.expected_exception_count.load(std::memory_order_relaxed);
  std::lock_guard lock(link.alarm_cache_mutex);
  // With a count, true until the cache reaches it; without one, true only while the cache is
  // empty.
  return expected != 0 ? link.alarm_cache.size() < expected : link.alarm_cache.empty();
}

Result<void> miro_sync_time(MiroLink& link) {
  const auto session = begin_reading(link);
  if (!session) return fail(session.error());
  const auto since_1970 =
      std::chrono::duration_cast<milliseconds>(link.clock->system_now().time_since_epoch());
  // A clock before 1970 is sent as 0 ms.
  const std::uint64_t now_ms =
      since_1970.count() > 0 ? static_cast<std::uint64_t>(since_1970.count()) : 0;
  QSTimeSyncResult result{};
  // Only the return code is checked; the filled result is not examined.
  if (const std::int32_t code = link.library->sync_time(now_ms, &result); code != 0) {
    return fail(fmt::format("QSSyncTime 失败，错误码 {}", code));
  }
  return {};
}

}  // namespace kuvra::device
