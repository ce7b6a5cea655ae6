#pragma once
// The Bluetooth central on Linux: BlueZ over D-Bus. The bus connection is made on first use, so a
// machine without a bus or without BlueZ only sees error texts, never a failed start; a connection
// the bus daemon dropped is made afresh on the next use.
#include <memory>
#include <mutex>
#include <string>

#include "device/ble/ble_central.hpp"
#include "device/ble/ble_frame.hpp"

namespace kuvra::device::ble {

struct BluezOptions {
  std::string bus_address;            // empty: the system bus
  std::string service = "org.bluez";  // the bus name BlueZ owns
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(BluezOptions options = {});
  ~BluezCentral() override;

  BleResult<std::vector<std::string>> adapters(const BleCancel& cancel) override;
  BleResult<void> start_scan(const std::string& adapter, const BleCancel& cancel) override;
  void stop_scan(const std::string& adapter, const BleCancel& cancel) override;
  BleResult<std::vector<std::string>> peripherals(const std::string& adapter,
                                                  std::optional<Limit> limit,
                                                  const BleCancel& cancel) override;
  BleResult<std::optional<BleAdvertisement>> advertisement(const std::string& peripheral,
                                                           const BleCancel& cancel) override;
  BleAddress address(const std::string& peripheral) override;
  BleResult<void> connect(const std::string& peripheral, Limit limit,
                          const BleCancel& cancel) override;
  void disconnect(const std::string& peripheral, Limit limit) override;
  BleResult<void> discover_services(const std::string& peripheral, Limit limit,
                                    const BleCancel& cancel) override;
  BleResult<std::vector<BleService>> services(const std::string& peripheral,
                                              const BleCancel& cancel) override;
  BleResult<std::shared_ptr<BleNotificationStream>> notifications(
      const std::string& peripheral) override;
  BleResult<void> subscribe(const std::string& peripheral, const BleCharacteristic& c, Limit limit,
                            const BleCancel& cancel) override;
  BleResult<void> write(const std::string& peripheral, const BleCharacteristic& c,
                        std::span<const std::uint8_t> bytes, Limit limit,
                        const BleCancel& cancel) override;

  struct Bus;

 private:
  BleResult<std::shared_ptr<Bus>> bus();

  BluezOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Bus> bus_;
};

}  // namespace kuvra::device::ble
