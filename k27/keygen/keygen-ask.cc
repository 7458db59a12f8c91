// The questions of interactive key generation: the algorithm menu with its
// capability toggles, the key size and the passphrase (the validity period
// is runtime/expire.cc's). Each goes through the prompt layer under its prompt key, so
// that a program can answer it on the command descriptor.
#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// One row of the algorithm menu.
struct algo_choice {
  // Matched against the typed answer in ask_algo, so it must stay unique in the table.
  int number;
  const char *text;
  int shown;  // 0 new key, 1 always, 2 subkey, 3 expert mode
  int algo;
  // Zero when the row makes a single key; ask_algo then leaves the caller's subkey algorithm at
  // zero.
  int subkey_algo;
  unsigned usage;
  int own_flags;  // the capabilities are asked for
};

// The texts are only marked with N_ here and translated when ask_algo prints them, because a
// constexpr table cannot call _(). Each text needs exactly one %d, which receives the row's
// number.
constexpr algo_choice kAlgoMenu[] = {
    {1, N_("   (%d) RSA and RSA (default)\n"), 0, PUBKEY_ALGO_RSA, PUBKEY_ALGO_RSA, 0, 0},
    {2, N_("   (%d) DSA and Elgamal\n"), 0, PUBKEY_ALGO_DSA, PUBKEY_ALGO_ELGAMAL_E, 0, 0},
    {3, N_("   (%d) DSA (sign only)\n"), 1, PUBKEY_ALGO_DSA, 0, USAGE_SIGN, 0},
    {4, N_("   (%d) RSA (sign only)\n"), 1, PUBKEY_ALGO_RSA, 0, USAGE_SIGN, 0},
    {5, N_("   (%d) Elgamal (encrypt only)\n"), 2, PUBKEY_ALGO_ELGAMAL_E, 0, USAGE_ENCRYPT, 0},
    {6, N_("   (%d) RSA (encrypt only)\n"), 2, PUBKEY_ALGO_RSA, 0, USAGE_ENCRYPT, 0},
    {7, N_("   (%d) DSA (set your own capabilities)\n"), 3, PUBKEY_ALGO_DSA, 0, 0, 1},
    {8, N_("   (%d) RSA (set your own capabilities)\n"), 3, PUBKEY_ALGO_RSA, 0, 0, 1},
};

bool choice_shown(const algo_choice &c, int addmode) {
  switch (c.shown) {
    case 0: return !addmode;
    case 1: return true;
    case 2: return addmode;
    default: return opt.expert;
  }
}

}  // namespace

// Leaves a blank after each name and ends no line, so the caller prints the line break. A value of
// 0 prints nothing.
void print_key_flags(int flags) {
  if (flags & USAGE_SIGN) {
    tty_printf("%s ", _("Sign"));
  }
  if (flags & USAGE_CERTIFY) {
    tty_printf("%s ", _("Certify"));
  }
  if (flags & USAGE_ENCRYPT) {
    tty_printf("%s ", _("Encrypt"));
  }
  if (flags & USAGE_AUTH) {
    tty_printf("%s ", _("Authenticate"));
  }
}

// Lets the user flip capabilities until the finish letter or an empty answer. Only bits in
// possible are ever flipped, so the result stays within what the algorithm supports. Certify has
// no toggle: a primary key keeps it if its algorithm offers it, and a subkey never has it.
unsigned ask_key_flags(int algo, int subkey) {
  // Translators: the letters that toggle sign, encrypt and authenticate and
  // that finish, each pair in lower and upper case.
  const char *togglers = _("SsEeAaQq");
  // The code below indexes togglers 0 to 7, so any other length would give wrong letters or a read
  // past the end. The length is in bytes, so a translation with multibyte letters also lands in
  // the fallback.
  if (std::strlen(togglers) != 8) {
    tty_printf("NOTE: Bad translation at %s:%d. Please report.\n", __FILE__, __LINE__);
    // Digits have no case, so each one fills both places of its pair: 1 sign, 2 encrypt, 3
    // authenticate, 0 finished.
    togglers = "11223300";
  }

  unsigned possible = openpgp_pk_algo_usage(algo);
  if (subkey) {
    possible &= ~USAGE_CERTIFY;
  }
  // Everything possible starts switched on except authenticate, which the user has to turn on
  // explicitly.
  unsigned current = possible & ~USAGE_AUTH;

  for (;;) {
    tty_printf("\n");
    tty_printf(_("Possible actions for a %s key: "), pubkey_algo_to_string(algo));
    print_key_flags(possible);
    tty_printf("\n");
    tty_printf(_("Current allowed actions: "));
    print_key_flags(current);
    tty_printf("\n\n");
    if (possible & USAGE_SIGN) {
      tty_printf(_("   (%c) Toggle the sign capability\n"), togglers[0]);
    }
    if (possible & USAGE_ENCRYPT) {
      tty_printf(_("   (%c) Toggle the encrypt capability\n"), togglers[2]);
    }
    if (possible & USAGE_AUTH) {
      tty_printf(_("   (%c) Toggle the authenticate capability\n"), togglers[4]);
    }
    tty_printf(_("   (%c) Finished\n"), togglers[6]);
    tty_printf("\n");

    char *answer = get_answer("keygen.flags", _("Your selection? "));
    const char c = *answer;
    // Taken before the answer is freed. An empty answer also passes, with c as 0, and counts as
    // finished.
    const bool one_char = std::strlen(answer) <= 1;
    xfree(answer);
    if (!one_char) {
      tty_printf(_("Invalid selection.\n"));
    } else if (!c || c == togglers[6] || c == togglers[7]) {
      return current;
    } else if ((c == togglers[0] || c == togglers[1]) && (possible & USAGE_SIGN)) {
      current ^= USAGE_SIGN;
    } else if ((c == togglers[2] || c == togglers[3]) && (possible & USAGE_ENCRYPT)) {
      current ^= USAGE_ENCRYPT;
    } else if ((c == togglers[4] || c == togglers[5]) && (possible & USAGE_AUTH)) {
      current ^= USAGE_AUTH;
    } else {
      tty_printf(_("Invalid selection.\n"));
    }
  }
}

// r_subkey_algo may be null, r_usage may not. Answering 1 for a new key returns RSA, with RSA as
// the subkey algorithm and a usage of 0.
int ask_algo(int addmode, int *r_subkey_algo, unsigned *r_usage) {
  if (r_subkey_algo) {
    *r_subkey_algo = 0;
  }
  *r_usage = 0;
  tty_printf(_("Please select what kind of key you want:\n"));
  for (const auto &c : kAlgoMenu) {
    if (choice_shown(c, addmode)) {
      tty_printf(_(c.text), c.number);
    }
  }

  for (;;) {
    char *answer = get_answer("keygen.algo", _("Your selection? "));
    // An empty answer means 1. Text that is no number becomes 0, which no row carries, so the
    // question is repeated. Row 1 is hidden in add mode, so there an empty answer also repeats the
    // question.
    const int number = *answer ? std::atoi(answer) : 1;
    xfree(answer);
    for (const auto &c : kAlgoMenu) {
      if (c.number != number || !choice_shown(c, addmode)) {
        continue;
      }
      // Only the rows that make a key pair, 1 and 2, reach the assignment.
      if (c.subkey_algo && r_subkey_algo) {
        *r_subkey_algo = c.subkey_algo;
      }
      *r_usage = c.own_flags ? ask_key_flags(c.algo, addmode) : c.usage;
      return c.algo;
    }
    tty_printf(_("Invalid selection.\n"));
  }
}

// A nonzero primary_size means a subkey is being made. The result is a multiple of the algorithm's
// step, whether it was typed or taken over from the primary key.
unsigned ask_keysize(int algo, unsigned primary_size) {
  unsigned min = opt.expert ? 512 : 1024;
  const unsigned def = KEYGEN_DEFAULT_NBITS;
  unsigned max = 4096;
  unsigned nbits;
  bool asked = false;

  if (primary_size && !opt.expert) {
    // Outside expert mode a subkey takes the primary key's size without a question. DSA is capped,
    // so a 4096 bit primary key gives a 3072 bit DSA subkey.
    nbits = algo == PUBKEY_ALGO_DSA && primary_size > 3072 ? 3072 : primary_size;
  } else {
    if (algo == PUBKEY_ALGO_DSA) {
      max = 3072;
    } else if (algo == PUBKEY_ALGO_RSA) {
      // Expert mode lowers the floor to 512 for the others, but RSA stays at 1024, the same
      // minimum keygen_adjust_nbits applies.
      min = 1024;
    }
    tty_printf(_("%s keys may be between %u and %u bits long.\n"), pubkey_algo_to_string(algo), min, max);
    for (;;) {
      char *prompt = xasprintf(primary_size ? _("What keysize do you want for the subkey? (%u) ")
                                            : _("What keysize do you want? (%u) "),
                               def);
      char *answer = get_answer("keygen.size", prompt);
      xfree(prompt);
      // Kept signed so that a negative answer falls below the minimum instead of wrapping to a
      // huge size. Text that is no number becomes 0 and is refused as well.
      const long n = *answer ? std::atol(answer) : def;
      xfree(answer);
      if (n < static_cast<long>(min) || n > static_cast<long>(max)) {
        tty_printf(_("%s keysizes must be in the range %u-%u\n"), pubkey_algo_to_string(algo), min, max);
        continue;
      }
      nbits = static_cast<unsigned>(n);
      break;
    }
    tty_printf(_("Requested keysize is %u bits\n"), nbits);
    asked = true;
  }

  const unsigned step = algo == PUBKEY_ALGO_DSA ? 64 : 32;
  // A typed 1500 becomes 1536 for DSA and 1504 for the others. Both upper limits are multiples of
  // their step, so rounding cannot exceed them. A size taken over from the primary key is rounded
  // without a message.
  if (nbits % step) {
    nbits = (nbits + step - 1) / step * step;
    if (asked) {
      tty_printf(_("rounded up to %u bits\n"), nbits);
    }
  }
  return nbits;
}

// Returns the passphrase key and hands its S2K settings over through ret_s2k; the caller then owns
// both. An empty passphrase yields null for both.
DEK *do_ask_passphrase(STRING2KEY **ret_s2k) {
  tty_printf(_("You need a Passphrase to protect your secret key.\n\n"));

  auto *s2k = static_cast<STRING2KEY *>(xmalloc_secure_clear(sizeof(STRING2KEY)));
  const char *errtext = nullptr;
  DEK *dek;
  for (;;) {
    s2k->mode = opt.s2k_mode;
    s2k->hash_algo = static_cast<byte>(opt.s2k_digest_algo ? opt.s2k_digest_algo : DIGEST_ALGO_SHA1);
    // A null result is treated as a failed repetition and the loop asks again, without a limit.
    // The error text from the last round goes along with the next call.
    dek = passphrase_to_dek(nullptr, 0, opt.s2k_cipher_algo, s2k, 2, errtext, nullptr);
    if (dek) {
      break;
    }
    errtext = _("passphrase not correctly repeated; try again");
    tty_printf("%s.\n", errtext);
  }

  // A key length of zero stands for an empty passphrase. The null returned here is what makes
  // gen_key and generate_raw_key skip protection.
  if (!dek->keylen) {
    xfree(dek);
    xfree(s2k);
    tty_printf(_("You don't want a passphrase - this is probably a *bad* idea!\n"
                 "I will do it anyway.  You can change your passphrase at any time,\n"
                 "using this program with the option \"--edit-key\".\n\n"));
    *ret_s2k = nullptr;
    return nullptr;
  }
  *ret_s2k = s2k;
  return dek;
}
