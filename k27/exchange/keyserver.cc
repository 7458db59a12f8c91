// The keyserver commands (send, receive, refresh, search and fetch keys),
// the fetch of a single key by fingerprint or key ID, and the key-location
// mechanisms that find a mail address's key through DNS CERT and PKA
// records, by name on a keyserver, or in the LDAP servers of its domain.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "import.h"
#include "keydb/keydb.h"
#include "keyserver.h"
#include "runtime/main.h"
#include "packet/owners.h"
#include "srv.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Description arrays grow in steps of this many entries.
constexpr int kDescStep = 100;
// The longest DNS name handed to the SRV lookup.
constexpr size_t kMaxServiceName = 1024;

// A growing array of search descriptions.
struct desc_list {
  // There is no destructor: whoever ends up with desc must xfree it, which lets keyidlist hand its
  // array to the caller. count entries are in use, size are allocated.
  KEYDB_SEARCH_DESC *desc = nullptr;
  int count = 0;
  int size = 0;

  // Returns a zeroed entry, growing the array when it is full: the 101st entry takes size from 100
  // to 200. xrealloc may move the array, so a pointer from an earlier call must not be used after
  // the next one. Callers give a rejected entry back with count--, and the next call clears that
  // slot again.
  KEYDB_SEARCH_DESC *add() {
    if (count == size) {
      size += kDescStep;
      desc = static_cast<KEYDB_SEARCH_DESC *>(xrealloc(desc, sizeof(KEYDB_SEARCH_DESC) * size));
    }
    KEYDB_SEARCH_DESC *d = &desc[count++];
    std::memset(d, 0, sizeof(*d));
    return d;
  }
};

// skipfncvalue carries the preferred keyserver of a key from keyidlist to keyserver_refresh, and
// each such spec is owned by its entry. The array itself is left to the caller.
void free_refresh_specs(KEYDB_SEARCH_DESC *desc, int count) {
  for (int i = 0; i < count; i++) {
    free_keyserver_spec(static_cast<struct keyserver_spec *>(desc[i].skipfncvalue));
    desc[i].skipfncvalue = nullptr;
  }
}

// The preferred keyserver of a key block: from the chosen self-signature
// of its primary user ID.
struct keyserver_spec *preferred_keyserver_of(KBNODE keyblock) {
  // Has to come before the walk, which reads the is_primary and chosen_selfsig marks. The walk
  // also relies on packet order: a user ID stands before its signatures.
  merge_keys_and_selfsig(keyblock);
  PKT_user_id *uid = nullptr;
  for (KBNODE node = keyblock->next; node; node = node->next) {
    if (node->pkt->pkttype == PKT_USER_ID && node->pkt->pkt.user_id->is_primary) {
      uid = node->pkt->pkt.user_id;
    } else if (uid && node->pkt->pkttype == PKT_SIGNATURE && node->pkt->pkt.signature->flags.chosen_selfsig) {
      // The first chosen self-signature after the primary user ID settles the answer, even if it
      // names no keyserver and the result is null.
      return parse_preferred_keyserver(node->pkt->pkt.signature);
    }
  }
  return nullptr;
}

// A fetch through one auto-key-locate mechanism: 0 on success.
int auto_locate(const struct akl *akl, const char *name, unsigned char **fpr, size_t *fpr_len) {
  int res = -1;
  const char *via = nullptr;
  // A counter, not a switch, so nested retrievals stay marked until the outermost one is done. It
  // must be lowered on every path, which is why the cases break and do not return.
  glo_ctrl.in_auto_key_retrieve++;
  switch (akl->type) {
    case AKL_CERT:
      res = keyserver_import_cert(name, fpr, fpr_len);
      via = "DNS CERT";
      break;
    case AKL_PKA:
      res = keyserver_import_pka(name, fpr, fpr_len);
      via = "PKA";
      break;
    case AKL_LDAP:
      res = keyserver_import_ldap(name, fpr, fpr_len);
      via = "LDAP";
      break;
    case AKL_KEYSERVER:
      // Only with a configured keyserver.
      if (opt.keyserver) {
        // Without a configured keyserver res stays -1 and via stays null; the message below is
        // then not reached.
        res = keyserver_import_name(name, fpr, fpr_len, opt.keyserver);
        via = opt.keyserver->uri;
      }
      break;
    case AKL_SPEC:
      // A configured entry for the same server is used in place of the mechanism's own spec, so
      // that its options apply.
      res = keyserver_import_name(name, fpr, fpr_len, keyserver_match(akl->spec));
      via = akl->spec->uri;
      break;
  }
  glo_ctrl.in_auto_key_retrieve--;
  if (!res) {
    k27_log_info(_("automatically retrieved `%s' via %s\n"), name, via);
  }
  return res;
}

}  // namespace

// classify_user_id serves as a filter here: the names go on as text, not as descriptions. If none
// is left, the result is 0 and no request is made.
int keyserver_export(STRLIST users) {
  STRLIST sl = nullptr;
  for (; users; users = users->next) {
    KEYDB_SEARCH_DESC desc;
    if (!ks_is_key_mode(classify_user_id(users->d, &desc))) {
      k27_log_error(_("\"%s\" not a key ID: skipping\n"), users->d);
      continue;
    }
    append_to_strlist(&sl, users->d);
  }
  strlist_ptr owner(sl);
  return sl ? keyserver_work(KS_SEND, sl, nullptr, 0, nullptr, nullptr, opt.keyserver) : 0;
}

int keyserver_import(STRLIST users) {
  desc_list list;
  for (; users; users = users->next) {
    KEYDB_SEARCH_DESC *d = list.add();
    if (!ks_is_key_mode(classify_user_id(users->d, d))) {
      // Gives the entry back. With three names of which the second is bad, the third takes slot 1
      // and count ends at 2.
      list.count--;
      k27_log_error(_("\"%s\" not a key ID: skipping\n"), users->d);
    }
  }
  int rc = 0;
  if (list.count) {
    rc = keyserver_work(KS_GET, nullptr, list.desc, list.count, nullptr, nullptr, opt.keyserver);
  }
  xfree(list.desc);
  return rc;
}

// The length alone selects the mode, 16 or 20 bytes; other lengths return -1 before any request is
// made.
int keyserver_import_fprint(const byte *fprint, size_t fprint_len, struct keyserver_spec *keyserver) {
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof(desc));
  if (fprint_len == 16) {
    desc.mode = KEYDB_SEARCH_MODE_FPR16;
  } else if (fprint_len == 20) {
    desc.mode = KEYDB_SEARCH_MODE_FPR20;
  } else {
    return -1;
  }
  std::memcpy(desc.u.fpr, fprint, fprint_len);
  return keyserver_work(KS_GET, nullptr, &desc, 1, nullptr, nullptr, keyserver);
}

int keyserver_import_keyid(u32 *keyid, struct keyserver_spec *keyserver) {
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof(desc));
  desc.mode = KEYDB_SEARCH_MODE_LONG_KID;
  // The two 32-bit halves of the key ID keep their order.
  desc.u.kid[0] = keyid[0];
  desc.u.kid[1] = keyid[1];
  return keyserver_work(KS_GET, nullptr, &desc, 1, nullptr, nullptr, keyserver);
}

// Fills klist with one description for each key found, or two for an RSA key when fakev3 is set.
// The caller frees the array and the specs in skipfncvalue. No match is no error: the result is 0
// with a count of 0. After a real error klist stays null and count 0.
int keyidlist(STRLIST users, KEYDB_SEARCH_DESC **klist, int *count, int fakev3) {
  *klist = nullptr;
  *count = 0;
  keydb_ptr kdbhd(keydb_new(0));

  desc_list search;
  if (users) {
    for (; users; users = users->next) {
      KEYDB_SEARCH_DESC *d = search.add();
      if (!classify_user_id(users->d, d)) {
        search.count--;
        k27_log_error(_("key \"%s\" not found: %s\n"), users->d, k27_errstr(K27ERR_MALFORMED_USER_ID));
      }
    }
  } else {
    // Without names the whole keyring is walked, starting from its first key.
    search.add()->mode = KEYDB_SEARCH_MODE_FIRST;
  }

  desc_list result;
  int rc = 0;
  // Names that all failed to classify search for nothing.
  while (search.count) {
    rc = keydb_search2(kdbhd.get(), search.desc, search.count, nullptr);
    if (rc) {
      break;
    }
    if (!users && search.desc[0].mode == KEYDB_SEARCH_MODE_FIRST) {
      // users is null by now in both cases, so the mode is what tells a full walk from a search by
      // name. Without the change to NEXT, each turn would ask for the first key again.
      search.desc[0].mode = KEYDB_SEARCH_MODE_NEXT;
    }
    KBNODE raw = nullptr;
    rc = keydb_get_keyblock(kdbhd.get(), &raw);
    kb_ptr keyblock(raw);
    if (rc) {
      k27_log_error(_("error reading keyblock: %s\n"), k27_errstr(rc));
      break;
    }
    KBNODE node = find_kbnode(keyblock.get(), PKT_PUBLIC_KEY);
    if (!node) {
      continue;
    }
    PKT_public_key *pk = node->pkt->pkt.public_key;
    // Old keyservers know version 4 RSA keys by the key ID they would
    // have as version 3 keys.
    if (fakev3 && pk->version >= 4 &&
        (pk->pubkey_algo == PUBKEY_ALGO_RSA || pk->pubkey_algo == PUBKEY_ALGO_RSA_E ||
         pk->pubkey_algo == PUBKEY_ALGO_RSA_S) &&
        pk->pkey[0]) {
      // This extra entry comes before the key's regular one and keeps a null skipfncvalue, so
      // keyserver_refresh never sends it to a preferred keyserver.
      KEYDB_SEARCH_DESC *d = result.add();
      d->mode = KEYDB_SEARCH_MODE_LONG_KID;
      mpi_get_keyid(pk->pkey[0], d->u.kid);
    }
    KEYDB_SEARCH_DESC *d = result.add();
    // A version 3 key is asked for by its 64-bit key ID, a later one by its 20-byte fingerprint.
    if (pk->version < 4) {
      d->mode = KEYDB_SEARCH_MODE_LONG_KID;
      keyid_from_pk(pk, d->u.kid);
    } else {
      d->mode = KEYDB_SEARCH_MODE_FPR20;
      size_t len;
      fingerprint_from_pk(pk, d->u.fpr, &len);
    }
    if (opt.keyserver_options.options & KEYSERVER_HONOR_KEYSERVER_URL) {
      d->skipfncvalue = preferred_keyserver_of(keyblock.get());
    }
  }
  xfree(search.desc);
  // The search returns -1 when no further key matches, which is the normal end of the loop.
  if (rc == -1) {
    rc = 0;
  }
  if (rc) {
    free_refresh_specs(result.desc, result.count);
    xfree(result.desc);
    return rc;
  }
  *klist = result.desc;
  *count = result.count;
  return 0;
}

// Works in two passes: keys with a preferred keyserver are requested one by one, then the
// remaining ones go to the configured keyserver in a single request. The import options are
// changed globally for that time, so each return must restore them.
int keyserver_refresh(STRLIST users) {
  const unsigned options = opt.keyserver_options.import_options;
  // A refresh updates the keys we hold and checks the trust once at the end.
  opt.keyserver_options.import_options |= IMPORT_MERGE_ONLY | IMPORT_FAST;

  int fakev3 = 0;
  if ((opt.keyserver_options.options & KEYSERVER_ADD_FAKE_V3) && opt.keyserver &&
      (!ascii_strcasecmp(opt.keyserver->scheme, "hkp") || !ascii_strcasecmp(opt.keyserver->scheme, "mailto"))) {
    fakev3 = 1;
  }

  KEYDB_SEARCH_DESC *desc = nullptr;
  int count = 0;
  int rc = keyidlist(users, &desc, &count, fakev3);
  if (rc) {
    opt.keyserver_options.import_options = options;
    return rc;
  }

  int numdesc = count;
  for (int i = 0; i < count; i++) {
    auto *spec = static_cast<struct keyserver_spec *>(desc[i].skipfncvalue);
    if (!spec) {
      continue;
    }
    // A key that fails here keeps its mode and is tried again in the common request below.
    const int res = keyserver_work(KS_GET, nullptr, &desc[i], 1, nullptr, nullptr, spec);
    if (res) {
      k27_log_info(_("WARNING: unable to refresh key %s via %s: %s\n"), keystr_from_desc(&desc[i]),
                   keyserver_uri_for_display(spec->uri).c_str(), k27_errstr(res));
    } else {
      // Marks the entry as done. The array keeps its length, so the common request passes count
      // entries while numdesc tells how many are still wanted: with 5 entries and 2 done, the
      // message says 3.
      desc[i].mode = KEYDB_SEARCH_MODE_NONE;
      numdesc--;
    }
    free_keyserver_spec(spec);
    // The spec has just been freed, and the entry still goes into the common request, so no stale
    // pointer may stay in it.
    desc[i].skipfncvalue = nullptr;
  }

  if (numdesc > 0) {
    if (opt.keyserver) {
      if (numdesc == 1) {
        k27_log_info(_("refreshing 1 key from %s\n"), keyserver_uri_for_display(opt.keyserver->uri).c_str());
      } else {
        k27_log_info(_("refreshing %d keys from %s\n"), numdesc,
                     keyserver_uri_for_display(opt.keyserver->uri).c_str());
      }
    }
    rc = keyserver_work(KS_GET, nullptr, desc, count, nullptr, nullptr, opt.keyserver);
  }
  xfree(desc);

  opt.keyserver_options.import_options = options;
  // Tests the restored options: if the user had chosen IMPORT_FAST, the trust check is left out
  // here as well.
  if (!(opt.keyserver_options.import_options & IMPORT_FAST)) {
    trustdb_check_or_update();
  }
  return rc;
}

int keyserver_search(STRLIST tokens) {
  if (!tokens) {
    return 0;
  }
  return keyserver_work(KS_SEARCH, tokens, nullptr, 0, nullptr, nullptr, opt.keyserver);
}

// Handles the URIs one after another; one that cannot be parsed or fetched does not stop the rest.
// IMPORT_FAST holds back the trust check during the loop, and it then runs once unless the user's
// own options include that flag.
int keyserver_fetch(STRLIST urilist) {
  const unsigned options = opt.keyserver_options.import_options;
  opt.keyserver_options.import_options |= IMPORT_FAST;

  // The URI names the key: the request carries a placeholder.
  KEYDB_SEARCH_DESC desc;
  std::memset(&desc, 0, sizeof(desc));
  desc.mode = KEYDB_SEARCH_MODE_EXACT;

  for (STRLIST sl = urilist; sl; sl = sl->next) {
    struct keyserver_spec *spec = parse_keyserver_uri(sl->d, 1, nullptr, 0);
    if (!spec) {
      // Nothing was fetched for it: the command has failed.
      k27_log_error(_("WARNING: unable to parse URI %s\n"), keyserver_uri_for_display(sl->d).c_str());
      continue;
    }
    const int rc = keyserver_work(KS_GET, nullptr, &desc, 1, nullptr, nullptr, spec);
    if (rc) {
      k27_log_info(_("WARNING: unable to fetch URI %s: %s\n"), keyserver_uri_for_display(sl->d).c_str(),
                   k27_errstr(rc));
    }
    free_keyserver_spec(spec);
  }

  opt.keyserver_options.import_options = options;
  if (!(opt.keyserver_options.import_options & IMPORT_FAST)) {
    trustdb_check_or_update();
  }
  return 0;
}

int keyserver_import_cert(const char *name, unsigned char **fpr, size_t *fpr_len) {
  // The owner name of the CERT record: the address with its last "@" as ".".
  char *domain = xstrdup(name);
  if (char *at = std::strrchr(domain, '@')) {
    *at = '.';
  }
  IOBUF key = nullptr;
  char *url = nullptr;
  int rc = K27ERR_GENERAL_ERROR;
  const int type = get_cert(domain, max_cert_size, &key, fpr, fpr_len, &url);
  if (type == 1) {
    // The record holds the key itself, in binary form. Whoever answers for
    // the domain may put anything there: it is imported as a keyserver's
    // reply to a request by name, public key blocks only.
    const int armor = opt.no_armor;
    // Binary data must not be read as armor. The user's setting is put back right after the
    // import, before rc is looked at.
    opt.no_armor = 1;
    rc = import_keyserver_reply(key, nullptr, fpr, fpr_len, opt.keyserver_options.import_options, nullptr, 0);
    opt.no_armor = armor;
    static_cast<void>(iobuf_close(key));
  } else if (type == 2 && *fpr) {
    if (url) {
      // A URL in the record takes precedence: if it does not parse, rc stays an error and the
      // configured keyserver is not tried.
      if (struct keyserver_spec *spec = parse_keyserver_uri(url, 1, nullptr, 0)) {
        rc = keyserver_import_fprint(*fpr, *fpr_len, spec);
        free_keyserver_spec(spec);
      }
    } else if (opt.keyserver) {
      rc = keyserver_import_fprint(*fpr, *fpr_len, opt.keyserver);
    } else {
      k27_log_info(_("no keyserver known (use option --keyserver)\n"));
    }
  }
  xfree(url);
  xfree(domain);
  return rc;
}

// On success the caller owns the 20-byte fingerprint. On failure, including a record without a
// URI, the buffer is freed and *fpr is null, so there is nothing to release.
int keyserver_import_pka(const char *name, unsigned char **fpr, size_t *fpr_len) {
  *fpr = static_cast<unsigned char *>(xmalloc(20));
  *fpr_len = 20;
  int rc = -1;
  char *uri = get_pka_info(name, *fpr);
  if (uri && *uri) {
    if (struct keyserver_spec *spec = parse_keyserver_uri(uri, 1, nullptr, 0)) {
      rc = keyserver_import_fprint(*fpr, 20, spec);
      free_keyserver_spec(spec);
    }
  }
  xfree(uri);
  if (rc) {
    xfree(*fpr);
    *fpr = nullptr;
  }
  return rc;
}

// A request by name cannot say beforehand which key will come, so fpr and fpr_len go along to
// learn it from the reply.
int keyserver_import_name(const char *name, unsigned char **fpr, size_t *fpr_len,
                          struct keyserver_spec *keyserver) {
  STRLIST list = nullptr;
  append_to_strlist(&list, name);
  const int rc = keyserver_work(KS_GETNAME, list, nullptr, 0, fpr, fpr_len, keyserver);
  free_strlist(list);
  return rc;
}

int keyserver_import_ldap(const char *name, unsigned char **fpr, size_t *fpr_len) {
  const char *domain = std::strrchr(name, '@');
  if (!domain) {
    return 1;
  }
  domain++;

  // Every candidate server, blank-separated: the SRV targets of the
  // domain's LDAP keyserver service, then "keys." and the domain.
  std::string service = std::string("_pgpkey-ldap._tcp.") + domain;
  if (service.size() > kMaxServiceName) {
    service.resize(kMaxServiceName);
  }
  std::string hosts;
  struct srventry *srvlist = nullptr;
  const int n = getsrv(service.c_str(), &srvlist);
  // When the lookup gives no entries the loop does not run and "keys." plus the domain is the one
  // candidate. Port 389 is LDAP's default and is left out: targets a.example.net on 389 and
  // b.example.net on 1389 give "a.example.net b.example.net:1389 keys.example.net".
  for (int i = 0; i < n; i++) {
    hosts += srvlist[i].target;
    if (srvlist[i].port != 389) {
      hosts += ":" + std::to_string(srvlist[i].port);
    }
    hosts += ' ';
  }
  std::free(srvlist);
  hosts += std::string("keys.") + domain;

  // Built by hand because parse_keyserver_uri would cut the host list at its first blank and read
  // the rest as options. Fields not set here stay null.
  auto *spec = static_cast<struct keyserver_spec *>(xmalloc_clear(sizeof(struct keyserver_spec)));
  spec->scheme = xstrdup("ldap");
  spec->uri = xstrdup("ldap");
  spec->host = xstrdup(hosts.c_str());
  const int rc = keyserver_import_name(name, fpr, fpr_len, spec);
  free_keyserver_spec(spec);
  return rc;
}

// The local lookup comes first, and its result is final unless it is "not found" for a mail
// address. After each mechanism the lookup is repeated, even if the fetch reported failure, and
// the first result other than "not found" ends the loop.
int locate_pubkey_byname(PKT_public_key *pk, const char *name, KBNODE *ret_keyblock, KEYDB_HANDLE *ret_kdbhd,
                         int include_unusable) {
  int rc = get_pubkey_byname(pk, name, ret_keyblock, ret_kdbhd, include_unusable);
  // A mail address nobody here knows may be fetched and looked up again.
  if (rc != K27ERR_PUBLIC_KEY_NOT_FOUND || !is_valid_mailbox(name)) {
    return rc;
  }
  std::string lookup_name = name;
  for (const struct akl *akl = opt.auto_key_locate; akl && rc == K27ERR_PUBLIC_KEY_NOT_FOUND; akl = akl->next) {
    unsigned char *fpr = nullptr;
    size_t fpr_len = 0;
    if (!auto_locate(akl, name, &fpr, &fpr_len) && fpr) {
      // Look up the key actually fetched, not whatever else carries the
      // name.
      k27_assert(fpr_len <= MAX_FINGERPRINT_LEN);
      // Two hex digits for each byte and the terminator: a 20-byte fingerprint takes 41
      // characters. The assertion above keeps bin2hex within this buffer.
      char fpr_string[MAX_FINGERPRINT_LEN * 2 + 1];
      bin2hex(fpr, fpr_len, fpr_string);
      if (opt.verbose) {
        k27_log_info("auto-key-locate found fingerprint %s\n", fpr_string);
      }
      lookup_name = fpr_string;
    }
    xfree(fpr);
    if (ret_kdbhd) {
      // Drops the handle of the previous lookup before the next one stores its own in the same
      // place.
      keydb_release(*ret_kdbhd);
    }
    rc = get_pubkey_byname(pk, lookup_name.c_str(), ret_keyblock, ret_kdbhd, include_unusable);
  }
  return rc;
}
