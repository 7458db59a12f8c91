// Fuzz target: card answers. The input goes whole through the TLV search,
// the BER header reader, the S-expression tokenizer, the historical-byte
// and login-data parsers, and line by line through the readers of card
// status lines; then, read as records (two tag bytes, two length bytes, the
// value), it is the GET DATA answers of a card (record 0047 answers key
// generation) on which the OpenPGP application is selected, learned, read
// attribute by attribute, and asked to store (the whole input as the key),
// generate, sign and decipher.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "secret/card.h"
#include "mpi.h"
#include "card/reader.h"
#include "card/tlv.h"
#include "util.h"

namespace {

std::map<int, std::vector<unsigned char>> answers;

int fuzz_send(int, unsigned char *apdu, size_t apdulen, unsigned char *buffer, size_t *buflen,
              struct pininfo_s *) {
  std::vector<unsigned char> r = {0x90, 0x00};
  if (apdulen >= 4 && (apdu[1] == 0xCA || apdu[1] == 0x47)) {
    auto it = answers.find(apdu[1] == 0x47 ? 0x0047 : apdu[2] << 8 | apdu[3]);
    if (it == answers.end()) {
      r = {0x6A, 0x88};
    } else {
      r = it->second;
      r.push_back(0x90);
      r.push_back(0x00);
    }
  }
  if (r.size() > *buflen) {
    return SW_HOST_INVALID_VALUE;
  }
  std::memcpy(buffer, r.data(), r.size());
  *buflen = r.size();
  return 0;
}

int no_status(void *, const char *) { return 0; }

int fixed_pin(void *, const char *, char **r_pin) {
  *r_pin = xstrdup("12345678");
  return 0;
}

void raw_parsers(const unsigned char *data, size_t size) {
  size_t n;
  for (int tag : {0x4F, 0x6E, 0x73, 0xC4, 0xC5, 0x5F52, 0x7F49, 0x81}) {
    find_tlv(data, size, tag, &n);
    find_tlv_unchecked(data, size, tag, &n);
  }
  const unsigned char *p = data;
  size_t left = size;
  int cls, constructed, ndef;
  unsigned long tag;
  size_t length, nhdr;
  while (!parse_ber_header(&p, &left, &cls, &tag, &constructed, &ndef, &length, &nhdr) &&
         length <= left && (length || nhdr)) {
    p += length;
    left -= length;
  }
  p = data;
  left = size;
  int depth = 0;
  const unsigned char *tok;
  size_t toklen;
  while (!parse_sexp(&p, &left, &depth, &tok, &toklen) && (tok || toklen || left)) {
  }
  struct app_local_s loc;
  std::memset(&loc, 0, sizeof loc);
  parse_historical(&loc, data, size);
  int no_sync, def_chv2;
  parse_login_flags(data, size, &no_sync, &def_chv2);

  // Each line as a status line of the card data and of key generation.
  struct agent_card_info_s info {};
  struct agent_card_genkey_s genkey {};
  std::string text(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(at, end - at);
    learn_status_cb(&info, line.c_str());
    genkey_status_cb(&genkey, line.c_str());
    at = end + 1;
  }
  agent_release_card_info(&info);
  mpi_free(genkey.n);
  mpi_free(genkey.e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static int slot = [] {
    secmem_init(32768);
    int s = new_reader_slot();
    reader_table[s].send_apdu_reader = fuzz_send;
    reader_table[s].is_t0 = 0;
    reader_table[s].atrlen = 1;
    return s;
  }();
  // Each piece alone, in a buffer of its own size.
  std::vector<unsigned char> whole(data, data + size);
  raw_parsers(whole.data(), whole.size());

  answers.clear();
  for (size_t i = 0; i + 4 <= size;) {
    const int tag = data[i] << 8 | data[i + 1];
    const size_t len = data[i + 2] << 8 | data[i + 3];
    i += 4;
    const size_t take = len < size - i ? len : size - i;
    answers[tag].assign(data + i, data + i + take);
    i += take;
  }
  struct app_ctx_s app;
  std::memset(&app, 0, sizeof app);
  app.slot = slot;
  if (!app_select_openpgp(&app)) {
    struct ctrl_ctx_s ctrl = {no_status, nullptr};
    do_learn_status(&app, &ctrl, 0);
    for (const char *name : {"KEY-ATTR", "SERIALNO", "$DISPSERIALNO", "AID", "CHV-STATUS"}) {
      do_getattr(&app, &ctrl, name);
    }
    do_check_pin(&app, "D276000124010200FFFE000000010000[CHV3]", fixed_pin, nullptr);
    do_change_pin(&app, &ctrl, "2", 0, fixed_pin, nullptr);
    change_keyattr(&app, 1, 2048, fixed_pin, nullptr);
    do_writekey(&app, &ctrl, "OPENPGP.2", 1, fixed_pin, nullptr, whole.data(), whole.size());
    do_genkey(&app, &ctrl, "3", 1, 0, fixed_pin, nullptr);
    unsigned char in[128] = {1};
    unsigned char *out = nullptr;
    size_t outlen;
    do_card_sign(&app, "OPENPGP.1", 2, fixed_pin, nullptr, in, 20, &out, &outlen);
    xfree(out);
    do_card_sign(&app, "D276000124010200FFFE000000010000/000102030405060708090A0B0C0D0E0F10111213", 2,
                 fixed_pin, nullptr, in, 20, &out, &outlen);
    xfree(out);
    do_decipher(&app, "OPENPGP.2", fixed_pin, nullptr, in, sizeof in, &out, &outlen);
    xfree(out);
    do_deinit(&app);
  }
  xfree(app.serialno);
  return 0;
}
