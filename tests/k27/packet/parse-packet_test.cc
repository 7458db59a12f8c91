// The parser's core and the message-level bodies: header and length forms,
// the partial and indeterminate rules, body limits, what a failing reader
// leaves in the stream, releasing unread data, control packets, attribute
// packets and the dump of unknown packets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/main.h"
#include "packet-helpers.h"
#include "packet/packet.h"

using namespace pkt_test;


namespace {

// One table row for run(). The log is matched in two ways: a non-empty text may stand anywhere in
// it, while an empty one demands that nothing at all was logged, so a quiet success row also
// proves that no warning came out.
struct StreamCase {
  const char *name;
  std::string stream;  // the packet under test (the NEXT packet is appended when next is set)
  int rc;
  int type;          // pkttype after the parse, -1 when not checked
  const char *log;   // a text the log must hold, or "" for none
  bool next;         // the following packet reads normally
};

// Parses each stream once and checks the return code, the type and the log. For rows with next set
// it then reads the NEXT packet from the same stream. No free_packet comes in between, so such a
// row holds only if the parser itself consumed the body to its last byte, on failure as well as on
// success.
void run(const std::vector<StreamCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p(c.next ? c.stream + next_pkt() : c.stream);
    EXPECT_EQ(p.rc, c.rc);
    // An error row can check the type too: the packet type without a reader fails, yet pkttype
    // must still be 20.
    if (c.type >= 0) {
      EXPECT_EQ(p.pkt.pkttype, c.type);
    }
    if (*c.log) {
      EXPECT_NE(p.log.find(c.log), std::string::npos) << p.log;
    } else {
      EXPECT_EQ(p.log, "");
    }
    if (c.next) {
      EXPECT_TRUE(reads_next(p.a));
    }
  }
}

TEST(ParsePacket, HeaderAndLengthForms) {
  // The smallest and the largest body of the two-byte new-format length, which is ((first - 0xC0)
  // << 8) + second + 192. 0xDF 0xFF gives 31 * 256 + 255 + 192 = 8383.
  const std::string s192(192, 'c'), s8383(8383, 'c');
  // An old-format header byte is 0x80 | type << 2 | length code, so 0xB4, 0xB5 and 0xB6 are type
  // 13 with 1, 2 and 4 length bytes. A new-format one is 0xC0 | type, so 0xCD is type 13 and 0xFD
  // is type 61. The literals are split before "abc" because the hex escape would swallow those
  // letters as digits. The last row leaves next false because the parse itself passes over the
  // type-0 packet and returns the NEXT one.
  run({
      {"old, 1-byte length", B("\xB4\x03" "abc"), 0, PKT_USER_ID, "", true},
      {"old, 2-byte length", B("\xB5\x00\x03" "abc"), 0, PKT_USER_ID, "", true},
      {"old, 4-byte length", B("\xB6\x00\x00\x00\x03" "abc"), 0, PKT_USER_ID, "", true},
      {"new, 1-byte length", B("\xCD\x03" "abc"), 0, PKT_USER_ID, "", true},
      {"new, 2-byte length 0xC0 0x00 is 192", B("\xFD\xC0\x00") + s192, 0, PKT_COMMENT, "", true},
      {"new, 2-byte length 0xDF 0xFF is 8383", "\xFD\xDF\xFF" + s8383, 0, PKT_COMMENT, "", true},
      {"new, 5-byte length", B("\xCD\xFF\x00\x00\x00\x03" "abc"), 0, PKT_USER_ID, "", true},
      {"bit 7 clear", "\x3F", K27ERR_INVALID_PACKET, -1, "[don't know]: invalid packet (ctb=3f)", false},
      {"first length byte missing", "\xCD", K27ERR_INVALID_PACKET, -1, "[don't know]: 1st length byte missing",
       false},
      {"second length byte missing", "\xCD\xC5", K27ERR_INVALID_PACKET, -1,
       "[don't know]: 2nd length byte missing", false},
      {"last byte of a 4-byte length missing", B("\xCD\xFF\x00\x00\x00"), K27ERR_INVALID_PACKET, -1,
       "[don't know]: 4 byte length invalid", false},
      {"a type-0 packet is skipped silently", B("\x80\x02xx") + next_pkt(), 0, PKT_USER_ID, "", false},
  });
}

TEST(ParsePacket, IndeterminateAndPartialLengthsOnlyForDataPackets) {
  // Old-format packets without a length run to the end of the stream.
  for (int type : {PKT_COMPRESSED, PKT_ENCRYPTED, PKT_PLAINTEXT}) {
    SCOPED_TRACE(type);
    // A literal needs its fixed fields before the data: the mode 'b', a zero name length and four
    // timestamp bytes. The 20 filler bytes keep the encrypted packet above its minimum of 10.
    std::string body = type == PKT_PLAINTEXT ? B("b\0\0\0\0\0data") : std::string(20, '\x01');
    // Length code 3 in the low two bits means no length at all: type 11 gives 0x83 | 0x2C = 0xAF.
    // The old format has four bits for the type, so PKT_ENCRYPTED_MDC, which is 18, can't be
    // tested in this loop.
    parsed p(std::string(1, static_cast<char>(0x83 | type << 2)) + body);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.pkt.pkttype, type);
  }
  // A signature or user ID must state its length, so the same length code is refused here and the
  // message names the type.
  for (int type : {PKT_SIGNATURE, PKT_USER_ID}) {
    parsed p(std::string(1, static_cast<char>(0x83 | type << 2)) + "xxxx");
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_NE(p.log.find("[don't know]: indeterminate length for invalid packet type " + std::to_string(type)),
              std::string::npos);
  }
  // A partial body of one 2-byte chunk and a final chunk of 12 bytes.
  const std::string literal = B("\xE1" "b\0") + B("\x0C\0\0\0\0") + B("hello\0\0\0");
  // A length byte 0xE0 + n announces a chunk of 2^n bytes with another length after it, so 0xE1 is
  // a chunk of two; 0x0C is an ordinary length and ends the packet. In the literal the break falls
  // between the name length and the timestamp, so the header fields have to be read across chunks.
  for (int type : {PKT_COMPRESSED, PKT_ENCRYPTED, PKT_PLAINTEXT, PKT_ENCRYPTED_MDC}) {
    SCOPED_TRACE(type);
    // For PKT_ENCRYPTED_MDC the 0x01 is the version byte, which leaves 13 bytes after it, above
    // the minimum of 10.
    std::string body = type == PKT_PLAINTEXT ? literal : B("\xE1\x01\x02\x0C") + std::string(12, 'x');
    parsed p(std::string(1, static_cast<char>(0xC0 | type)) + body + next_pkt());
    EXPECT_EQ(p.rc, 0);
    // After a successful parse the data of these packets are still in the stream. Without this
    // call the next read would start inside the body instead of at the NEXT header.
    free_packet(&p.pkt);  // drains the rest of the packet
    EXPECT_TRUE(reads_next(p.a));
  }
  // PKT_MDC belongs with the refused types although it accompanies encrypted data: its body has a
  // fixed size, so a partial length makes no sense for it.
  for (int type : {PKT_SIGNATURE, PKT_PUBLIC_KEY, PKT_USER_ID, PKT_MDC}) {
    parsed p(std::string(1, static_cast<char>(0xC0 | type)) + "\xE1xx\x00");
    EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
    EXPECT_NE(p.log.find("[don't know]: partial length for invalid packet type " + std::to_string(type)),
              std::string::npos);
  }
}

// Unlike the bad lengths in HeaderAndLengthForms, which come back as K27ERR_INVALID_PACKET, these
// make parse_packet end the process with status 2.
TEST(ParsePacketDeathTest, GarbledLengthEndsTheProgram) {
  // The first stream has a complete five-byte length of 0xFFFFFFFF. The other two are old-format
  // headers that promise four length bytes and supply none or two.
  for (const std::string &s : {B("\xCD\xFF\xFF\xFF\xFF\xFF"), std::string("\xB6"),
                               std::string("\xB6\xFF\xFF")}) {
    // The statement runs in a child process, so the exit doesn't take the test program down and
    // the stream needs no closing here.
    EXPECT_EXIT(
        {
          IOBUF a = mem_input(s);
          PACKET pkt;
          init_packet(&pkt);
          parse_packet(a, &pkt);
        },
        testing::ExitedWithCode(2), "garbled packet detected");
  }
}

// Checks the limits from both sides, one value that passes next to one that fails, and whether the
// stream stands at the next packet afterwards.
TEST(ParsePacket, BodyLimitsAndWhatFailingReadersLeave) {
  // A user ID may have 2048 bytes; the second string is one over.
  const std::string uid2048(2048, 'u'), uid2049(2049, 'u');
  // Comments have their own, larger limit of 65536 bytes.
  const std::string c65536(65536, 'c'), c65537(65537, 'c');
  // The SKESK limit counts from after the version byte: 4 + 198 bytes leave 201 and fail, 4 + 197
  // leave 200 and pass. In the short PKESK and one-pass rows the filler 0x03 doubles as a valid
  // version, so the length alone is wrong; the version rows are long enough for the version alone
  // to be wrong. S2K mode 2 is logged but still returns 0. Rows that fail with next false, such as
  // the short literal and the 19-byte MDC, say nothing about where the stream stands.
  run({
      {"user ID of 2048 bytes", old_pkt(PKT_USER_ID, uid2048, 2), 0, PKT_USER_ID, "", true},
      {"user ID of 2049 bytes", old_pkt(PKT_USER_ID, uid2049, 2), K27ERR_INVALID_PACKET, -1,
       "packet(13) too large", true},
      {"comment of 65536 bytes", new_pkt(PKT_COMMENT, c65536), 0, PKT_COMMENT, "", true},
      {"comment of 65537 bytes", new_pkt(PKT_COMMENT, c65537), K27ERR_INVALID_PACKET, -1, "packet(61) too large",
       true},
      {"SKESK below 4 bytes", new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x00")), K27ERR_INVALID_PACKET, -1,
       "packet(3) too short", true},
      {"SKESK version 5", new_pkt(PKT_SYMKEY_ENC, B("\x05\x09\x00\x02")), K27ERR_INVALID_PACKET, -1,
       "packet(3) with unknown version 5", true},
      {"SKESK of 201 bytes after the version",
       new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x00\x02") + std::string(198, 'k')), K27ERR_INVALID_PACKET,
       -1, "packet(3) too large", true},
      {"SKESK of 200 bytes after the version",
       new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x01\x02") + std::string(197, 'k')), 0, PKT_SYMKEY_ENC, "",
       true},
      {"SKESK with S2K mode 2 yields no body", new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x02\x02")), 0,
       PKT_SYMKEY_ENC, "unknown S2K 2", true},
      {"SKESK iterated without its count", new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x03\x02") + "saltsalt"),
       K27ERR_INVALID_PACKET, -1, "packet with S2K 3 too short", true},
      {"SKESK simple with a session key", new_pkt(PKT_SYMKEY_ENC, B("\x04\x09\x00\x02") + "key"), 0,
       PKT_SYMKEY_ENC, "WARNING: potentially insecure symmetrically encrypted session key", true},
      {"PKESK below 12 bytes", new_pkt(PKT_PUBKEY_ENC, std::string(11, '\x03')), K27ERR_INVALID_PACKET, -1,
       "packet(1) too short", true},
      {"PKESK version 4", new_pkt(PKT_PUBKEY_ENC, "\x04" + std::string(11, 'k')), K27ERR_INVALID_PACKET, -1,
       "packet(1) with unknown version 4", true},
      {"one-pass signature below 13 bytes", new_pkt(PKT_ONEPASS_SIG, std::string(12, '\x03')),
       K27ERR_INVALID_PACKET, -1, "packet(4) too short", true},
      {"one-pass signature version 2", new_pkt(PKT_ONEPASS_SIG, "\x02" + std::string(12, 'o')),
       K27ERR_INVALID_PACKET, -1, "onepass_sig with unknown version 2", true},
      {"marker", old_pkt(PKT_MARKER, "PGP"), 0, PKT_MARKER, "", true},
      {"marker with a wrong third byte", old_pkt(PKT_MARKER, "PGX"), K27ERR_INVALID_PACKET, -1,
       "invalid marker packet", true},
      {"marker of 4 bytes", old_pkt(PKT_MARKER, "PGPX"), K27ERR_INVALID_PACKET, -1, "invalid marker packet", true},
      {"literal below 6 bytes", new_pkt(PKT_PLAINTEXT, B("b\0xyz")), K27ERR_INVALID_PACKET, -1,
       "packet(11) too short (5)", false},
      {"MDC of 19 bytes", new_pkt(PKT_MDC, std::string(19, 'm')), K27ERR_INVALID_PACKET, -1,
       "mdc_packet with invalid encoding", false},
      {"MDC of 20 bytes", new_pkt(PKT_MDC, std::string(20, 'm')), 0, PKT_MDC, "", true},
      {"encrypted with MDC, version 2", new_pkt(PKT_ENCRYPTED_MDC, "\x02" + std::string(20, 'e')),
       K27ERR_INVALID_PACKET, -1, "encrypted_mdc packet with unknown version 2", false},
      {"encrypted with MDC, 9 bytes after the version", new_pkt(PKT_ENCRYPTED_MDC, "\x01" + std::string(9, 'e')),
       K27ERR_INVALID_PACKET, -1, "packet(18) too short", true},
      {"encrypted with MDC, empty", new_pkt(PKT_ENCRYPTED_MDC, ""), K27ERR_INVALID_PACKET, -1,
       "packet(18) too short", true},
      {"encrypted, 9 bytes", new_pkt(PKT_ENCRYPTED, std::string(9, 'e')), K27ERR_INVALID_PACKET, -1,
       "packet(9) too short", true},
      {"a packet type without a reader", new_pkt(20, "xyz"), K27ERR_UNKNOWN_PACKET_TYPE, 20, "", true},
  });
}

TEST(ParsePacket, LiteralNameLongerThanItsBodyIsZeroFilled) {
  // Name length 16, but only two name bytes before the timestamp.
  parsed p(new_pkt(PKT_PLAINTEXT, B("b\x10" "ab\x01\x02\x03\x04")));
  // The body has 8 bytes: mode, name length, "ab" and the timestamp. The declared 16 name bytes
  // must not eat the last four, which are kept for the timestamp.
  ASSERT_EQ(p.rc, 0);
  PKT_plaintext *pt = p.pkt.pkt.plaintext;
  // namelen stays at the declared 16, so the name buffer must really hold 16 bytes; the 14 that
  // the body didn't supply are zero rather than uninitialised.
  EXPECT_EQ(pt->namelen, 16);
  EXPECT_EQ(std::string(pt->name, 16), std::string("ab") + std::string(14, '\0'));
  EXPECT_EQ(pt->timestamp, 0x01020304u);
  // 8 bytes less 2 for mode and name length, 2 of name and 4 of timestamp leave 0. Subtracting the
  // declared 16 would wrap the unsigned count.
  EXPECT_EQ(pt->len, 0u);
}

TEST(ParsePacket, ReleasingUnreadLiteralDataDrainsIt) {
  const std::string def = new_pkt(PKT_PLAINTEXT, B("t\x01" "f\0\0\0\x07") + "some text");
  // The same body in partial form: a 4-byte chunk, an 8-byte chunk, then 4.
  const std::string body = B("t\x01" "f\0\0\0\x07") + "some text";
  // The 16 body bytes are cut as 4 + 8 + 4, with 0xE2 and 0xE3 for the two partial chunks and a
  // plain 0x04 for the last. The first cut falls inside the timestamp and the second between "some
  // " and "text", so the release has to cross a chunk header.
  const std::string part = B("\xCB\xE2") + body.substr(0, 4) + "\xE3" + body.substr(4, 8) + "\x04" +
                           body.substr(12);
  for (const std::string &s : {def, part}) {
    parsed p(s + next_pkt());
    ASSERT_EQ(p.rc, 0);
    PKT_plaintext *pt = p.pkt.pkt.plaintext;
    EXPECT_EQ(std::string(pt->name, 1), "f");
    EXPECT_EQ(pt->timestamp, 7u);
    // Read a little of the data, release the rest.
    byte buf[4];
    EXPECT_EQ(iobuf_read(pt->buf, buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "some");
    // With a definite length, len is the count of data bytes still unread, and the release drains
    // by it: 9 - 4 leaves 5. Without the subtraction it would run four bytes into the NEXT packet.
    // A partial body needs no count, since its chunk lengths mark the end.
    if (!pt->is_partial) {
      pt->len -= 4;  // the reader's share of the count
    }
    free_packet(&p.pkt);
    EXPECT_TRUE(reads_next(p.a));
  }
}

TEST(ParsePacket, RingTrust) {
  // The first body byte is the trust value. The second counts as sigcache only if the body has
  // exactly two bytes, the trust value is 0 and bit 0x80 of the second is clear; otherwise
  // sigcache stays 0, as the last four rows but the first of them show.
  struct {
    std::string body;
    bool has_body;
    unsigned trustval, sigcache;
  } cases[] = {
      {"", false, 0, 0},
      {"\x05", true, 5, 0},
      {B("\x00\x23"), true, 0, 0x23},
      {B("\x00\x83"), true, 0, 0},
      {"\x01\x23", true, 1, 0},
      {B("\x00\x23\x55"), true, 0, 0},
  };
  for (const auto &c : cases) {
    parsed p(old_pkt(PKT_RING_TRUST, c.body) + next_pkt());
    EXPECT_EQ(p.rc, 0);
    // An empty body is no error, but it leaves ring_trust null, so callers must test the pointer
    // before reading through it.
    ASSERT_EQ(p.pkt.pkt.ring_trust != nullptr, c.has_body);
    if (c.has_body) {
      EXPECT_EQ(p.pkt.pkt.ring_trust->trustval, c.trustval);
      EXPECT_EQ(p.pkt.pkt.ring_trust->sigcache, c.sigcache);
    }
    EXPECT_TRUE(reads_next(p.a));
  }
}

TEST(ParsePacket, ControlPacketsNeedOurSessionMarker) {
  size_t n;
  // The marker comes from the running program, so the test packets must be built from it at run
  // time and can't be fixed byte strings.
  const byte *m = get_session_marker(&n);
  const std::string marker(reinterpret_cast<const char *>(m), n);
  {
    // The body is the marker, one control byte and then the data; datalen counts the data alone,
    // here 4.
    parsed p(new_pkt(PKT_OVX_CONTROL, marker + "\x01" "data") + next_pkt());
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.pkt.pkt.ovx_control->control, CTRLPKT_CLEARSIGN_START);
    EXPECT_EQ(std::string(p.pkt.pkt.ovx_control->data, p.pkt.pkt.ovx_control->datalen), "data");
    EXPECT_TRUE(reads_next(p.a));
  }
  std::string other = marker;
  // Flipping one bit in the last byte makes a marker that differs as late as possible, which a
  // comparison of just the leading bytes would let through.
  other[n - 1] ^= 1;
  // The four bodies fail for different reasons: a wrong marker, no control byte after the marker,
  // 1 + 4096 bytes after it where 4096 is the limit, and a body too short to match the marker.
  for (const std::string &body :
       {other + "\x01" "data", marker, marker + "\x01" + std::string(4096, 'd'), std::string("short")}) {
    std::string out = listing_of([&] {
      parsed p(new_pkt(PKT_OVX_CONTROL, body) + next_pkt());
      EXPECT_EQ(p.rc, K27ERR_INVALID_PACKET);
      // A refused control packet is still consumed whole, so a foreign one doesn't spoil the
      // packets after it.
      EXPECT_TRUE(reads_next(p.a));
    });
    EXPECT_NE(out.find("- private (rest length"), std::string::npos);
  }
  // Exactly 4096 bytes after the marker is still ours.
  parsed p(new_pkt(PKT_OVX_CONTROL, marker + "\x03" + std::string(4095, 'd')));
  EXPECT_EQ(p.rc, 0);
  // The control byte takes one of the 4096 bytes, which leaves 4095 for the data.
  EXPECT_EQ(p.pkt.pkt.ovx_control->datalen, 4095u);

  PACKET *made = create_ovx_control(CTRLPKT_PIPEMODE, reinterpret_cast<const byte *>("xy"), 2);
  EXPECT_EQ(made->pkttype, PKT_OVX_CONTROL);
  EXPECT_EQ(made->pkt.ovx_control->control, CTRLPKT_PIPEMODE);
  EXPECT_EQ(std::string(made->pkt.ovx_control->data, 2), "xy");
  // free_packet releases what the packet holds, not the PACKET itself; create_ovx_control
  // allocated that too, so xfree must follow, in this order.
  free_packet(made);
  xfree(made);
}

TEST(ParsePacket, ListingOfPrivateAndUnknownPacketsDumpsTheirBytes) {
  std::string bytes;
  // Thirty bytes are enough to show the row break: 24 go on the first row, in groups of eight, and
  // the other 6 follow under the decimal offset 24.
  for (int i = 0; i < 30; i++) {
    bytes += static_cast<char>(i);
  }
  std::string out = listing_of([&] {
    parsed p(new_pkt(20, bytes));
    EXPECT_EQ(p.rc, K27ERR_UNKNOWN_PACKET_TYPE);
  });
  EXPECT_EQ(out,
            ":unknown packet: type 20, length 30\n"
            "dump: 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  10 11 12 13 14 15 16 17\n"
            "  24: 18 19 1a 1b 1c 1d\n");
  // A declared length beyond the stream shows where the data ended.
  out = listing_of([&] {
    // Cutting the four-byte packet to three keeps the declared length of 2 but leaves one data
    // byte, 0x61.
    parsed p(new_pkt(20, "ab").substr(0, 3) + "");
    (void)p;
  });
  EXPECT_EQ(out, ":unknown packet: type 20, length 2\ndump: 61 EOF\n");
  // Compared as read: a marker that differs in its last byte leaves one.
  size_t n;
  std::string marker(reinterpret_cast<const char *>(get_session_marker(&n)), 8);
  // Since the mismatch is in the eighth byte, all eight have been read when it shows, and 9 - 8
  // leaves the one byte 01 for the dump. An earlier mismatch would leave more.
  marker[7] ^= 1;
  out = listing_of([&] {
    parsed p(new_pkt(PKT_OVX_CONTROL, marker + "\x01"));
    (void)p;
  });
  EXPECT_EQ(out, ":packet 63: length 9 - private (rest length 1)\n 01\n");
}

TEST(ParsePacket, AttributePackets) {
  // The image header is 16 bytes: its own length as little-endian 0x0010, version 1, encoding 1
  // for JPEG and 12 reserved bytes. The sizes in the names below leave it out.
  const std::string jpeg_header = B("\x10\x00\x01\x01") + std::string(12, '\0');
  auto subpkt = [](char type, const std::string &data) {
    // The length byte counts the type byte as well as the data. It is written as a single byte, so
    // this helper suits data of up to 190 bytes; longer subpackets are spelled out in the table.
    return std::string(1, static_cast<char>(data.size() + 1)) + type + data;
  };
  // In the row with two attributes the size is that of the whole body: 2 + 17 bytes for the image
  // and 2 + 1 for the other make 22. An image header with nothing after it is invalid. The
  // two-byte length 0xC0 0x00 is 192, one type byte and 191 of data.
  struct {
    std::string body;
    const char *name;
    int count;
  } cases[] = {
      {subpkt(1, jpeg_header + "image"), "[jpeg image of size 5]", 1},
      {subpkt(1, B("\x10\x00\x02\x01") + std::string(12, '\0') + "image"),
       "[unknown image of size 5]", 1},
      {subpkt(1, jpeg_header), "[invalid image]", 1},
      {subpkt(1, "ab"), "[invalid image]", 1},
      {subpkt(7, "abc"), "[unknown attribute of size 3]", 1},
      {subpkt(1, jpeg_header + "x") + subpkt(7, "y"), "[2 attributes of size 22]", 2},
      // A zero-length subpacket ends the walk: the one before it stays.
      {subpkt(7, "abc") + std::string(1, '\0') + subpkt(7, "d"), "[unknown attribute of size 3]", 1},
      {std::string(1, '\0'), "[bad attribute packet of size 1]", 0},
      {"\x09" "ab", "[bad attribute packet of size 3]", 0},
      // Two- and five-byte subpacket lengths.
      {B("\xC0\x00") + '\x07' + std::string(191, 'z'), "[unknown attribute of size 191]", 1},
      {B("\xFF\x00\x00\x00\x04") + '\x07' + "abc", "[unknown attribute of size 3]", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = listing_of([&] {
      parsed p(new_pkt(PKT_ATTRIBUTE, c.body) + next_pkt());
      ASSERT_EQ(p.rc, 0);
      // An attribute packet comes back as a user ID whose name is a made-up description, so
      // callers have to tell the two apart by the attribute fields and not by pkttype.
      ASSERT_EQ(p.pkt.pkttype, PKT_USER_ID);
      PKT_user_id *uid = p.pkt.pkt.user_id;
      EXPECT_STREQ(uid->name, c.name);
      EXPECT_EQ(uid->len, static_cast<int>(std::strlen(c.name)));
      EXPECT_EQ(uid->numattribs, c.count);
      // attrib_len covers the whole body, even where the walk stopped early and numattribs counts
      // fewer subpackets.
      EXPECT_EQ(uid->attrib_len, c.body.size());
      EXPECT_TRUE(reads_next(p.a));
    });
    // Reading the NEXT packet adds its own lines to the listing, so only the first line is
    // compared.
    EXPECT_EQ(out.substr(0, out.find('\n')), std::string(":attribute packet: ") + c.name);
  }
  // A length field from outside does not decide an allocation of 17 MiB.
  parsed big(B("\xD1\xFF\x01\x10\x00\x00") + "short");
  // The length is 0x01100000 = 17 * 2^20 while five bytes follow. The error must be the size
  // limit, which shows that the declared length was judged before the body was read.
  EXPECT_EQ(big.rc, K27ERR_INVALID_PACKET);
  EXPECT_NE(big.log.find("packet(17) too large"), std::string::npos);
}

TEST(ParsePacket, SearchSkipAndCopy) {
  // Version 4, a four-byte timestamp and algorithm 0x63 = 99, which the parser doesn't know.
  const std::string key = new_pkt(PKT_PUBLIC_KEY, B("\x04\0\0\0\x01\x63") + std::string(6, '\0'));
  const std::string sig = new_pkt(PKT_SIGNATURE, std::string(15, '\x04'));
  const std::string uid = old_pkt(PKT_USER_ID, "Someone");
  // A partial literal in the middle makes the search, skip and copy below step over chunk headers;
  // it takes 2 + 2 + 1 + 5 = 10 bytes.
  const std::string lit = B("\xCB\xE1") + B("b\0") + "\x05" + B("\0\0\0\0x");
  const std::string stream = sig + lit + uid + key;

  // The search passes over the signature and the literal. The user ID is returned only when
  // with_uid is set; otherwise the key behind it is the first hit.
  for (int with_uid : {0, 1}) {
    iobuf_ptr a(mem_input(stream));
    PACKET pkt;
    init_packet(&pkt);
    off_t pos = -1;
    ASSERT_EQ(search_packet(a.get(), &pkt, &pos, with_uid), 0);
    EXPECT_EQ(pkt.pkttype, with_uid ? PKT_USER_ID : PKT_PUBLIC_KEY);
    // The position is that of the found packet's header, so it equals the total size of the
    // packets before it.
    EXPECT_EQ(pos, static_cast<off_t>(with_uid ? sig.size() + lit.size() : sig.size() + lit.size() + uid.size()));
    free_packet(&pkt);
  }

  iobuf_ptr a(mem_input(stream));
  EXPECT_EQ(skip_some_packets(a.get(), 3), 0);
  // The chunked literal counts as one packet, so three skips end exactly at the key.
  EXPECT_EQ(iobuf_tell(a.get()), static_cast<std::int64_t>(sig.size() + lit.size() + uid.size()));

  // Copies are the packets as they were, the partial chunks included.
  iobuf_ptr in(mem_input(stream));
  iobuf_ptr out(iobuf_temp());
  // Here -1 means that the copy reached the end of the input, not that it failed.
  EXPECT_EQ(copy_all_packets(in.get(), out.get()), -1);
  // The ten spare bytes let surplus output show: n would exceed the stream size and the comparison
  // would fail.
  std::string copied(stream.size() + 10, '\0');
  size_t n = iobuf_temp_to_buffer(out.get(), reinterpret_cast<byte *>(copied.data()), copied.size());
  EXPECT_EQ(copied.substr(0, n), stream);

  iobuf_ptr in2(mem_input(stream));
  iobuf_ptr out2(iobuf_temp());
  // The last argument is an offset in the input, not a packet count; the copy stops when it gets
  // there and returns 0.
  EXPECT_EQ(copy_some_packets(in2.get(), out2.get(), static_cast<off_t>(sig.size() + lit.size())), 0);
  n = iobuf_temp_to_buffer(out2.get(), reinterpret_cast<byte *>(copied.data()), copied.size());
  EXPECT_EQ(copied.substr(0, n), sig + lit);

  // A compressed packet of definite length 0 ends at its header, as the
  // parser reads it: the copy stops where it is told to after the next one.
  const std::string empty = new_pkt(PKT_COMPRESSED, "");
  iobuf_ptr in3(mem_input(empty + uid + key));
  iobuf_ptr out3(iobuf_temp());
  // If length 0 were taken as open-ended, the copy would run on and carry the key along.
  EXPECT_EQ(copy_some_packets(in3.get(), out3.get(), static_cast<off_t>(empty.size() + uid.size())), 0);
  n = iobuf_temp_to_buffer(out3.get(), reinterpret_cast<byte *>(copied.data()), copied.size());
  EXPECT_EQ(copied.substr(0, n), empty + uid);
}

TEST(ParsePacket, UnknownPubkeyAlgorithmsAreNotedOncePerId) {
  // opt is shared by the whole program, so the level is put back below; other tests here demand an
  // empty log.
  opt.verbose = 1;
  std::string log = stderr_of([] {
    unknown_pubkey_warning(99);
    // 99 + 256 has the same low byte as 99 and must not bring a second note, while 98 has a note
    // of its own.
    unknown_pubkey_warning(99 + 256);
    unknown_pubkey_warning(98);
  });
  opt.verbose = 0;
  EXPECT_EQ(log.find("algorithm 99"), log.rfind("algorithm 99"));
  EXPECT_NE(log.find("can't handle public key algorithm 98"), std::string::npos);
}

}  // namespace
