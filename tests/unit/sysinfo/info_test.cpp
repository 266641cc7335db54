/*
 * Pins the two encodings of the host information record, MessagePack byte for byte and JSON
 * character for character. One filled record serves all three tests, so a value changed there has
 * to be changed in the expected bytes and in the expected text too. The round trip adds the
 * decoding direction, which the exact comparisons leave out.
 */
#include "sysinfo/info.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/msgpack.hpp"

namespace veyra::sysinfo {
namespace {

using namespace std::string_literals;

Info filledInfo() {
  Info info;
  info.OS = "linux";
  info.Kernel = "6.1.0-18-amd64";
  info.Arch = "x86_64";
  info.SystemTime = 1700000000;  // 0x6553f100
  info.CPUPercent = "12.50 %";
  info.MemoryTotal = "15 G";
  info.MemoryFree = "9 G";
  info.MemoryUsedPercent = "38.21 %";
  // Two entries, so the expected bytes carry the array header 0x92 followed by two four-entry
  // maps.
  info.DiskInfos = {{"/", "98 G", "40 G", "57.14 %"}, {"/opt", "98 G", "40 G", "57.14 %"}};
  info.NetTotalSent = 123456789;         // 0x075bcd15
  // One more than 32 bits can hold: a counter cut to 32 bits would come out as 0.
  info.NetTotalReceived = 4294967296u;   // 0x100000000
  return info;
}

// Written out from the MessagePack format: fixmap/fixstr/fixarray headers
// as hex, key and value texts as they stand. The time stamp and counters
// take the 9-byte forms even where a shorter one exists (for 0 it would be
// the single byte 0x00), and an empty disk list is nil.
TEST(InfoMsgpack, ExactBytes) {
  struct Case {
    const char* name;
    Info info;
    std::string bytes;
  };
  // A short text's header is 0xa0 plus its length: "Kernel" has 6 characters and gets 0xa6, the 14
  // of the kernel version give 0xae. Header and text are separate literals because a hex escape
  // takes in all hex digits that follow, so the A of "Arch" would become part of "\xa4". The s
  // suffix applies to the whole joined literal and keeps the zero bytes inside the numbers, where
  // a plain C string would end.
  const Case cases[] = {
      {"filled", filledInfo(),
       "\x8b"s                                                   // map, 11 entries
       "\xa2" "OS" "\xa5" "linux"                                //
       "\xa6" "Kernel" "\xae" "6.1.0-18-amd64"                   //
       "\xa4" "Arch" "\xa6" "x86_64"                             //
       "\xaa" "SystemTime" "\xd3\x00\x00\x00\x00\x65\x53\xf1\x00"s  //
       "\xaa" "CPUPercent" "\xa7" "12.50 %"                      //
       "\xab" "MemoryTotal" "\xa4" "15 G"                        //
       "\xaa" "MemoryFree" "\xa3" "9 G"                          //
       "\xb1" "MemoryUsedPercent" "\xa7" "38.21 %"               //
       "\xa9" "DiskInfos" "\x92"                                 // array, 2 maps
       "\x84"                                                    //
       "\xa8" "DiskName" "\xa1" "/"                              //
       "\xa9" "DiskTotal" "\xa4" "98 G"                          //
       "\xa8" "DiskFree" "\xa4" "40 G"                           //
       "\xaf" "DiskUsedPercent" "\xa7" "57.14 %"                 //
       "\x84"                                                    //
       "\xa8" "DiskName" "\xa4" "/opt"                           //
       "\xa9" "DiskTotal" "\xa4" "98 G"                          //
       "\xa8" "DiskFree" "\xa4" "40 G"                           //
       "\xaf" "DiskUsedPercent" "\xa7" "57.14 %"                 //
       "\xac" "NetTotalSent" "\xcf\x00\x00\x00\x00\x07\x5b\xcd\x15"s  //
       "\xb0" "NetTotalReceived" "\xcf\x00\x00\x00\x01\x00\x00\x00\x00"s},
      {"empty", Info{},
       "\x8b"s                                                   // every field, none omitted
       "\xa2" "OS" "\xa0"                                        //
       "\xa6" "Kernel" "\xa0"                                    //
       "\xa4" "Arch" "\xa0"                                      //
       "\xaa" "SystemTime" "\xd3\x00\x00\x00\x00\x00\x00\x00\x00"s  //
       "\xaa" "CPUPercent" "\xa0"                                //
       "\xab" "MemoryTotal" "\xa0"                               //
       "\xaa" "MemoryFree" "\xa0"                                //
       "\xb1" "MemoryUsedPercent" "\xa0"                         //
       "\xa9" "DiskInfos" "\xc0"                                 //
       "\xac" "NetTotalSent" "\xcf\x00\x00\x00\x00\x00\x00\x00\x00"s  //
       "\xb0" "NetTotalReceived" "\xcf\x00\x00\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as hex so that a mismatch prints readable digits instead of raw
    // bytes.
    EXPECT_EQ(codec::hexEncode(codec::toMsgpack(c.info)), codec::hexEncode(c.bytes));
  }
}

TEST(InfoMsgpack, RoundTrip) {
  Info back;
  // Decoding starts from a default record, so a field the decoder skipped would keep its default
  // and fail the comparison.
  ASSERT_TRUE(codec::fromMsgpack(codec::toMsgpack(filledInfo()), back));
  EXPECT_EQ(back, filledInfo());
}

TEST(InfoJson, KeysInDeclarationOrder) {
  Info info = filledInfo();
  info.DiskInfos.resize(1);
  // JSON keys start in lower case except OS and CPUPercent, while MessagePack uses the member
  // names unchanged. Comparing the whole text fixes the key order and the absence of spaces as
  // well.
  EXPECT_EQ(codec::toJsonText(info),
            R"({"OS":"linux","kernel":"6.1.0-18-amd64","arch":"x86_64","systemTime":1700000000,)"
            R"("CPUPercent":"12.50 %","memoryTotal":"15 G","memoryFree":"9 G",)"
            R"("memoryUsedPercent":"38.21 %","diskInfos":[{"diskName":"/","diskTotal":"98 G",)"
            R"("diskFree":"40 G","diskUsedPercent":"57.14 %"}],"netTotalSent":123456789,)"
            R"("netTotalReceived":4294967296})");
}

}  // namespace
}  // namespace veyra::sysinfo
