/*
 * Runs the ULVO queries against ScriptedTransport, whose virtual clock and call log let each test
 * assert the exact clear, write and read calls and the milliseconds they took. Each query clears
 * input, writes its request and reads an acknowledge whose first payload byte is a status. The
 * streaming queries then read reply frames until an end frame, a read time-out or their pass
 * limit. The tests cover how frames fill the realtime record, the alarm list and the device
 * information rows, which errors end an operation, and how query_connection pairs a status probe
 * with the device information stream under deadlines.
 */
#include "protocol/ulvo/queries.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pinned_time_zone.hpp"
#include "scripted_transport.hpp"
#include "test_bytes.hpp"

namespace kuvra::protocol {
namespace {
using testing::command_frame;
using testing::data_frame;
using testing::device_frame;
using testing::hex;
using testing::kAckOk;
using testing::kEnd;
using testing::kScriptedTimeout;
using testing::ScriptedFrame;
using testing::ScriptedTransport;

// These are the call-log entries the scripted write records for the realtime and device
// information requests.
const std::string kRealtimeRequest = "write AA 04 80 01 03 9E";
const std::string kDeviceInfoRequest = "write AA 04 80 01 04 09";

// Every frame gets zero delay, so all of them arrive at the moment of the request and no read
// moves the clock.
std::vector<ScriptedFrame> frames(std::vector<Bytes> list) {
  std::vector<ScriptedFrame> out;
  for (auto& bytes : list) out.push_back({std::move(bytes), 0});
  return out;
}

// The acknowledge read and each stream read use 300 ms time-outs, and with zero delays no virtual
// time passes.
TEST(QueryRealtime, AckThenEndGivesAnEmptyRecord) {
  ScriptedTransport link;
  link.reply(frames({kAckOk, kEnd}));
  const auto record = query_realtime(link);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*record, RawRealtime{});
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", kRealtimeRequest, "read 300", "read 300"}));
  EXPECT_EQ(link.now_ms(), 0u);
}

TEST(QueryRealtime, FillsEveryTagInArrivalOrder) {
  ScriptedTransport link;
  link.reply(frames({
      kAckOk,
      data_frame(1, "02 74 0E 80 0E"),
      data_frame(1, "03 10 0E"),                 // count 3, one entry present
      data_frame(2, "02 FB FF 2C 01 99"),        // -5 and 300; the byte after n entries is ignored
      data_frame(3, "01 02 88 13 F6 FF"),        // type 2, 5.000 V, -10 mA
      data_frame(3, "02 01 E8 03 00 80 04 D0"),  // second entry cut short
      data_frame(4, "01 05 B0 36 E8 03"),
      data_frame(5, "10 27 00 00"),
      data_frame(5, "FF FF FF"),  // too short: power keeps 10000
      data_frame(6, "40 42 0F 00"),
      data_frame(7, "37"),
      command_frame(7, ""),  // empty: soc back to 0
      data_frame(8, "5F"),
      command_frame(1, ""),    // empty counted list: skipped
      data_frame(7, ""),       // five bytes: too short to parse, skipped
      data_frame(9, "01 02"),  // unknown tag: skipped
      command_frame(8, "60"),  // a tag may also travel as the command of a 0x80 frame
      kEnd,
  }));
  const auto record = query_realtime(link);
  ASSERT_TRUE(record.has_value()) << record.error();
  // Counted lists add up across frames, and a frame with fewer entries than its count keeps only
  // the whole ones: "03 10 0E" adds just 0x0E10 = 3600 after 3700 and 3712. A port entry is a type
  // byte, a 16-bit voltage and a signed 16-bit current, so "02 01 E8 03 00 80 04 D0" gives 1, 1000
  // and -32768 and drops the last three bytes. A later frame overwrites a scalar, so soh ends at
  // 0x60.
  RawRealtime expected;
  expected.cell_voltages = {3700, 3712, 3600};
  expected.temperatures = {-5, 300};
  expected.in_types = {2, 1};
  expected.in_voltages = {5000, 1000};
  expected.in_currents = {-10, -32768};
  expected.out_types = {5};
  expected.out_voltages = {14000};
  expected.out_currents = {1000};
  expected.power = 10000;
  expected.energy = 1000000;
  expected.soc = 0;
  expected.soh = 0x60;
  EXPECT_EQ(*record, expected);
}

// The acknowledge comes at 40 ms and the soc frame 120 ms later. The third 300 ms read then finds
// nothing, so the stream ends at 40 + 120 + 300 = 460 ms.
TEST(QueryRealtime, SilentDeviceEndsTheStream300MsAfterItsLastFrame) {
  ScriptedTransport link;
  link.reply({{kAckOk, 40}, {data_frame(7, "50"), 120}});
  const auto record = query_realtime(link);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->soc, 0x50);
  EXPECT_EQ(link.now_ms(), 40u + 120u + 300u);
  EXPECT_EQ(link.calls(), (std::vector<std::string>{"clear", kRealtimeRequest, "read 300",
                                                    "read 300", "read 300"}));
}

// The malformed frame uses up one of the twenty passes, so only 19 of the 25 cell frames are read.
// The log holds clear, write, the acknowledge read and 20 stream reads.
TEST(QueryRealtime, StopsAfterTwentyPassesWithoutAnEndFrame) {
  std::vector<Bytes> stream = {kAckOk, hex("55 03 80 00 D2")};  // a malformed frame still counts
  for (int i = 0; i < 25; ++i) stream.push_back(data_frame(1, "01 74 0E"));
  ScriptedTransport link;
  link.reply(frames(stream));
  const auto record = query_realtime(link);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->cell_voltages.size(), 19u);
  EXPECT_EQ(link.calls().size(), 2u + 1u + 20u);
}

// Each case holds one query reduced to success or error, its scripted reply and the expected error
// text.
struct AckCase {
  const char* name;
  std::function<Result<void>(Transport&)> run;
  std::vector<Bytes> reply;
  const char* error;  // nullptr: success
};

// These wrappers drop the decoded value but keep the error text, so queries with different result
// types fit one case table.
Result<void> realtime(Transport& link) {
  auto r = query_realtime(link);
  return r ? Result<void>{} : fail(r.error());
}
Result<void> device_info(Transport& link) {
  auto r = query_device_info(link);
  return r ? Result<void>{} : fail(r.error());
}
Result<void> exceptions(Transport& link) {
  auto r = query_exceptions(link);
  return r ? Result<void>{} : fail(r.error());
}
Result<void> timestamp(Transport& link) { return set_timestamp(link, 1735689600); }

// An empty acknowledge payload counts as success. A data frame read in the acknowledge's place is
// judged the same way, so its first body byte 02 becomes a failure status. Realtime, device
// information and alarms print the status in decimal, while set_timestamp prints it in hex. Parse
// errors carry a prefix for each query.
TEST(Acknowledge, StatusAndParseErrorsEndTheOperation) {
  const Bytes ack_status_2 = hex("55 05 80 02 03 02 37");
  const Bytes ack_empty = device_frame(0x80, hex("03"));
  const Bytes short_frame = hex("55 03 80 00 D2");
  const AckCase cases[] = {
      {"realtime, empty ack payload", realtime, {ack_empty, kEnd}, nullptr},
      {"realtime, status 2", realtime, {ack_status_2}, "Realtime query failed: 2"},
      {"realtime, data frame taken as ack",
       realtime,
       {data_frame(1, "02 74 0E 80 0E")},
       "Realtime query failed: 2"},
      {"realtime, malformed ack",
       realtime,
       {short_frame},
       "Realtime ACK parse error: Packet too short: 5"},
      {"realtime, silent", realtime, {}, kScriptedTimeout},
      {"device info, status 2", device_info, {ack_status_2}, "DeviceInfo query failed: 2"},
      {"device info, malformed ack",
       device_info,
       {short_frame},
       "DeviceInfo ACK parse error: Packet too short: 5"},
      {"exceptions, status 2", exceptions, {ack_status_2}, "Alarm query failed: 2"},
      {"exceptions, malformed ack",
       exceptions,
       {short_frame},
       "Alarm ACK parse error: Packet too short: 5"},
      {"timestamp, accepted", timestamp, {kAckOk}, nullptr},
      {"timestamp, status 0x1F",
       timestamp,
       {device_frame(0x80, hex("02 1F"))},
       "SetTimestamp failed: 0x1F"},
      {"timestamp, malformed ack",
       timestamp,
       {hex("5A 05 80 02 02 00 00")},
       "SetTimestamp ACK parse error: Invalid head: 0x5A"},
  };
  // Each case gets a fresh link, so no script, clock or call log carries over.
  for (const auto& c : cases) {
    ScriptedTransport link;
    link.reply(frames(c.reply));
    const auto result = c.run(link);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Without an end frame each stream stops after its own number of passes: 20 for the realtime
// values and the alarms, 50 for the device information.
TEST(ReplyStreams, EachStopsAfterItsPassLimit) {
  const struct {
    const char* name;
    std::function<Result<void>(Transport&)> run;
    Bytes frame;
    const char* ack_read;
    std::size_t passes;
  } cases[] = {
      {"realtime", realtime, data_frame(1, "01 74 0E"), "read 300", 20},
      {"device info", device_info, command_frame(0x26, "05"), "read 1000", 50},
      {"alarms", exceptions, data_frame(0x60, "01 02 F6 FF 00 00 00 00 01"), "read 1000", 20},
  };
  // Eighty copies of the same frame are more than any pass limit. The expected log is clear, the
  // request write, the acknowledge read with its own time-out, then exactly `passes` reads of 300
  // ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> stream(80, c.frame);
    stream.insert(stream.begin(), kAckOk);
    ScriptedTransport link;
    link.reply(frames(stream));
    ASSERT_TRUE(c.run(link).has_value());
    std::vector<std::string> expected = {"clear", link.calls().at(1), c.ack_read};
    expected.insert(expected.end(), c.passes, "read 300");
    EXPECT_EQ(link.calls(), expected);
  }
}

// A failing write comes back as is and no acknowledge read follows it. A failing clear stops the
// query before the request is written.
TEST(Acknowledge, LinkErrorsComeBackUnchanged) {
  ScriptedTransport failing_write;
  failing_write.fail_write(0, "写入失败");
  EXPECT_EQ(query_exceptions(failing_write).error(), "写入失败");
  EXPECT_EQ(failing_write.calls().size(), 2u);  // clear, write; no read

  ScriptedTransport failing_clear;
  failing_clear.fail_clear("清空失败");
  EXPECT_EQ(set_timestamp(failing_clear, 1).error(), "清空失败");
  EXPECT_EQ(failing_clear.calls(), std::vector<std::string>{"clear"});
}

// 1735689600 is 0x67748580, sent low byte first as 80 85 74 67. Only the 500 ms acknowledge read
// is made, and the scripted end frame is never read.
TEST(SetTimestamp, SendsLittleEndianSecondsAndReadsOnlyTheAck) {
  ScriptedTransport link;
  link.reply(frames({kAckOk, kEnd}));
  ASSERT_TRUE(set_timestamp(link, 1735689600).has_value());
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", "write AA 08 81 05 02 80 85 74 67 6B", "read 500"}));
}

// Alarm frames need at least nine body bytes and any extra ones are ignored. Tags 0x60 to 0x62 are
// read whether they come as data frames or as commands of 0x80 frames, and 0x63 is skipped. F6 FF
// reads as -10 under 0x61 but as 0xFFF6 under 0x60 and 0x62, and 00 E1 F5 05 is little-endian
// 100000000.
TEST(QueryExceptions, ReadsAlarmFramesOfNineBytesOrMore) {
  ScriptedTransport link;
  link.reply(frames({
      kAckOk,
      data_frame(0x61, "01 02 F6 FF 00 E1 F5 05 01"),
      data_frame(0x60, "01 02 F6 FF 00 00 00 00 01"),
      command_frame(0x62, "03 04 10 00 00 00 00 00 02 AA"),
      data_frame(0x62, "05 06 F6 FF 00 00 00 00 03"),  // unsigned under 0x62 as under 0x60
      data_frame(0x60, "01 02 F6 FF 00 00 00 00"),     // 8 bytes: skipped
      data_frame(0x63, "01 02 F6 FF 00 00 00 00 01"),
      kEnd,
  }));
  const auto alarms = query_exceptions(link);
  ASSERT_TRUE(alarms.has_value()) << alarms.error();
  const std::vector<AlarmItem> expected = {
      {1, 2, -10, 0, 100000000, 1},
      {1, 2, 0xFFF6, 0, 0, 1},
      {3, 4, 16, 0, 0, 2},
      {5, 6, 0xFFF6, 0, 0, 3},
  };
  EXPECT_EQ(*alarms, expected);
  EXPECT_EQ(link.calls()[1], "write AA 04 80 01 05 38");
  EXPECT_EQ(link.calls()[2], "read 1000");
}

// The zone is pinned to UTC+8, so the timestamp row shows 1 as 08:00:01. run wraps the stream in
// an OK acknowledge and an end frame, and a failed query gives no rows.
class QueryDeviceInfo : public testing::PinnedTimeZone {
 protected:
  std::vector<DataItem> run(std::vector<Bytes> stream) {
    stream.insert(stream.begin(), kAckOk);
    stream.push_back(kEnd);
    link.reply(frames(stream));
    auto rows = query_device_info(link);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<DataItem>{});
  }
  // When no row has the name, this returns "<missing>", so tests can assert that a row is absent.
  static std::string value_of(const std::vector<DataItem>& rows, const std::string& param) {
    for (const auto& row : rows) {
      if (row.param == param) return row.value;
    }
    return "<missing>";
  }
  ScriptedTransport link;
};

TEST_F(QueryDeviceInfo, FillsTheRecordAndBuildsItsRows) {
  const auto rows = run({
      command_frame(0x21, "00 02 4B 75"),
      command_frame(0x21, "01 02 76 72 61"),
      command_frame(0x22, "50 42 2D 32 30"),
      command_frame(0x23, "D6 D0"),
      command_frame(0x24, "24 05 17"),
      command_frame(0x25, "10 21 01 00"),
      command_frame(0x26, "05"),
      command_frame(0x27, "03"),
      command_frame(0x28, "0C 00 00 00"),
      command_frame(0x29, "01 02 03 04"),
      command_frame(0x31, "43 65 6C 6C"),
      command_frame(0x32, "32 31 37"),
      command_frame(0x40, "01 00 00 00"),
      command_frame(0x41, "04 03 02 01"),
      command_frame(0x47, "01 00 00 02"),
      command_frame(0x43, "03 00 00 00"),
      command_frame(0x44, "00 04 00 00"),
      command_frame(0x45, "00 00 05 00"),
      command_frame(0x46, "06 00 00 07"),
      command_frame(0x42, "01 00 00"),     // too short: stays empty
      command_frame(0x26, ""),             // too short: keeps 5
      command_frame(0x28, "0D 00 00 00"),  // a later frame replaces
  });
  // Multi-part texts carry a part index and a part count before their bytes, so "00 02 4B 75" and
  // "01 02 76 72 61" join to "Kuvra". The date bytes 24 05 17 print as their hex digits. 10 21 01
  // 00 is little-endian 74000. Of the two cycle counts, the later 13 wins. Rows keep a fixed order
  // whatever the arrival order, so 0x47, sent before 0x43, still ends the list. 0x43 to 0x47 print
  // their bytes last to first, as "03 00 00 00" gives 0.0.0.3.
  const std::vector<DataItem> expected = {
      {"生产厂商", "Kuvra"},
      {"型号", "PB-20"},
      {"序列号", "中"},
      {"生产日期", "2024-05-17"},
      {"额定能量", "74000 mWh"},
      {"安全年限", "5 years"},
      {"电池类型", "磷酸铁锂"},
      {"电池厂商", "Cell"},
      {"电池型号", "217"},
      {"电芯循环次数", "13 次"},
      {"时间戳", "1 (1970-01-01 08:00:01)"},
      {"协议芯片版本", "1.2.3.4"},
      {"MCU芯片版本", "0.0.0.3"},
      {"通信模块版本", "0.0.4.0"},
      {"无线充电软件版本", "0.5.0.0"},
      {"硬件版本", "7.0.0.6"},
      {"固件版本", "2.0.0.1"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(link.calls()[1], kDeviceInfoRequest);
  EXPECT_EQ(link.calls()[2], "read 1000");
}

// The joined cell text loses its first byte, so "XAB" plus "CD" gives "ABCD", and 0x3A adds "E" to
// cell 1 after a comma. 0x36 lands in cell 3, so the count is 3 and cell 2 shows the placeholder
// text.
TEST_F(QueryDeviceInfo, CellItemsDropTheirFirstByteAndJoinBothTexts) {
  const auto rows = run({
      command_frame(0x34, "00 02 58 41 42"), command_frame(0x34, "01 02 43 44"),
      command_frame(0x3A, "07 45"), command_frame(0x36, "41"),  // one byte: nothing is dropped
  });
  EXPECT_EQ(value_of(rows, "电芯数量"), "3");
  EXPECT_EQ(value_of(rows, "电芯1 编码"), "ABCD, E");
  EXPECT_EQ(value_of(rows, "电芯2 编码"), "未设置");
  EXPECT_EQ(value_of(rows, "电芯3 编码"), "A");
}

// 0x3C fills cell 3 after dropping its 00 byte. The count follows the highest cell, cells 1 and 2
// show the placeholder, and the production date comes from the serial text.
TEST_F(QueryDeviceInfo, OnlyCellThreeLeavesTwoEmptyCellsBeforeIt) {
  const auto rows = run({command_frame(0x3B + 1, "00 58 59 5A 47 41 35 2D 31")});
  EXPECT_EQ(value_of(rows, "电芯数量"), "3");
  EXPECT_EQ(value_of(rows, "电芯1 编码"), "未设置");
  EXPECT_EQ(value_of(rows, "电芯2 编码"), "未设置");
  EXPECT_EQ(value_of(rows, "电芯3 编码"), "XYZGA5-1");
  EXPECT_EQ(value_of(rows, "电芯3 生产日期"), "2026-10-05");
}

// The parts share one assembler: the 0x21 parts replace the half-built 0x34 item, and the later
// 0x34 part 1 has no part 0. So no cell item exists and the count row is absent, while the 0x21
// text still completes as "Ku".
TEST_F(QueryDeviceInfo, ATextPartBetweenCellPartsDiscardsTheCellItem) {
  const auto rows = run({
      command_frame(0x34, "00 02 58 41 42"),
      command_frame(0x21, "00 02 4B"),
      command_frame(0x21, "01 02 75"),
      command_frame(0x34, "01 02 43 44"),
  });
  EXPECT_EQ(value_of(rows, "生产厂商"), "Ku");
  EXPECT_EQ(value_of(rows, "电芯数量"), "<missing>");
}

// The 0x33 text "ABCK8P-1, ,B2" splits on commas and drops the blank entry, which leaves two
// cells; the first cell's date comes from its serial.
TEST_F(QueryDeviceInfo, CellSerialTextGivesCellsWhenNoCellItemCame) {
  const auto rows = run({command_frame(0x33, "41 42 43 4B 38 50 2D 31 2C 20 2C 42 32")});
  EXPECT_EQ(value_of(rows, "电芯数量"), "2");
  EXPECT_EQ(value_of(rows, "电芯1 生产日期"), "2029-08-23");
  EXPECT_EQ(value_of(rows, "电芯2 编码"), "B2");
}

class QueryConnection : public ::testing::Test {
 protected:
  // run passes the link's virtual clock, so query_connection's deadlines follow the scripted time.
  Result<std::string> run() { return query_connection(link, link.clock()); }
  ScriptedTransport link;
};

// The status arrives at 30 ms inside the first 100 ms read. The acknowledge comes at 40 ms and the
// data frame is read at 40. The next 100 ms read times out at 140, and then both model parts are
// read at 190, which completes "PB-20" with no further read: 30 + 10 + 150 = 190.
TEST_F(QueryConnection, ReadyStatusThenModelText) {
  link.reply({{hex("55 06 80 03 01 00 01 54"), 30}});
  link.reply({{kAckOk, 10},
              {data_frame(0x01, "02 74 0E 80 0E"), 0},
              {command_frame(0x22, "00 02 50 42"), 150},
              {command_frame(0x22, "01 02 2D 32 30"), 0}});
  const auto model = run();
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(*model, "PB-20");
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", "write AA 04 80 01 01 FC", "read 100", "clear",
                                      kDeviceInfoRequest, "read 1000", "read 100", "read 100",
                                      "read 100", "read 100"}));
  EXPECT_EQ(link.now_ms(), 30u + 10u + 150u);
}

struct ProbeFailure {
  const char* name;
  std::vector<ScriptedFrame> status_reply;
  std::vector<ScriptedFrame> info_reply;
  const char* error;
  std::uint64_t elapsed_ms;
};

// An empty status payload is reported as 0x01. Without a 0x80 frame carrying command 1, the status
// reads give up at 500 ms, since data frames, end frames and other commands don't count. The model
// wait ends at once on an end frame, or after 2000 ms.
TEST_F(QueryConnection, FailsWithItsThreeMessages) {
  const ProbeFailure cases[] = {
      {"status 2", {{command_frame(0x01, "02"), 0}}, {}, "设备未就绪，连接查询结果: 0x02", 0},
      {"empty status payload",
       {{command_frame(0x01, ""), 0}},
       {},
       "设备未就绪，连接查询结果: 0x01",
       0},
      {"no status frame", {}, {}, "Connection query timeout", 500},
      {"data frames are no status",
       {{data_frame(0x01, "00"), 0},
        {device_frame(0x90, hex("00")), 0},
        {command_frame(0x03, "00"), 0}},
       {},
       "Connection query timeout",
       500},
      {"end frame before the model",
       {{command_frame(0x01, "00"), 0}},
       {{kAckOk, 0}, {command_frame(0x21, "41"), 0}, {kEnd, 0}},
       "未读取到设备型号",
       0},
      {"model never comes",
       {{command_frame(0x01, "00"), 0}},
       {{kAckOk, 0}},
       "未读取到设备型号",
       2000},
  };
  for (const auto& c : cases) {
    ScriptedTransport probe;
    // reply returns the transport, so both scripts chain: the first answers the status request and
    // the second the device information request.
    probe.reply(c.status_reply).reply(c.info_reply);
    const auto model = query_connection(probe, probe.clock());
    ASSERT_FALSE(model.has_value()) << c.name;
    EXPECT_EQ(model.error(), c.error) << c.name;
    EXPECT_EQ(probe.now_ms(), c.elapsed_ms) << c.name;
  }
}

// The 100 ms reads time out at 100, 200, 300 and 400. The frame at 450 carries command 2, so it is
// no status, and the last read is cut to the 50 ms left before the 500 ms deadline.
TEST_F(QueryConnection, StatusReadsAreCutToTheDeadline) {
  link.reply({{command_frame(0x02, "00"), 450}});
  EXPECT_EQ(run().error(), "Connection query timeout");
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", "write AA 04 80 01 01 FC", "read 100", "read 100",
                                      "read 100", "read 100", "read 100", "read 50"}));
}

TEST_F(QueryConnection, DeviceInfoAcknowledgeErrorsUseItsMessages) {
  link.reply({{command_frame(0x01, "00"), 0}});
  // The acknowledge's CRC byte 00 is wrong, and the error carries the device information prefix
  // rather than a connection one.
  link.reply({{hex("55 05 80 02 04 02 00"), 0}});
  EXPECT_EQ(run().error(), "DeviceInfo ACK parse error: Checksum verification failed");
}

}  // namespace
}  // namespace kuvra::protocol
