// The recipient list of the encryption commands: the names of --recipient,
// --hidden-recipient, --encrypt-to and groups, the default recipient or the
// names typed at the prompt, each turned into a key that can encrypt and,
// for keys the user named, that the trust model finds valid enough (or that
// the user accepts anyway).
#include <cstring>
#include <memory>

#include "keydb/keydb.h"
#include "exchange/keylist.h"
#include "exchange/keyserver.h"
#include "keylists.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// Lets a unique_ptr release a key through free_public_key, so the early returns and continues in
// the functions below need no cleanup of their own.
struct pk_releaser {
  void operator()(PKT_public_key *pk) const noexcept { free_public_key(pk); }
};
using pk_ptr = std::unique_ptr<PKT_public_key, pk_releaser>;

// The record starts out zeroed, so it can be released even when the lookup never filled it. The
// usage is narrowed to a byte, so only its low eight bits reach the lookup.
pk_ptr new_pk(unsigned use) {
  pk_ptr pk(static_cast<PKT_public_key *>(xmalloc_clear(sizeof(PKT_public_key))));
  // The lookup then picks a key or subkey with this usage.
  pk->req_usage = static_cast<byte>(use);
  return pk;
}

bool compliance_forbids_hiding() { return pgp2_mode() || pgp6_mode() || pgp7_mode() || pgp8_mode(); }

// The callers go on after this report, and the recipient keeps its hidden flag in the list.
void hiding_not_allowed(const char *option) {
  k27_log_info(_("you may not use %s while in %s mode\n"), option, compliance_option_string());
  compliance_failure();
}

// The reason goes in front of the name and brings its own separating space. The callers pass "0 "
// for a key that is not found, not usable or disabled, and "10 " for one that fails the trust
// check.
void invalid_recipient(const char *reason, const char *name) {
  write_status_text_and_buffer(STATUS_INV_RECP, reason, name, std::strlen(name), -1);
}

// Puts the key at the head, so the list ends up in reverse order of adding. The list owns the key
// from here on, and release_pk_list frees it.
void add_node(PK_LIST *list, pk_ptr pk, int flags) {
  auto *r = static_cast<PK_LIST>(xmalloc_clear(sizeof(struct pk_list)));
  r->pk = pk.release();
  r->flags = flags;
  r->next = *list;
  *list = r;
}

// Adds pk unless an equal key is in the list already; false in that case.
bool add_unless_present(PK_LIST *list, pk_ptr pk, int flags) {
  // When the key is a duplicate, pk is still owned here and is freed on return. The entry already
  // in the list keeps its own flags, and the new flags are dropped.
  if (key_present_in_pk_list(*list, pk.get()) == PK_LIST_HOLDS_KEY) {
    return false;
  }
  add_node(list, std::move(pk), flags);
  return true;
}

// The keys already chosen, each as a line of size, algorithm, key ID,
// creation date and user ID.
void show_current_recipients(PK_LIST list) {
  tty_printf("\n");
  tty_printf(_("Current recipients:\n"));
  for (PK_LIST r = list; r; r = r->next) {
    PKT_public_key *pk = r->pk;
    tty_printf("%4u%c/%s %s \"", nbits_from_pk(pk), pubkey_letter(pk->pubkey_algo), keystr_from_pk(pk),
               datestr_from_pk(pk));
    // A key without an attached user ID gets its name from the key database by key ID. Both
    // branches print by length and do not depend on a terminating zero.
    if (pk->user_id) {
      tty_print_utf8_string(reinterpret_cast<const byte *>(pk->user_id->name),
                            static_cast<size_t>(pk->user_id->len));
    } else {
      u32 keyid[2];
      keyid_from_pk(pk, keyid);
      size_t n;
      char *p = get_user_id(keyid, &n);
      tty_print_utf8_string(reinterpret_cast<const byte *>(p), n);
      xfree(p);
    }
    tty_printf("\"\n");
  }
}

// Asks for names until an empty answer. A default recipient is taken first,
// without a question and without a trust check; its key ends the questions.
void interactive_recipients(PK_LIST *pk_list, bool *any_recipients, unsigned use) {
  // Keys from --encrypt-to are in the list already and count as recipients here, so an empty line
  // at the first prompt is then a valid end. named_recipients decides the opposite.
  if (*pk_list) {
    *any_recipients = true;
  }
  char *def_rec = default_recipient();
  // default_mode outlives def_rec, which is cleared as soon as it is taken. That is how the loop
  // tells "default just added, stop" from "no default, ask".
  bool default_mode = def_rec != nullptr;
  if (!default_mode) {
    tty_printf(_("You did not specify a user ID. (you may use \"-r\")\n"));
  }
  STRLIST backlog = nullptr;
  for (;;) {
    char *answer;
    // The order of the sources matters: the default recipient first, then group members still
    // waiting, and only then the end of default mode or the prompt. If the default names a group,
    // all its members are therefore handled before the loop ends.
    if (default_mode && def_rec) {
      answer = def_rec;
      def_rec = nullptr;
    } else if (backlog) {
      answer = pop_strlist(&backlog);
    } else if (default_mode) {
      answer = nullptr;  // the default recipient has been added
    } else {
      show_current_recipients(*pk_list);
      answer = cpr_get_utf8("pklist.user_id.enter", _("\nEnter the user ID.  End with an empty line: "));
      if (answer) {
        trim_spaces(answer);
      }
      cpr_kill_prompt();
    }
    if (!answer || !*answer) {
      xfree(answer);
      break;
    }
    // A group name adds no key itself. Its members go to the backlog and come back through this
    // loop one by one, each with its own lookup and checks.
    if (expand_id(answer, &backlog, 0)) {
      xfree(answer);
      continue;
    }
    bool added = false;
    pk_ptr pk = new_pk(use);
    if (locate_pubkey_byname(pk.get(), answer, nullptr, nullptr, 0)) {
      tty_printf(_("No such user ID.\n"));
    } else if (!check_pubkey_algo2(pk->pubkey_algo, use)) {
      if (default_mode) {
        // A duplicate still counts as success: the key is in the list, so the run has a recipient
        // and default mode goes on.
        if (!add_unless_present(pk_list, std::move(pk), 0)) {
          k27_log_info(_("skipped: public key already set as default recipient\n"));
        }
        *any_recipients = true;
        added = true;
      } else {
        const unsigned int trustlevel = get_validity(pk.get(), pk->user_id);
        if (trustlevel & TRUST_FLAG_DISABLED) {
          // A disabled key is refused before do_we_trust_pre, so the user gets no chance to
          // override it.
          tty_printf(_("Public key is disabled.\n"));
        } else if (do_we_trust_pre(pk.get(), trustlevel)) {
          if (!add_unless_present(pk_list, std::move(pk), 0)) {
            k27_log_info(_("skipped: public key already set\n"));
          }
          *any_recipients = true;
          added = true;
        }
      }
    }
    xfree(answer);
    // For a name typed at the prompt this changes nothing, as default_mode is already false. It
    // matters when the default recipient or one of its group members could not be added.
    if (!added) {
      // From now on the user is asked.
      default_mode = false;
      xfree(def_rec);
      def_rec = nullptr;
    }
  }
  xfree(def_rec);
  free_strlist(backlog);
}

// The named recipients of a batch run: every one must be found, usable and
// valid enough.
int named_recipients(STRLIST names, PK_LIST *pk_list, bool *any_recipients, unsigned use) {
  *any_recipients = false;  // the encrypt-to keys do not count here
  // The first name that fails ends the whole run, even if others were fine. Keys added up to then
  // stay in the list, and build_pk_list releases them.
  for (STRLIST rov = names; rov; rov = rov->next) {
    // encrypt_to_recipients has dealt with these names already.
    if (rov->flags & PK_NAME_ENCRYPT_TO) {
      continue;
    }
    pk_ptr pk = new_pk(use);
    int rc = locate_pubkey_byname(pk.get(), rov->d, nullptr, nullptr, 0);
    if (rc) {
      k27_log_error(_("%s: skipped: %s\n"), rov->d, k27_errstr(rc));
      invalid_recipient("0 ", rov->d);
      return rc;
    }
    if ((rc = check_pubkey_algo2(pk->pubkey_algo, use))) {
      invalid_recipient("0 ", rov->d);
      k27_log_error(_("%s: skipped: %s\n"), rov->d, k27_errstr(rc));
      return rc;
    }
    const unsigned int trustlevel = get_validity(pk.get(), pk->user_id);
    if (trustlevel & TRUST_FLAG_DISABLED) {
      k27_log_info(_("%s: skipped: public key is disabled\n"), rov->d);
      invalid_recipient("0 ", rov->d);
      return K27ERR_UNUSABLE_PUBLIC_KEY;
    }
    // In batch mode this is a plain refusal, otherwise the user may accept the key here. The error
    // code is the same as for a disabled key, and only the status line tells the two apart.
    if (!do_we_trust_pre(pk.get(), trustlevel)) {
      invalid_recipient("10 ", rov->d);
      return K27ERR_UNUSABLE_PUBLIC_KEY;
    }
    *any_recipients = true;
    // The name was counted just before this, so a recipient whose key is already present through
    // --encrypt-to satisfies the need for an addressee although nothing is added.
    if (!add_unless_present(pk_list, std::move(pk), (rov->flags & PK_NAME_HIDDEN) ? 1 : 0)) {
      k27_log_info(_("%s: skipped: public key already present\n"), rov->d);
    }
  }
  return 0;
}

// The --encrypt-to keys, taken without a trust check; also notes whether
// any other name was given.
int encrypt_to_recipients(STRLIST names, PK_LIST *pk_list, bool *any_recipients, unsigned use) {
  for (STRLIST rov = names; rov; rov = rov->next) {
    const bool hidden = rov->flags & PK_NAME_HIDDEN;
    // This test comes before the one on use below, so ordinary names are noted even when the
    // encrypt-to keys are not wanted. build_pk_list chooses its next step by that note.
    if (!(rov->flags & PK_NAME_ENCRYPT_TO)) {
      *any_recipients = true;
      if (hidden && compliance_forbids_hiding()) {
        hiding_not_allowed("--hidden-recipient");
      }
      continue;
    }
    // The encrypt-to keys make sense only for encryption, and opt.no_encrypt_to turns them off.
    // They are passed over without a message or an error.
    if (!(use & USAGE_ENCRYPT) || opt.no_encrypt_to) {
      continue;
    }
    pk_ptr pk = new_pk(use);
    // An expired or revoked encrypt-to key is still wanted.
    int rc = locate_pubkey_byname(pk.get(), rov->d, nullptr, nullptr, 1);
    if (!rc) {
      rc = check_pubkey_algo2(pk->pubkey_algo, use);
    }
    if (rc) {
      k27_log_error(_("%s: skipped: %s\n"), rov->d, k27_errstr(rc));
      invalid_recipient("0 ", rov->d);
      return rc;
    }
    // The mode conflict is reported only for a key that was really added. A duplicate gets the
    // notice that it is present and nothing more.
    if (!add_unless_present(pk_list, std::move(pk), hidden ? 1 : 0)) {
      k27_log_info(_("%s: skipped: public key already present\n"), rov->d);
    } else if (hidden && compliance_forbids_hiding()) {
      hiding_not_allowed("--hidden-encrypt-to");
    }
  }
  return 0;
}

// The --default-recipient key of a batch run, taken without a trust check.
int batch_default_recipient(const char *def_rec, PK_LIST *pk_list, bool *any_recipients, unsigned use) {
  pk_ptr pk = new_pk(use);
  int rc = locate_pubkey_byname(pk.get(), def_rec, nullptr, nullptr, 1);
  if (rc) {
    // There is no INV_RECP status line here, unlike for a named recipient, as this name did not
    // come from the recipient list.
    k27_log_error(_("unknown default recipient \"%s\"\n"), def_rec);
    return rc;
  }
  if ((rc = check_pubkey_algo2(pk->pubkey_algo, use))) {
    return rc;
  }
  *any_recipients = true;
  if (!add_unless_present(pk_list, std::move(pk), 0)) {
    k27_log_info(_("skipped: public key already set as default recipient\n"));
  }
  return 0;
}

}  // namespace

// Frees the nodes together with the keys they own, so no pointer to a listed key may be used
// afterwards. The next pointer is read before its node goes.
void release_pk_list(PK_LIST pk_list) {
  while (pk_list) {
    PK_LIST next = pk_list->next;
    free_public_key(pk_list->pk);
    xfree(pk_list);
    pk_list = next;
  }
}

// cmp_public_keys gives 0 for equal keys. The keys themselves are compared, so two different names
// that lead to one key are recognised as a duplicate.
int key_present_in_pk_list(PK_LIST pk_list, PKT_public_key *pk) {
  for (PK_LIST r = pk_list; r; r = r->next) {
    if (!cmp_public_keys(r->pk, pk)) {
      return PK_LIST_HOLDS_KEY;
    }
  }
  return PK_LIST_LACKS_KEY;
}

// Appends the values of the first group whose name matches, ignoring ASCII case, and returns how
// many there were. The result is 0 both for no match and for a group without values, and callers
// then treat id as an ordinary name.
int expand_id(const char *id, STRLIST *into, unsigned flags) {
  for (struct groupitem *g = opt.grouplist; g; g = g->next) {
    if (ascii_strcasecmp(g->name, id)) {
      continue;
    }
    int count = 0;
    for (STRLIST sl = g->values; sl; sl = sl->next) {
      append_to_strlist(into, sl->d)->flags = flags;
      count++;
    }
    return count;
  }
  return 0;
}

// Builds a new list that the caller must free, and leaves input alone. Members inherit the flags
// of the group name: a hidden recipient naming a group of two gives two hidden entries. Expansion
// goes one level deep, so a member that is itself a group name is copied as it stands.
STRLIST expand_group(STRLIST input) {
  STRLIST output = nullptr;
  for (STRLIST sl = input; sl; sl = sl->next) {
    if (!expand_id(sl->d, &output, sl->flags)) {
      append_to_strlist(&output, sl->d)->flags = sl->flags;
    }
  }
  return output;
}

// Returns an allocated string for the caller to free, or null without a default. An explicit
// default recipient wins over the user's own key, which is named by fingerprint so that the later
// lookup by name cannot pick another key with a similar user ID.
char *default_recipient(void) {
  if (opt.def_recipient) {
    return xstrdup(opt.def_recipient);
  }
  if (!opt.def_recipient_self) {
    return nullptr;
  }
  // The record will hold secret key material, hence the secure memory. It is released as soon as
  // the fingerprint has been taken.
  auto *sk = static_cast<PKT_secret_key *>(xmalloc_secure_clear(sizeof(PKT_secret_key)));
  const int rc = get_seckey_byname(sk, nullptr);
  if (rc) {
    free_secret_key(sk);
    return nullptr;
  }
  byte fpr[MAX_FINGERPRINT_LEN];
  size_t n;
  fingerprint_from_sk(sk, fpr, &n);
  free_secret_key(sk);
  // Two bytes for the prefix, two digits for each fingerprint byte and one for the end: 20 bytes
  // need 43. Each snprintf also writes a zero, which the next pair overwrites.
  char *p = static_cast<char *>(xmalloc(2 * n + 3));
  p[0] = '0';
  p[1] = 'x';
  for (size_t i = 0; i < n; i++) {
    std::snprintf(p + 2 + 2 * i, 3, "%02X", fpr[i]);
  }
  p[2 * n + 2] = 0;
  return p;
}

// Judges without asking: 1 to use the key, 0 to refuse it. Marginal validity is enough, though
// with a notice that is not tied to verbose. An unexpected level is logged and then refused like
// an unknown one.
int do_we_trust(PKT_public_key *pk, unsigned int trustlevel) {
  if ((trustlevel & (TRUST_FLAG_REVOKED | TRUST_FLAG_SUB_REVOKED)) || (trustlevel & TRUST_MASK) == TRUST_EXPIRED) {
    // The lookup never hands out such keys for encryption.
    BUG();
  }
  // This comes after the test above, so even the trust model "always" does not let a revoked or
  // expired key pass.
  if (opt.trust_model == TM_ALWAYS) {
    if (opt.verbose) {
      k27_log_info(_("No trust check due to `--trust-model always' option\n"));
    }
    return 1;
  }
  switch (trustlevel & TRUST_MASK) {
    case TRUST_MARGINAL:
      k27_log_info(_("%s: There is limited assurance this key belongs to the named user\n"), keystr_from_pk(pk));
      return 1;
    case TRUST_FULLY:
      if (opt.verbose) {
        k27_log_info(_("This key probably belongs to the named user\n"));
      }
      return 1;
    case TRUST_ULTIMATE:
      if (opt.verbose) {
        k27_log_info(_("This key belongs to us\n"));
      }
      return 1;
    case TRUST_UNKNOWN:
    case TRUST_UNDEFINED:
    case TRUST_NEVER:
      break;
    default:
      k27_log_error(_("invalid trustlevel %u returned from validation layer\n"), trustlevel);
      break;
  }
  k27_log_info(_("%s: There is no assurance this key belongs to the named user\n"), keystr_from_pk(pk));
  return 0;
}

// Turns a refusal into a question when someone is there to answer. In batch mode the refusal
// stands, and a key that do_we_trust accepts is never asked about.
int do_we_trust_pre(PKT_public_key *pk, unsigned int trustlevel) {
  int rc = do_we_trust(pk, trustlevel);
  if (!rc && !opt.batch) {
    print_pubkey_info(nullptr, pk);
    print_fingerprint(pk, nullptr, 2);
    tty_printf("\n");
    tty_printf(_("It is NOT certain that the key belongs to the person named\n"
                 "in the user ID.  If you *really* know what you are doing,\n"
                 "you may answer the next question with yes.\n"));
    tty_printf("\n");
    rc = cpr_get_answer_is_yes("untrusted_key.override", _("Use this key anyway? (y/N) "));
  }
  return rc;
}

// On success the caller owns the list in *ret_pk_list. On failure the list is released here and
// *ret_pk_list is left untouched.
int build_pk_list(STRLIST rcpts, PK_LIST *ret_pk_list, unsigned use) {
  // Without groups the caller's list is used directly and expanded stays null, so the release
  // below never touches rcpts.
  STRLIST expanded = opt.grouplist ? expand_group(rcpts) : nullptr;
  STRLIST names = opt.grouplist ? expanded : rcpts;
  PK_LIST pk_list = nullptr;
  bool any_recipients = false;

  // This must run first: besides adding the keys it sets any_recipients, which selects the branch
  // below.
  int rc = encrypt_to_recipients(names, &pk_list, &any_recipients, use);
  if (!rc) {
    char *def_rec = nullptr;
    // Without a named recipient the user is asked, or in batch mode the default recipient is
    // taken. The last branch also serves a batch run that has neither. It then adds nothing and
    // the test for addressees fails, even if --encrypt-to put keys in the list.
    if (!any_recipients && !opt.batch) {
      interactive_recipients(&pk_list, &any_recipients, use);
    } else if (!any_recipients && (def_rec = default_recipient())) {
      rc = batch_default_recipient(def_rec, &pk_list, &any_recipients, use);
    } else {
      rc = named_recipients(names, &pk_list, &any_recipients, use);
    }
    xfree(def_rec);
  }
  if (!rc && !any_recipients) {
    k27_log_error(_("no valid addressees\n"));
    write_status_text(STATUS_NO_RECP, "0");
    rc = K27ERR_NO_SUCH_USER_ID;
  }
  free_strlist(expanded);
  if (rc) {
    release_pk_list(pk_list);
  } else {
    *ret_pk_list = pk_list;
  }
  return rc;
}
