// Test driver for the reader layer and the ISO 7816 commands:
//   card-tool [--pcsc-driver LIB | --ctapi-driver LIB] [--reader-port PORT]
//             [--verbose] [--debug N] COMMAND...
// opens one reader and runs the commands in order, printing one result line
// each on standard output ("NAME rc=N ..." with the error code, or
// "NAME sw=XXXX ..." with the status word); the reader layer logs to
// standard error. It exits 2 when no reader could be opened, else 0.
//
// Commands (HEX is hexadecimal data, "-" for none; EM an extended mode):
//   select                        select the OpenPGP application
//   get TAG [EM]                  GET DATA (TAG in hex)
//   put TAG HEX | putodd TAG EM HEX     PUT DATA, even and odd
//   verify CHV PIN                VERIFY (CHV in hex: 81, 82, 83)
//   change CHV OLD|- NEW          CHANGE REFERENCE DATA
//   unblock CHV NEW               RESET RETRY COUNTER after the Admin PIN
//   unblockrc CHV RESETCODE NEW   RESET RETRY COUNTER with the Reset Code
//   sign EM HEX LE | auth EM HEX LE      PSO CDS, INTERNAL AUTHENTICATE
//   decipher EM HEX LE PADIND     PSO DEC
//   genkey EM CRTHEX LE | readkey EM CRTHEX LE
//   challenge N                   GET CHALLENGE of N bytes
//   raw EM CLA INS P1 P2 HEX LE   apdu_send_le with the given fields
//   direct HEX MORE [EXTLEN]      apdu_send_direct
//   atr | status | reset | shutdown | close | open | slots N
//
// The OpenPGP card application on the same slot (after "app"):
//   app                           select it ("app rc=N version=XXXX")
//   pin VALUE | pin -             queue an answer for the PIN callback ("-"
//                                 cancels); every prompt prints "P INFO"
//   getattr NAME | learn          status lines print as "S LINE"
//   setattr NAME HEX              the value in hex
//   changepin CHVNO FLAGS | checkpin KEYIDSTR
//   verifychv CHVNO SIGCOUNT | verify2 | verify3
//   storefpr KEYNO TIME NHEX EHEX ("storefpr rc=N fpr=HEX")
//   flags | sigcounter | deinit
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "card/app-openpgp.h"
#include "card/iso7816.h"
#include "card/reader.h"
#include "hex-text.h"
#include "util.h"

namespace {

std::vector<unsigned char> unhex(const char *s) {
  std::vector<unsigned char> out;
  if (!std::strcmp(s, "-")) {
    return out;
  }
  size_t n = std::strlen(s);
  for (size_t i = 0; i + 1 < n; i += 2) {
    int v = hextobyte(s + i);
    if (v < 0) {
      std::fprintf(stderr, "card-tool: bad hex: %s\n", s);
      std::exit(2);
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

int num(const char *s, int base) { return static_cast<int>(std::strtol(s, nullptr, base)); }

std::string hex(const unsigned char *p, size_t n) { return vec_hex(p, n); }

void print_rc(const char *name, int rc) {
  std::printf("%s rc=%d\n", name, rc);
}

void print_data(const char *name, int rc, unsigned char *buf, size_t len) {
  std::printf("%s rc=%d len=%zu data=%s\n", name, rc, len, buf ? hex(buf, len).c_str() : "-");
  xfree(buf);
}

// Answers for the PIN callback, in order; a missing answer cancels.
std::deque<std::string> pin_queue;

int queued_pin(void *, const char *info, char **r_pin) {
  std::printf("P %s\n", info);
  if (pin_queue.empty() || pin_queue.front() == "-") {
    if (!pin_queue.empty()) {
      pin_queue.pop_front();
    }
    return K27ERR_CANCELED;
  }
  *r_pin = xstrdup(pin_queue.front().c_str());
  pin_queue.pop_front();
  return 0;
}

int print_status(void *, const char *line) {
  std::printf("S %s\n", line);
  return 0;
}

struct args {
  int argc;
  char **argv;
  int i;
  const char *next() {
    if (i >= argc) {
      std::fprintf(stderr, "card-tool: missing argument\n");
      std::exit(2);
    }
    return argv[i++];
  }
};

}  // namespace

int main(int argc, char **argv) {
  const char *port = nullptr;
  args a{argc, argv, 1};
  while (a.i < argc && !std::strncmp(argv[a.i], "--", 2)) {
    const char *o = a.next();
    if (!std::strcmp(o, "--pcsc-driver")) {
      opt.pcsc_driver = a.next();
    } else if (!std::strcmp(o, "--ctapi-driver")) {
      opt.ctapi_driver = a.next();
    } else if (!std::strcmp(o, "--reader-port")) {
      port = a.next();
    } else if (!std::strcmp(o, "--verbose")) {
      opt.verbose++;
    } else if (!std::strcmp(o, "--debug")) {
      opt.debug = static_cast<unsigned>(num(a.next(), 0));
    } else {
      std::fprintf(stderr, "card-tool: unknown option %s\n", o);
      return 2;
    }
  }
  log_set_name("card-tool");
  secmem_init(32768);  // the card code keeps PINs in secure memory, as ovx does

  int slot = apdu_open_reader(port);
  std::printf("open slot=%d\n", slot);
  if (slot < 0) {
    return 2;
  }
  static const char aid[] = "\xD2\x76\x00\x01\x24\x01";
  struct app_ctx_s app = {};
  struct ctrl_ctx_s ctrl = {print_status, nullptr};
  while (a.i < argc) {
    std::string cmd = a.next();
    unsigned char *buf = nullptr;
    size_t len = 0;
    if (cmd == "select") {
      print_rc("select", iso7816_select_application(slot, aid, 6, 1));
    } else if (cmd == "get") {
      int tag = num(a.next(), 16);
      int em = a.i < argc && std::isdigit(static_cast<unsigned char>(argv[a.i][0]))
                   ? num(a.next(), 10)
                   : 0;
      int rc = iso7816_get_data(slot, em, tag, &buf, &len);
      print_data("get", rc, buf, len);
    } else if (cmd == "put") {
      int tag = num(a.next(), 16);
      auto d = unhex(a.next());
      print_rc("put", iso7816_put_data(slot, 0, tag, d.data(), d.size()));
    } else if (cmd == "putodd") {
      int tag = num(a.next(), 16);
      int em = num(a.next(), 10);
      auto d = unhex(a.next());
      print_rc("putodd", iso7816_put_data_odd(slot, em, tag, d.data(), d.size()));
    } else if (cmd == "verify") {
      int chv = num(a.next(), 16);
      const char *pin = a.next();
      print_rc("verify", iso7816_verify(slot, chv, pin, std::strlen(pin)));
    } else if (cmd == "change") {
      int chv = num(a.next(), 16);
      const char *old = a.next();
      const char *neu = a.next();
      bool no_old = !std::strcmp(old, "-");
      print_rc("change", iso7816_change_reference_data(slot, chv, no_old ? nullptr : old,
                                                       no_old ? 0 : std::strlen(old), neu,
                                                       std::strlen(neu)));
    } else if (cmd == "unblock") {
      int chv = num(a.next(), 16);
      const char *neu = a.next();
      print_rc("unblock", iso7816_reset_retry_counter(slot, chv, neu, std::strlen(neu)));
    } else if (cmd == "unblockrc") {
      int chv = num(a.next(), 16);
      std::string d = a.next();
      d += a.next();
      print_rc("unblockrc", iso7816_reset_retry_counter_with_rc(slot, chv, d.data(), d.size()));
    } else if (cmd == "sign" || cmd == "auth") {
      int em = num(a.next(), 10);
      auto d = unhex(a.next());
      int le = num(a.next(), 10);
      int rc = cmd == "sign"
                   ? iso7816_compute_ds(slot, em, d.data(), d.size(), le, &buf, &len)
                   : iso7816_internal_authenticate(slot, em, d.data(), d.size(), le, &buf, &len);
      print_data(cmd.c_str(), rc, buf, len);
    } else if (cmd == "decipher") {
      int em = num(a.next(), 10);
      auto d = unhex(a.next());
      int le = num(a.next(), 10);
      int padind = num(a.next(), 10);
      int rc = iso7816_decipher(slot, em, d.data(), d.size(), le, padind, &buf, &len);
      print_data("decipher", rc, buf, len);
    } else if (cmd == "genkey" || cmd == "readkey") {
      int em = num(a.next(), 10);
      auto d = unhex(a.next());
      int le = num(a.next(), 10);
      int rc = cmd == "genkey"
                   ? iso7816_generate_keypair(slot, em, d.data(), d.size(), le, &buf, &len)
                   : iso7816_read_public_key(slot, em, d.data(), d.size(), le, &buf, &len);
      print_data(cmd.c_str(), rc, buf, len);
    } else if (cmd == "challenge") {
      int n = num(a.next(), 10);
      std::vector<unsigned char> c(n > 0 ? n : 1);
      int rc = iso7816_get_challenge(slot, n, c.data());
      std::printf("challenge rc=%d\n", rc);
    } else if (cmd == "raw") {
      int em = num(a.next(), 10);
      int cls = num(a.next(), 16);
      int ins = num(a.next(), 16);
      int p1 = num(a.next(), 16);
      int p2 = num(a.next(), 16);
      const char *dh = a.next();
      auto d = unhex(dh);
      int le = num(a.next(), 10);
      bool none = !std::strcmp(dh, "-");
      int sw = apdu_send_le(slot, em, cls, ins, p1, p2, none ? -1 : static_cast<int>(d.size()),
                            none ? nullptr : reinterpret_cast<const char *>(d.data()), le, &buf,
                            &len);
      std::printf("raw sw=%04X len=%zu data=%s\n", sw, len, buf ? hex(buf, len).c_str() : "-");
      xfree(buf);
    } else if (cmd == "direct") {
      auto d = unhex(a.next());
      int more = num(a.next(), 10);
      size_t extlen = a.i < argc && std::isdigit(static_cast<unsigned char>(argv[a.i][0]))
                          ? static_cast<size_t>(num(a.next(), 10))
                          : 0;
      int rc = apdu_send_direct(slot, extlen, d.data(), d.size(), more, &buf, &len);
      print_data("direct", rc, buf, len);
    } else if (cmd == "atr") {
      buf = apdu_get_atr(slot, &len);
      print_data("atr", buf ? 0 : -1, buf, len);
    } else if (cmd == "status") {
      unsigned status = 0, changed = 0;
      int rc = apdu_get_status(slot, 0, &status, &changed);
      std::printf("status rc=%d bits=%u\n", rc, status);
    } else if (cmd == "reset") {
      std::printf("reset sw=%X\n", apdu_reset(slot));
    } else if (cmd == "shutdown") {
      std::printf("shutdown sw=%X\n", apdu_shutdown_reader(slot));
    } else if (cmd == "close") {
      std::printf("close sw=%X\n", apdu_close_reader(slot));
    } else if (cmd == "open") {
      slot = apdu_open_reader(port);
      std::printf("open slot=%d\n", slot);
    } else if (cmd == "slots") {
      int n = num(a.next(), 10);
      for (int i = 0; i < n; i++) {
        std::printf("open slot=%d\n", apdu_open_reader(port));
      }
    } else if (cmd == "app") {
      app.slot = slot;
      int rc = app_select_openpgp(&app);
      std::printf("app rc=%d version=%04X\n", rc, app.card_version);
    } else if (cmd == "pin") {
      pin_queue.emplace_back(a.next());
    } else if (!app.app_local) {
      std::fprintf(stderr, "card-tool: %s needs a selected application\n", cmd.c_str());
      return 2;
    } else if (cmd == "getattr") {
      print_rc("getattr", app.fnc.getattr(&app, &ctrl, a.next()));
    } else if (cmd == "learn") {
      print_rc("learn", app.fnc.learn_status(&app, &ctrl, 0));
    } else if (cmd == "setattr") {
      const char *name = a.next();
      auto d = unhex(a.next());
      print_rc("setattr", app.fnc.setattr(&app, name, queued_pin, nullptr, d.data(), d.size()));
    } else if (cmd == "changepin") {
      const char *chvno = a.next();
      unsigned flags = static_cast<unsigned>(num(a.next(), 10));
      print_rc("changepin", app.fnc.change_pin(&app, &ctrl, chvno, flags, queued_pin, nullptr));
    } else if (cmd == "checkpin") {
      print_rc("checkpin", app.fnc.check_pin(&app, a.next(), queued_pin, nullptr));
    } else if (cmd == "verifychv") {
      int chvno = num(a.next(), 10);
      unsigned long count = std::strtoul(a.next(), nullptr, 10);
      char *pin = nullptr;
      int rc = verify_a_chv(&app, queued_pin, nullptr, chvno, count, &pin);
      std::printf("verifychv rc=%d pin=%s\n", rc, pin ? "yes" : "no");
      xfree(pin);
    } else if (cmd == "verify2") {
      print_rc("verify2", verify_chv2(&app, queued_pin, nullptr));
    } else if (cmd == "verify3") {
      print_rc("verify3", verify_chv3(&app, queued_pin, nullptr));
    } else if (cmd == "storefpr") {
      int keyno = num(a.next(), 10);
      u32 stamp = static_cast<u32>(std::strtoul(a.next(), nullptr, 10));
      auto n = unhex(a.next());
      auto e = unhex(a.next());
      unsigned char fpr[20] = {};
      int rc = store_fpr(&app, keyno, stamp, n.data(), n.size(), e.data(), e.size(), fpr,
                         app.card_version);
      std::printf("storefpr rc=%d fpr=%s\n", rc, hex(fpr, 20).c_str());
    } else if (cmd == "flags") {
      std::printf("flags chv1=%d chv2=%d chv3=%d force=%d def_chv2=%d no_sync=%d\n",
                  app.did_chv1, app.did_chv2, app.did_chv3, app.force_chv1,
                  static_cast<int>(app.app_local->flags.def_chv2),
                  static_cast<int>(app.app_local->flags.no_sync));
    } else if (cmd == "sigcounter") {
      std::printf("sigcounter value=%lu\n", get_sig_counter(&app));
    } else if (cmd == "deinit") {
      app.fnc.deinit(&app);
      std::printf("deinit\n");
    } else {
      std::fprintf(stderr, "card-tool: unknown command %s\n", cmd.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  do_deinit(&app);
  xfree(app.serialno);
  apdu_prepare_exit();
  return 0;
}
