// Loading the reader libraries: which PC/SC and CT-API libraries are
// accepted, and what a refused one logs.
#include <gtest/gtest.h>

#include <string>

#include "card/apdu.h"
#include "card/reader.h"

namespace {

// Evaluated during static initialisation. The stub libraries are looked up in a directory beside
// the one the build passes in as ORVIX_TEST_DRIVERS.
const std::string modules = std::string(ORVIX_TEST_DRIVERS) + "/../modules/";

// Captures stderr around this one call. The text must be fetched before the next capture starts,
// because gtest allows only one stderr capturer at a time. The null argument names no port, so the
// libraries set in opt decide what is opened.
std::string open_and_log(int *slot) {
  testing::internal::CaptureStderr();
  *slot = apdu_open_reader(nullptr);
  return testing::internal::GetCapturedStderr();
}

TEST(OpenReader, PcscWithoutSetTimeoutIsAccepted) {
  std::string lib = modules + "pcsc_stub.so";
  opt.pcsc_driver = lib.c_str();
  // Starts at 0 so that the -1 expected below must have been written by the call.
  int slot = 0;
  std::string log = open_and_log(&slot);
  EXPECT_EQ(slot, -1);
  // Loaded: it is the service that failed, and the slot is free again.
  EXPECT_NE(log.find("pcsc_establish_context failed: internal error (0x80100001)"),
            std::string::npos)
      << log;
  int used = 1;
  EXPECT_EQ(apdu_enum_reader(0, &used), 0);
  EXPECT_EQ(used, 0);
}

TEST(OpenReader, PcscWithoutReconnectIsRefused) {
  std::string lib = modules + "pcsc_noreconnect.so";
  opt.pcsc_driver = lib.c_str();
  int slot = 0;
  std::string log = open_and_log(&slot);
  EXPECT_EQ(slot, -1);
  // The closing parenthesis and newline are part of the searched text, so a report with more or
  // fewer than twelve digits fails as well.
  EXPECT_NE(log.find("apdu_open_reader: invalid PC/SC driver (111110111110)\n"),
            std::string::npos)
      << log;
}

TEST(OpenReader, MissingLibraries) {
  opt.pcsc_driver = "/nonexistent/libpcsc.so";
  int slot = 0;
  std::string log = open_and_log(&slot);
  EXPECT_EQ(slot, -1);
  EXPECT_NE(log.find("apdu_open_reader: failed to open driver `/nonexistent/libpcsc.so': "),
            std::string::npos)
      << log;
  // Once a CT-API driver is named only CT-API readers are opened.
  opt.ctapi_driver = "/nonexistent/libct.so";
  // The PC/SC path from above is still set, so the message without a quoted path shows that the
  // CT-API branch was taken.
  log = open_and_log(&slot);
  EXPECT_EQ(slot, -1);
  EXPECT_NE(log.find("apdu_open_reader: failed to open driver: "), std::string::npos) << log;
  // opt is shared by the whole test program; a driver name left here would send later opens down
  // the CT-API path.
  opt.ctapi_driver = nullptr;
}

TEST(PcscErrors, TextsAndStatusValues) {
  // The last two rows separate two fallbacks: 0x80100018 has the form of a PC/SC code but no text
  // of its own, while 0x12345 lacks the 0x801 prefix and counts as invalid.
  const struct {
    long code;
    const char *text;
    int sw;
  } rows[] = {
      {0, "okay", 0},
      {0x80100002, "cancelled", SW_HOST_ABORTED},
      {0x80100006, "no memory", SW_HOST_OUT_OF_CORE},
      {0x80100008, "insufficient buffer", SW_HOST_INVALID_VALUE},
      {0x80100009, "unknown reader", SW_HOST_GENERAL_ERROR},
      {0x8010000A, "timeout", SW_HOST_CARD_IO_ERROR},
      {0x8010000B, "sharing violation", SW_HOST_LOCKING_FAILED},
      {0x8010000C, "no smartcard", SW_HOST_NO_CARD},
      {0x80100069, "removed card", SW_HOST_NO_CARD},
      {0x8010006A, "inserted card", SW_HOST_GENERAL_ERROR},
      {0x80100018, "unknown PC/SC error code", SW_HOST_GENERAL_ERROR},
      {0x12345, "invalid PC/SC error code", SW_HOST_GENERAL_ERROR},
  };
  for (const auto &r : rows) {
    EXPECT_STREQ(pcsc_error_string(r.code), r.text) << std::hex << r.code;
    EXPECT_EQ(pcsc_error_to_sw(r.code), r.sw) << std::hex << r.code;
  }
  EXPECT_STREQ(ct_error_string(-128), "HTSI error");
  EXPECT_STREQ(ct_error_string(-10), "transmission error");
  EXPECT_STREQ(ct_error_string(-2), "unknown CT-API error");
}

}  // namespace
