// Validity queries, their labels, and when a validation runs: on request
// (--check-trustdb, --update-trustdb), after imports, and at the first
// validity query of a run once the scheduled time has passed.
#include <cstring>

#include "keydb/keydb.h"
#include "runtime/options.h"
#include "trustdb-local.h"
#include "util.h"

namespace {

// Answers how valid a key or user ID is and decides when a validation runs. get_validity is the
// centre: it first lets check_trustdb_stale deal with an overdue check, then takes a trust value
// from the main key's record and adds flag bits, and the info, string and label functions turn its
// answer into text. The check and update functions end in validate_keys, under the classic and PGP
// models only. The model is looked at after init_trustdb, because start-up may replace an
// automatic model by a concrete one.
bool web_of_trust_model() { return opt.trust_model == TM_CLASSIC || opt.trust_model == TM_PGP; }

}  // namespace

// A subkey is answered through the record of its main key, which is loaded here and freed at the
// end. Every exit passes through leave, so even a key without a record, whose value stays 0, gets
// its revoked, expired and pending bits.
unsigned int get_validity(PKT_public_key *pk, PKT_user_id *uid) {
  const byte *namehash = uid ? namehash_from_uid(uid) : nullptr;
  init_trustdb();
  check_trustdb_stale();

  u32 kid[2];
  keyid_from_pk(pk, kid);
  PKT_public_key *main_pk = pk;
  unsigned int validity = 0;
  if (pk->main_keyid[0] != kid[0] || pk->main_keyid[1] != kid[1]) {
    main_pk = static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key)));
    const int rc = get_pubkey(main_pk, pk->main_keyid);
    if (rc) {
      char *mainstr = xstrdup(keystr(pk->main_keyid));
      k27_log_error(_("error getting main key %s of subkey %s: %s\n"), mainstr, keystr(kid), k27_errstr(rc));
      xfree(mainstr);
      goto leave;
    }
  }
  if (opt.trust_model == TM_DIRECT) {
    validity = get_ownertrust(main_pk);
    goto leave;
  }
  {
    TRUSTREC trec;
    const int rc = read_trust_record(main_pk, &trec);
    // The result -1 means that the key has no trust record, an ordinary case; other errors count
    // as a damaged database.
    if (rc && rc != -1) {
      tdbio_invalid();
    }
    if (rc == -1) {
      goto leave;
    }
    walk_validity_list(trec.r.trust.validlist, [&](const TRUSTREC &vrec) {
      const unsigned int v = vrec.r.valid.validity & TRUST_MASK;
      // Without a user ID the highest value in the list wins, so 4, 5 and 2 give 5. With one, only
      // the record with the same 20-byte name hash sets the value.
      if (!namehash) {
        if (v > validity) {
          validity = v;
        }
        return false;
      }
      if (std::memcmp(vrec.r.valid.namehash, namehash, 20)) {
        return false;
      }
      validity = v;
      return true;
    });
    if (trec.r.trust.ownertrust & TRUST_FLAG_DISABLED) {
      validity |= TRUST_FLAG_DISABLED;
      // Caches the answer in the key that was asked about, even a subkey: 2 for disabled, 1 for
      // not disabled. Without a record the field keeps its old value.
      pk->is_disabled = 2;
    } else {
      pk->is_disabled = 1;
    }
  }

leave:
  if (main_pk->is_revoked) {
    validity |= TRUST_FLAG_REVOKED;
  }
  if (main_pk != pk && pk->is_revoked) {
    validity |= TRUST_FLAG_SUB_REVOKED;
  }
  if (main_pk->has_expired || pk->has_expired) {
    // Expiry of either key replaces the value but keeps the flags: full and revoked, 5 + 32,
    // becomes 1 + 32.
    validity = (validity & ~TRUST_MASK) | TRUST_EXPIRED;
  }
  if (trustdb_pending_check()) {
    validity |= TRUST_FLAG_PENDING_CHECK;
  }
  if (main_pk != pk) {
    free_public_key(main_pk);
  }
  return validity;
}

int get_validity_info(PKT_public_key *pk, PKT_user_id *uid) {
  const unsigned int validity = get_validity(pk, uid);
  // Revocation has to be tested first, since trust_letter masks the flags away. A revoked subkey
  // alone does not give 'r'.
  return validity & TRUST_FLAG_REVOKED ? 'r' : trust_letter(validity);
}

const char *get_validity_string(PKT_public_key *pk, PKT_user_id *uid) {
  const unsigned int validity = get_validity(pk, uid);
  return validity & TRUST_FLAG_REVOKED ? _("revoked") : trust_value_to_string(validity);
}

const char *uid_trust_string_fixed(PKT_public_key *key, PKT_user_id *uid) {
  if (!key && !uid) {
    // The number at its start is the width of the labels below.
    return _("10 translator see trustdb:uid_trust_string_fixed");
  }
  // Revocation and expiry marked on the packets decide before any database query, and revocation
  // wins when both apply.
  if ((uid && uid->is_revoked) || (key && key->is_revoked)) {
    return _("[ revoked]");
  }
  if (uid && uid->is_expired) {
    return _("[ expired]");
  }
  if (!key) {
    return "err";
  }
  // By validity; the value 3 (never) has no label.
  static const char *const kLabels[] = {N_("[ unknown]"), N_("[ expired]"), N_("[  undef ]"), nullptr,
                                        N_("[marginal]"), N_("[  full  ]"), N_("[ultimate]")};
  const unsigned int v = get_validity(key, uid) & TRUST_MASK;
  return v < DIM(kLabels) && kLabels[v] ? _(kLabels[v]) : "err";
}

void check_trustdb(void) {
  init_trustdb();
  if (!web_of_trust_model()) {
    k27_log_info(_("no need for a trustdb check with `%s' trust model\n"), trust_model_string());
    return;
  }
  // Only batch mode without --yes respects the schedule; otherwise the validation runs at once. A
  // scheduled time of 0 means nothing is due, and a time equal to now is already due.
  if (opt.batch && !opt.answer_yes) {
    const unsigned long scheduled = tdbio_read_nextcheck();
    if (!scheduled) {
      k27_log_info(_("no need for a trustdb check\n"));
      return;
    }
    if (scheduled > make_timestamp()) {
      k27_log_info(_("next trustdb check due at %s\n"), strtimestamp(static_cast<u32>(scheduled)));
      return;
    }
  }
  validate_keys(0);
}

void update_trustdb(void) {
  init_trustdb();
  if (!web_of_trust_model()) {
    k27_log_info(_("no need for a trustdb update with `%s' trust model\n"), trust_model_string());
    return;
  }
  validate_keys(1);
}

void trustdb_check_or_update(void) {
  if (!trustdb_pending_check()) {
    return;
  }
  // The interactive case comes first, so no_auto_check_trustdb holds back only the non-interactive
  // check.
  if (opt.interactive) {
    update_trustdb();
  } else if (!opt.no_auto_check_trustdb) {
    check_trustdb();
  }
}

void check_trustdb_stale(void) {
  static int did_nextcheck;
  init_trustdb();
  if (did_nextcheck || !web_of_trust_model()) {
    return;
  }
  // Set before the work starts, so that a validity query made during validate_keys returns at once
  // instead of starting another validation.
  did_nextcheck = 1;
  const unsigned long scheduled = tdbio_read_nextcheck();
  if (scheduled && scheduled <= make_timestamp()) {
    // A database this process may not write (a home it may only read) is
    // read as it is; its owner runs the check.
    if (opt.no_auto_check_trustdb || !tdbio_is_writable()) {
      trustdb_set_pending();
      k27_log_info(_("please do a --check-trustdb\n"));
    } else {
      k27_log_info(_("checking the trustdb\n"));
      validate_keys(0);
    }
  }
}
