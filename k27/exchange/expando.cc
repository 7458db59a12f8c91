// Percent expansion of templates: key IDs, fingerprints, the card's
// signature counter, the image type and the validity, each behind a "%"
// code; the result is bounded so that a template cannot grow without end.
#include <cstdio>
#include <cstring>

#include "secret/card.h"
#include "expando.h"
#include "keydb/keydb.h"
#include "packet/packet.h"
#include "util.h"

namespace {

// The result grows in these steps up to this size, its terminator included.
constexpr size_t kGrowStep = 1024;
constexpr size_t kMaxResult = 8192;

struct expansion {
  char *buf = nullptr;
  size_t size = 0;
  size_t len = 0;

  // false when the text would not fit the largest result.
  bool append(const char *s, size_t n) {
    while (len + n + 1 > size) {
      if (size + kGrowStep > kMaxResult) {
        return false;
      }
      size += kGrowStep;
      buf = static_cast<char *>(xrealloc(buf, size));
    }
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = 0;
    return true;
  }
  bool append(const char *s) { return append(s, std::strlen(s)); }
};

// The low word of a key ID, or (whole) both words, in hex.
bool append_keyid(expansion &out, const u32 *keyid, bool whole) {
  char num[20];
  if (whole) {
    std::snprintf(num, sizeof num, "%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                  static_cast<unsigned long>(keyid[1]));
  } else {
    std::snprintf(num, sizeof num, "%08lX", static_cast<unsigned long>(keyid[1]));
  }
  return out.append(num);
}

bool append_fingerprint(expansion &out, const byte *fpr, size_t n) {
  char hex[2 * MAX_FINGERPRINT_LEN + 1];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(hex + 2 * i, 3, "%02X", fpr[i]);
  }
  return out.append(hex, 2 * n);
}

// The fingerprint of the primary key of sk; 20 zero bytes when it cannot
// be found.
size_t primary_fingerprint(PKT_secret_key *sk, byte *fpr) {
  std::memset(fpr, 0, MAX_FINGERPRINT_LEN);
  size_t n = MAX_FINGERPRINT_LEN;
  if (!sk) {
    return n;
  }
  if (sk->is_primary) {
    fingerprint_from_sk(sk, fpr, &n);
  } else if (sk->main_keyid[0] || sk->main_keyid[1]) {
    auto *pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    if (!get_pubkey_fast(pk, sk->main_keyid)) {
      fingerprint_from_pk(pk, fpr, &n);
    }
    free_public_key(pk);
  }
  return n;
}

}  // namespace

char *pct_expando(const char *string, const struct expando_args *args) {
  u32 pk_keyid[2] = {0, 0};
  u32 sk_keyid[2] = {0, 0};
  if (args->sk) {
    keyid_from_sk(args->sk, sk_keyid);
  }
  // Without a public key the signing key stands for it too.
  if (args->pk) {
    keyid_from_pk(args->pk, pk_keyid);
  } else if (args->sk) {
    pk_keyid[0] = sk_keyid[0];
    pk_keyid[1] = sk_keyid[1];
  }

  expansion out;
  bool ok = out.append("", 0);
  for (const char *ch = string; ok && *ch; ch++) {
    if (*ch != '%' || !ch[1]) {
      ok = out.append(ch, 1);
      continue;
    }
    ch++;
    char num[32];
    byte fpr[MAX_FINGERPRINT_LEN] = {};
    size_t n = MAX_FINGERPRINT_LEN;
    switch (*ch) {
      case '%':
        ok = out.append("%", 1);
        break;
      case 's':
      case 'S':
        ok = append_keyid(out, sk_keyid, *ch == 'S');
        break;
      case 'k':
      case 'K':
        ok = append_keyid(out, pk_keyid, *ch == 'K');
        break;
      case 'c':
        std::snprintf(num, sizeof num, "%lu", get_signature_count(args->sk));
        ok = out.append(num);
        break;
      case 'p':
        n = primary_fingerprint(args->sk, fpr);
        ok = append_fingerprint(out, fpr, n);
        break;
      case 'f':
        if (args->pk) {
          fingerprint_from_pk(args->pk, fpr, &n);
        }
        ok = append_fingerprint(out, fpr, n);
        break;
      case 'g':
        if (args->sk) {
          fingerprint_from_sk(args->sk, fpr, &n);
        }
        ok = append_fingerprint(out, fpr, n);
        break;
      case 't':
        ok = out.append(image_type_to_string(args->imagetype, 0));
        break;
      case 'T':
        ok = out.append(image_type_to_string(args->imagetype, 2));
        break;
      case 'v':
        if (args->validity_info) {
          const char c = static_cast<char>(args->validity_info);
          ok = out.append(&c, 1);
        }
        break;
      case 'V':
        if (args->validity_string) {
          ok = out.append(args->validity_string);
        }
        break;
      default:
        ok = out.append(ch - 1, 2);
        break;
    }
  }
  if (!ok) {
    xfree(out.buf);
    return nullptr;
  }
  return out.buf;
}

unsigned long get_signature_count(PKT_secret_key *sk) {
  if (sk && sk->is_protected && sk->protect.s2k.mode == S2K_MODE_ON_CARD) {
    struct agent_card_info_s info {};
    if (!agent_pxr_getattr("SIG-COUNTER", &info)) {
      return info.sig_counter;
    }
  }
  return 0;
}
