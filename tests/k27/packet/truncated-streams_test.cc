// Every prefix of every peer fixture parses, lists and releases cleanly: the
// readers never run past what the stream holds (the sanitizer build checks
// the memory side) and always reach the end of the input.
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;

namespace {

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  const std::string dir = std::string(ORVIX_TEST_DATA) + "/packets";
  DIR *d = ::opendir(dir.c_str());
  if (!d) {
    return names;
  }
  while (struct dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    for (const char *ext : {".msg", ".sig", ".tsk", ".cert", ".pub", ".sec", ".bin"}) {
      if (n.size() > std::strlen(ext) && n.compare(n.size() - std::strlen(ext), std::string::npos, ext) == 0) {
        names.push_back(dir + "/" + n);
      }
    }
  }
  ::closedir(d);
  return names;
}

// Parses the whole stream; the number of packets seen.
int parse_all(const std::string &s) {
  iobuf_ptr a(mem_input(s));
  PACKET pkt;
  init_packet(&pkt);
  int count = 0, rc;
  // Bounded: each round consumes at least the header byte.
  for (size_t rounds = 0; (rc = parse_packet(a.get(), &pkt)) != -1; rounds++) {
    EXPECT_LE(rounds, s.size());
    if (rounds > s.size()) {
      break;
    }
    count++;
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
  return count;
}

TEST(TruncatedStreams, EveryPrefixOfThePeerFixtures) {
  std::vector<std::string> names = fixtures();
  ASSERT_GE(names.size(), 10u);
  // The listing goes to standard output, here the null device.
  opt.list_packets = 2;
  set_packet_list_mode(1);
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, 1);
  std::string log = stderr_of([&] {
    for (const auto &name : names) {
      std::ifstream f(name, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(data.empty()) << name;
      EXPECT_GT(parse_all(data), 0) << name;
      for (size_t n = 1; n < data.size(); n++) {
        parse_all(data.substr(0, n));
      }
    }
  });
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  set_packet_list_mode(0);
  EXPECT_FALSE(log.empty());
}

}  // namespace
