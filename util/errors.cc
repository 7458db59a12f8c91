// The texts of the shared error codes.
#include "util.h"

// Maps a numeric error code to a message for the user. The switch only picks an English text,
// marked with N_ so that it can be collected for translation, and the single return at the end
// passes the choice through _() for the current language. Every int gets a printable answer: a
// code without its own case is formatted as a number. Callers get a pointer they must not free.
const char *k27_errstr(int err) {
  const char *p;
  switch (err) {
    // End of input is the only negative code with a text; -2, for instance, falls to the default
    // and reads "k27err=-2".
    case -1:
      p = N_("eof");
      break;
    case 0:
      p = N_("okay");
      break;
    case 1:
      p = N_("general error");
      break;
    case 2:
      p = N_("unknown packet type");
      break;
    case 3:
      p = N_("unknown version");
      break;
    case 4:
      p = N_("unknown pubkey algorithm");
      break;
    case 5:
      p = N_("unknown digest algorithm");
      break;
    case 6:
      p = N_("bad public key");
      break;
    case 7:
      p = N_("bad secret key");
      break;
    case 8:
      p = N_("bad signature");
      break;
    case 9:
      p = N_("public key not found");
      break;
    case 10:
      p = N_("checksum error");
      break;
    case 11:
      p = N_("bad passphrase");
      break;
    case 12:
      p = N_("unknown cipher algorithm");
      break;
    case 13:
      p = N_("can't open the keyring");
      break;
    case 14:
      p = N_("invalid packet");
      break;
    case 15:
      p = N_("invalid armor");
      break;
    case 16:
      p = N_("no such user id");
      break;
    case 17:
      p = N_("secret key not available");
      break;
    case 18:
      p = N_("wrong secret key used");
      break;
    case 19:
      p = N_("not supported");
      break;
    case 20:
      p = N_("bad key");
      break;
    case 21:
      p = N_("file read error");
      break;
    case 22:
      p = N_("file write error");
      break;
    case 23:
      p = N_("unknown compress algorithm");
      break;
    case 24:
      p = N_("file open error");
      break;
    case 25:
      p = N_("file create error");
      break;
    case 26:
      p = N_("invalid passphrase");
      break;
    case 27:
      p = N_("unimplemented pubkey algorithm");
      break;
    case 28:
      p = N_("unimplemented cipher algorithm");
      break;
    case 29:
      p = N_("unknown signature class");
      break;
    case 30:
      p = N_("bad MPI");
      break;
    case 31:
      p = N_("resource limit");
      break;
    case 32:
      p = N_("invalid keyring");
      break;
    case 33:
      p = N_("trust database error");
      break;
    case 34:
      p = N_("bad certificate");
      break;
    case 35:
      p = N_("malformed user id");
      break;
    case 36:
      p = N_("file close error");
      break;
    case 37:
      p = N_("file rename error");
      break;
    case 38:
      p = N_("file delete error");
      break;
    case 39:
      p = N_("unexpected data");
      break;
    case 40:
      p = N_("timestamp conflict");
      break;
    case 41:
      p = N_("unusable pubkey algorithm");
      break;
    case 42:
      p = N_("file exists");
      break;
    case 43:
      p = N_("weak key");
      break;
    // The numbering has a gap here: 44 has no case, so it comes out as "k27err=44".
    case 45:
      p = N_("invalid argument");
      break;
    case 46:
      p = N_("bad URI");
      break;
    case 47:
      p = N_("unsupported URI");
      break;
    case 48:
      p = N_("network error");
      break;
    // 49 is skipped in the same way and is shown by its number.
    case 50:
      p = N_("selftest failed");
      break;
    case 51:
      p = N_("not encrypted");
      break;
    case 52:
      p = N_("not processed");
      break;
    case 53:
      p = N_("unusable public key");
      break;
    case 54:
      p = N_("unusable secret key");
      break;
    case 55:
      p = N_("keyserver error");
      break;
    case 56:
      p = N_("canceled");
      break;
    case 57:
      p = N_("no card");
      break;
    case 58:
      p = N_("no data");
      break;
    // It must be static because p still points into it after the return.
    default: {
      // Codes without a text share one buffer, valid until the next such call.
      static char buf[50];
      // The longest result for a 32-bit int is "k27err=-2147483648", 18 characters and the
      // terminator, so 50 bytes never truncate it.
      std::snprintf(buf, sizeof buf, "k27err=%d", err);
      p = buf;
      break;
    }
  }
  // Translation happens here, at each call, so a text follows the locale set by then. The
  // formatted number passes through as well; gettext hands back its argument when the catalogue
  // has no entry, which leaves the buffer's text as it is.
  return _(p);
}
