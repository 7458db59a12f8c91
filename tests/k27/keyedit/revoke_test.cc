// The reason for a revocation: the dialogue answered on a command
// descriptor (which answers are taken, which are asked again, what the
// description becomes), the subpacket it makes, and the minimal key that
// accompanies a certificate.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-run.h"
#include "iobuf.h"
#include "runtime/options.h"
#include "packet-helpers.h"
#include "packet/packet.h"
#include "keyedit/revoke.h"
#include "runtime/status.h"
#include "util.h"

namespace {

using pkt_test::be;
using pkt_test::old_pkt;
using pkt_test::sub;

// Runs the dialogue in a child with answers on the command descriptor.
// Output: the questions asked by prompt key, then "=> " and the code and
// description chosen (or "cancel"), then "left-over" when answers remained.
std::string dialogue(int key_rev, int cert_rev, int hint, const std::string &answers) {
  ChildResult r = run_in_child([&] {
    opt = ovx_options{};
    tty_no_terminal(1);
    int fds[2];
    if (::pipe(fds) || ::write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) {
      return;
    }
    ::close(fds[1]);
    opt.command_fd = fds[0];
    int status[2];
    if (::pipe(status)) {
      return;
    }
    set_status_fd(status[1]);
    revocation_reason_info *reason = ask_revocation_reason(key_rev, cert_rev, hint);
    set_status_fd(-1);
    ::close(status[1]);
    std::string lines = child_run_detail::drain(status[0]);
    std::string out;
    for (size_t pos = 0; (pos = lines.find("GET_", pos)) != std::string::npos;) {
      const size_t blank = lines.find(' ', pos);
      const size_t end = lines.find('\n', blank);
      out += lines.substr(blank + 1, end - blank - 1) + " ";
      pos = end;
    }
    if (reason) {
      char code[8];
      std::snprintf(code, sizeof code, "%02x", reason->code);
      out += std::string("=> ") + code + " [" + (reason->desc ? reason->desc : "(null)") + "]";
    } else {
      out += "=> cancel";
    }
    release_revocation_reason_info(reason);
    char c;
    if (::read(fds[0], &c, 1) == 1) {
      out += " left-over";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    ::_exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(RevocationReason, Dialogue) {
  const std::string code = "ask_revocation_reason.code ", text = "ask_revocation_reason.text ",
                    okay = "ask_revocation_reason.okay ";
  struct Case {
    int key_rev, cert_rev, hint;
    std::string answers, expected;
  } cases[] = {
      // Each key reason with its code; "4" is not offered in the key menu.
      {1, 0, 1, "0\n\ny\n", code + text + okay + "=> 00 [(null)]"},
      {1, 0, 1, "4\n1\n\ny\n", code + code + text + okay + "=> 02 [(null)]"},
      {1, 0, 1, "2\n\ny\n", code + text + okay + "=> 01 [(null)]"},
      {1, 0, 1, "3\n\ny\n", code + text + okay + "=> 03 [(null)]"},
      // The user-ID menu offers 0 and 4 only.
      {0, 1, 0, "1\n4\n\ny\n", code + code + text + okay + "=> 20 [(null)]"},
      // An empty answer takes the hint; without a hint it is asked again.
      {1, 0, 1, "\n\ny\n", code + text + okay + "=> 02 [(null)]"},
      {0, 1, 0, "\n0\n\ny\n", code + code + text + okay + "=> 00 [(null)]"},
      // Leading digits count, blanks around the answer do not, letters first are invalid.
      {1, 0, 1, "2abc\n\ny\n", code + text + okay + "=> 01 [(null)]"},
      {1, 0, 1, "x1\n  3  \n\ny\n", code + code + text + okay + "=> 03 [(null)]"},
      // "q" cancels at once, as does the end of the input.
      {1, 0, 1, "q\n", code + "=> cancel"},
      {1, 0, 1, "Quit\n", code + "=> cancel"},
      {1, 0, 1, "", code + "=> cancel"},
      // Two lines joined by one "\n", trailing blanks cut, no final newline.
      {1, 0, 1, "1\nfirst line  \nsecond\t\n\ny\n", code + text + text + text + okay + "=> 02 [first line\nsecond]"},
      // Control characters inside a line are escaped.
      {1, 0, 1, "1\na\x01" "b\n\ny\n", code + text + text + okay + "=> 02 [a\\x01b]"},
      // A no shows the menu again and forgets the description.
      {1, 0, 1, "1\nold text\n\nn\n2\n\ny\n",
       code + text + text + okay + code + text + okay + "=> 01 [(null)]"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dialogue(c.key_rev, c.cert_rev, c.hint, c.answers), c.expected) << c.answers;
  }
}

// The data of the reason subpacket that the callback adds, "none" when it
// adds none.
std::string reason_subpacket(revocation_reason_info *reason) {
  PKT_signature sig{};
  sig.version = 4;
  EXPECT_EQ(revocation_reason_build_cb(&sig, reason), 0);
  size_t n = 0;
  const byte *p = parse_sig_subpkt(sig.hashed, SIGSUBPKT_REVOC_REASON, &n);
  std::string data = p ? std::string(reinterpret_cast<const char *>(p), n) : "none";
  EXPECT_EQ(parse_sig_subpkt(sig.unhashed, SIGSUBPKT_REVOC_REASON, &n), nullptr);
  xfree(sig.hashed);
  xfree(sig.unhashed);
  return data;
}

TEST(RevocationReason, Subpacket) {
  char two_lines[] = "line one\nline two";
  revocation_reason_info with_text{0x02, two_lines};
  EXPECT_EQ(reason_subpacket(&with_text), std::string("\x02line one\nline two"));
  revocation_reason_info bare{0x20, nullptr};
  EXPECT_EQ(reason_subpacket(&bare), std::string("\x20"));
  revocation_reason_info none_given{0x00, nullptr};
  EXPECT_EQ(reason_subpacket(&none_given), std::string(1, '\0'));
  EXPECT_EQ(reason_subpacket(nullptr), "none");
}

// ---- The minimal key -----------------------------------------------------------

// A version-4 RSA key body; its key ID is computed when the block is read.
std::string key_body(unsigned seed) {
  return std::string("\x04", 1) + be(0x60000000u, 4) + "\x01" + std::string("\x00\x40", 2) +
         be(0x80000000u | seed, 4) + be(0x12345601u + seed, 4) + std::string("\x00\x02\x03", 3);
}

// An unverifiable version-4 signature of class cls by issuer, marked with
// tag in its creation time so that the output can be told apart.
std::string sig(int cls, const u32 *issuer, unsigned tag) {
  const std::string hashed = sub(SIGSUBPKT_SIG_CREATED, be(0x66000000u + tag, 4));
  const std::string unhashed = sub(SIGSUBPKT_ISSUER, be(issuer[0], 4) + be(issuer[1], 4));
  return old_pkt(PKT_SIGNATURE, std::string("\x04", 1) + static_cast<char>(cls) + "\x01\x08" +
                                    be(hashed.size(), 2) + hashed + be(unhashed.size(), 2) + unhashed + "\xab\xcd" +
                                    std::string("\x00\x08\xff", 3));
}

std::string uid(const std::string &name) { return old_pkt(PKT_USER_ID, name); }

// A photo ID: an attribute packet with one small image subpacket.
std::string photo() {
  const std::string image = std::string("\x10\x00\x01\x01", 4) + std::string(12, '\0') + "JPEG";
  return pkt_test::new_pkt(PKT_ATTRIBUTE, std::string(1, static_cast<char>(image.size() + 1)) + "\x01" + image);
}

KBNODE read_block(const std::string &bytes) {
  IOBUF a = pkt_test::mem_input(bytes);
  KBNODE root = nullptr;
  PACKET *pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
  init_packet(pkt);
  while (parse_packet(a, pkt) != -1) {
    KBNODE node = new_kbnode(pkt);
    if (root) {
      add_kbnode(root, node);
    } else {
      root = node;
    }
    pkt = static_cast<PACKET *>(xmalloc(sizeof(PACKET)));
    init_packet(pkt);
  }
  xfree(pkt);
  (void)iobuf_close(a);
  return root;
}

// What was written, one word per packet: "key", "uid:NAME", "sig:CLASS/TAG".
std::string describe(const std::string &bytes) {
  std::string out;
  KBNODE block = read_block(bytes);
  for (KBNODE n = block; n; n = n->next) {
    const PACKET *p = n->pkt;
    if (p->pkttype == PKT_PUBLIC_KEY) {
      out += "key ";
    } else if (p->pkttype == PKT_USER_ID) {
      out += "uid:" + std::string(p->pkt.user_id->name, p->pkt.user_id->len) + " ";
    } else if (p->pkttype == PKT_SIGNATURE) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "sig:%02x/%u ", p->pkt.signature->sig_class,
                    p->pkt.signature->timestamp - 0x66000000u);
      out += buf;
    } else {
      out += "other ";
    }
  }
  release_kbnode(block);
  return out;
}

// The minimal key of the block, with a revocation (tag 90) and a
// designation (tag 91) when asked for; the error code after "rc=".
std::string minimal(const std::string &block_bytes, bool with_sigs) {
  KBNODE block = read_block(block_bytes);
  const u32 me[2] = {0, 0};
  KBNODE sigs = read_block(sig(0x20, me, 90) + sig(0x1f, me, 91));
  IOBUF out = iobuf_temp();
  const int rc = export_minimal_pk(out, block, with_sigs ? sigs->pkt->pkt.signature : nullptr,
                                   with_sigs ? sigs->next->pkt->pkt.signature : nullptr);
  std::string bytes(65536, '\0');
  bytes.resize(iobuf_temp_to_buffer(out, reinterpret_cast<byte *>(bytes.data()), bytes.size()));
  (void)iobuf_close(out);
  release_kbnode(block);
  release_kbnode(sigs);
  return rc ? "rc=" + std::to_string(rc) : describe(bytes);
}

TEST(MinimalKey, ChoosesTheFirstSelfSignedUserId) {
  const std::string key = old_pkt(PKT_PUBLIC_KEY, key_body(7));
  KBNODE kb = read_block(key);
  u32 me[2];
  keyid_from_pk(kb->pkt->pkt.public_key, me);
  release_kbnode(kb);
  const u32 other[2] = {me[0] ^ 1, me[1]};

  // A photo ID is passed over even when self-signed; a user ID signed by
  // another key only, or self-signed with a class that is no certification,
  // is no choice; the first properly self-signed one is taken.
  std::string block = key + photo() + sig(0x13, me, 1) + uid("Other") + sig(0x10, other, 2) + uid("Odd") +
                      sig(0x18, me, 3) + uid("Self") + sig(0x10, other, 4) + sig(0x12, me, 5) + uid("Later") +
                      sig(0x13, me, 6);
  EXPECT_EQ(minimal(block, true), "key sig:20/90 sig:1f/91 uid:Self sig:12/5 ");
  EXPECT_EQ(minimal(block, false), "key uid:Self sig:12/5 ");

  // Without any self-signature the last plain user ID goes, alone.
  block = key + uid("First") + sig(0x10, other, 1) + uid("Last") + photo();
  EXPECT_EQ(minimal(block, false), "key uid:Last ");
  // A signature after a subkey belongs to the subkey, not to the user ID.
  block = key + uid("Only") + old_pkt(PKT_PUBLIC_SUBKEY, key_body(8)) + sig(0x13, me, 1);
  EXPECT_EQ(minimal(block, false), "key uid:Only ");

  // Without a plain user ID, or without the primary key, nothing usable is made.
  const std::string general = "rc=" + std::to_string(K27ERR_GENERAL_ERROR);
  EXPECT_EQ(minimal(key + photo() + sig(0x13, me, 1), false), general);
  EXPECT_EQ(minimal(uid("Lost") + sig(0x13, me, 1), false), general);
}

}  // namespace
