// The escape grammar of pipe mode: what the filter makes of a stream of
// escapes, a detached signature (armored or not) and signed text, read back
// packet by packet as the packet driver reads it; and every grammar error.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "filter/filter.h"
#include "runtime/main.h"
#include "packet-helpers.h"
#include "filter/pipemode.h"
#include "radix64.h"

namespace {

using pkt_test::be;
using pkt_test::old_pkt;
using pkt_test::sub;

// The session marker comes from the quick random source here.
const int previous_random_mode = quick_random_gen(1);

// An unverifiable version 4 signature packet: only its bytes matter here.
std::string signature_packet() {
  const std::string hashed = sub(SIGSUBPKT_SIG_CREATED, be(0x66000000u, 4));
  const std::string unhashed = sub(SIGSUBPKT_ISSUER, be(0x11111111u, 4) + be(0x22222222u, 4));
  return old_pkt(PKT_SIGNATURE, std::string("\x04\x00\x01\x08", 4) + be(hashed.size(), 2) + hashed +
                                    be(unhashed.size(), 2) + unhashed + "\xab\xcd" + std::string("\x00\x08\xff", 3));
}

std::string base64(const std::string &in) {
  char *s = make_radix64_string(reinterpret_cast<const byte *>(in.data()), in.size(), true);
  std::string out(s);
  xfree(s);
  return out;
}

std::string armored(const std::string &bin) {
  const u32 crc = crc24_update(CRC24_INIT, reinterpret_cast<const byte *>(bin.data()), bin.size());
  return "-----BEGIN PGP SIGNATURE-----\n\n" + base64(bin) + "\n=" +
         base64(std::string{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8), static_cast<char>(crc)}) +
         "\n-----END PGP SIGNATURE-----\n";
}

// The filter over the bytes of input; everything it yields, and whether it
// stopped the command.
struct FilterRun {
  std::string out;
  int stop = 0;
};

FilterRun run_filter(const std::string &input) {
  // The filter's blocks have the size of the stream it is pushed on.
  IOBUF a = iobuf_alloc(1, input.size() > 8192 ? input.size() : 8192);
  std::memcpy(a->d.buf, input.data(), input.size());
  a->d.len = input.size();
  pipemode_context_s ctx{};
  EXPECT_EQ(iobuf_push_filter(a, pipemode_filter, &ctx), 0);
  FilterRun r;
  byte buf[1000];
  int n;
  while ((n = iobuf_read(a, buf, sizeof buf)) != -1) {
    r.out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  r.stop = ctx.stop;
  (void)iobuf_close(a);
  return r;
}

std::string control(int code, int op) {
  byte buf[64];
  const size_t n = make_control(buf, code, op);
  return std::string(reinterpret_cast<char *>(buf), n);
}

// The packets of the filter's output as the parser reads them: "C1B" for a
// control packet, "S" for a signature, "L:" and the data for literal data.
std::vector<std::string> packets_of(const std::string &bytes) {
  std::vector<std::string> seen;
  IOBUF a = pkt_test::mem_input(bytes);
  PACKET pkt;
  init_packet(&pkt);
  int rc;
  while ((rc = parse_packet(a, &pkt)) != -1) {
    if (rc) {
      seen.push_back("error");
      break;
    }
    if (pkt.pkttype == PKT_OVX_CONTROL && pkt.pkt.ovx_control->control == CTRLPKT_PIPEMODE &&
        pkt.pkt.ovx_control->datalen == 2) {
      seen.push_back(std::string("C") + static_cast<char>('0' + pkt.pkt.ovx_control->data[0]) +
                     pkt.pkt.ovx_control->data[1]);
    } else if (pkt.pkttype == PKT_SIGNATURE) {
      seen.push_back("S");
    } else if (pkt.pkttype == PKT_PLAINTEXT) {
      PKT_plaintext *pt = pkt.pkt.plaintext;
      EXPECT_EQ(pt->mode, 'b');
      EXPECT_EQ(pt->namelen, 0);
      EXPECT_EQ(pt->timestamp, 0u);
      // Read as the driver reads it: to the end of a partial body, or the
      // count of a definite one.
      std::string data;
      int c;
      while ((pt->is_partial || pt->len) && (c = iobuf_get_byte(pt->buf)) != -1) {
        data += static_cast<char>(c);
        if (!pt->is_partial) {
          pt->len--;
        }
      }
      if (pt->is_partial) {
        pt->buf = nullptr;  // read to its end: nothing left to drain
      }
      seen.push_back("L:" + data);
    } else {
      seen.push_back("type " + std::to_string(pkt.pkttype));
    }
    free_packet(&pkt);
    init_packet(&pkt);
  }
  free_packet(&pkt);
  (void)iobuf_close(a);
  return seen;
}

TEST(Pipemode, SignedText) {
  const std::string sig = signature_packet();
  std::string text;
  for (int i = 0; i < 130; i++) {
    text += "line " + std::to_string(i) + " with @@ in it\n";
  }
  std::string plain = text;
  for (size_t p; (p = plain.find("@@")) != std::string::npos;) {
    plain.erase(p, 1);
  }
  ASSERT_GT(plain.size(), 2 * kPipemodeChunk);  // several chunks and a last one

  const struct {
    const char *what;
    std::string text;
    bool armor;
  } cases[] = {
      {"armored signature, long text", text, true},
      {"binary signature, long text", text, false},
      {"short text", "short\n", true},
      {"empty text", "", true},
      {"exactly one chunk of text", std::string(kPipemodeChunk - 6, 'x'), true},
  };
  for (const auto &c : cases) {
    opt.no_armor = !c.armor;
    const std::string stream = "@<@B" + (c.armor ? armored(sig) : sig) + "@t" + c.text + "@.@>";
    const FilterRun r = run_filter(stream + stream);
    std::string expected_text = c.text;
    for (size_t p; (p = expected_text.find("@@")) != std::string::npos;) {
      expected_text.erase(p, 1);
    }
    // The signature comes out as it was signed, right after the first
    // control packet.
    EXPECT_EQ(r.out.substr(0, control(1, 'B').size() + sig.size()), control(1, 'B') + sig) << c.what;
    const std::vector<std::string> one = {"C1B", "S", "C2B", "L:" + expected_text, "C3B"};
    std::vector<std::string> two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(packets_of(r.out), two) << c.what;
    EXPECT_EQ(r.stop, 1) << c.what;  // the input ended where a stream may end
  }
  opt.no_armor = 0;

  // Other operations pass their data through as they are.
  const FilterRun v = run_filter("@<@Vmessage bytes");
  EXPECT_EQ(v.out, control(1, 'V') + "message bytes");
}

TEST(Pipemode, GrammarErrors) {
  const struct {
    std::string input;
    const char *message;
    int stop;
  } cases[] = {
      {"@<@<", "nested begin of stream", 1},
      {"@x", "invalid escape sequence 0x78 in stream", 1},
      {"@<@B" + signature_packet(), "EOF encountered at wrong state", 1},
      {"@<@Vmessage", "EOF encountered at wrong state", 1},
      {"@<@B@t", "EOF encountered at wrong state", 1},
      {"@<@", "EOF encountered at wrong state", 1},
      {"@B", "invalid state for operation code", 1},
      {"@<@S@t", "invalid state for @t", 1},
      {"@<@E@.", "invalid state for @.", 1},
      {"@>", "invalid state for @>", 1},
      // Outside a signature and its text "@@" is an error like the others.
      {"@<@V@@", "@@ not allowed in current state", 1},
      {"@@", "@@ not allowed in current state", 1},
  };
  for (const auto &c : cases) {
    const ChildResult r = run_in_child([&] {
      const FilterRun run = run_filter(c.input);
      std::printf("%d", run.stop);
      std::fflush(stdout);
      ::_exit(0);
    });
    EXPECT_EQ(r.out, std::to_string(c.stop)) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << ": " << r.err;
  }
}

}  // namespace
