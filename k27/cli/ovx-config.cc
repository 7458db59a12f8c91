// Option routines that turn argument texts into record values: the trust
// model, the list options and subpacket set, the S2K count, groups,
// notations and policy and keyserver URLs.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "ovx-run.h"
#include "util.h"

namespace {

// Highest subpacket type accepted. It also sizes the selection table and the stored set: types 1
// to 127 plus the closing zero fill 128 bytes.
constexpr int kMaxSubpacketType = 127;

// Refuses the empty text, signs and blanks, so a caller may pass an accepted text to atoi once its
// length is bounded.
bool is_decimal(const char *s) {
  if (!*s) {
    return false;
  }
  for (; *s; s++) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) {
      return false;
    }
  }
  return true;
}

// A URL of printable ASCII, not empty; a leading "!" marks it critical.
// An invalid one is reported and still stored (the error ends the run).
void add_url(STRLIST *list, const char *string, const char *invalid_msg) {
  bool critical = false;
  if (*string == '!') {
    string++;
    critical = true;
  }
  // Tested after the "!" is skipped, so a lone "!" counts as empty.
  bool valid = *string != 0;
  for (const char *p = string; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > 0x7f || std::iscntrl(c)) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    k27_log_error("%s", invalid_msg);
  }
  STRLIST sl = add_to_strlist(list, string);
  if (critical) {
    sl->flags |= 1;
  }
}

}  // namespace

// Names match without regard to ASCII case; an unknown one leaves opt.trust_model as it was.
void parse_trust_model(const char *model) {
  static constexpr struct {
    const char *name;
    int model;
  } models[] = {{"pgp", TM_PGP}, {"classic", TM_CLASSIC}, {"always", TM_ALWAYS},
                {"direct", TM_DIRECT}, {"auto", TM_AUTO}};
  for (const auto &m : models) {
    if (!ascii_strcasecmp(model, m.name)) {
      opt.trust_model = m.model;
      return;
    }
  }
  k27_log_error("unknown trust model `%s'\n", model);
}

// A null list selects every type; otherwise the types are added to the set already stored. With 2
// stored, "20, 16" gives 20, 16, 2, 0. Returns 0 on a bad token, with the stored set untouched;
// strsep cuts up the caller's text either way.
int parse_subpacket_list(char *list) {
  bool selected[kMaxSubpacketType + 1] = {};
  if (!list) {
    for (int i = 1; i <= kMaxSubpacketType; i++) {
      selected[i] = true;
    }
  } else {
    if (opt.show_subpackets) {
      for (const byte *p = opt.show_subpackets; *p; p++) {
        selected[*p] = true;
      }
    }
    char *cursor = list;
    while (char *tok = ::strsep(&cursor, " ,")) {
      // A comma followed by a space yields an empty token between them.
      if (!*tok) {
        continue;
      }
      // Three digits at most keep atoi within range; "007" passes as 7, "0020" is refused.
      if (!is_decimal(tok) || std::strlen(tok) > 3) {
        return 0;
      }
      const int type = std::atoi(tok);
      if (type < 1 || type > kMaxSubpacketType) {
        return 0;
      }
      selected[type] = true;
    }
  }
  byte *set = static_cast<byte *>(xmalloc(kMaxSubpacketType + 1));
  size_t n = 0;
  // Type 0 is never selected, so the zero after the last entry can only mean the end.
  for (int i = kMaxSubpacketType; i >= 1; i--) {
    if (selected[i]) {
      set[n++] = static_cast<byte>(i);
    }
  }
  set[n] = 0;
  // Freed only now, since the old set was read above and a bad token must leave it in place.
  xfree(opt.show_subpackets);
  opt.show_subpackets = set;
  return 1;
}

int parse_list_options(char *str) {
  // A copy of the table whose show-sig-subpackets row takes its value into
  // a local text; it starts as the empty string so that "no value given"
  // (none) can be told from "row not used".
  char empty[] = "";
  char *subpackets = empty;
  struct parse_options lopts[DIM(ovx_list_options)];
  std::memcpy(lopts, ovx_list_options, sizeof lopts);
  for (auto &row : lopts) {
    if (row.bit == LIST_SHOW_SIG_SUBPACKETS) {
      // Points into this call's stack, hence set in the copy and not in the shared table.
      row.value = &subpackets;
    }
  }
  if (!parse_options(str, &opt.list_options, lopts, 1)) {
    return 0;
  }
  if (opt.list_options & LIST_SHOW_SIG_SUBPACKETS) {
    // Cleared again so that several lists can be given.
    opt.list_options &= ~LIST_SHOW_SIG_SUBPACKETS;
    // A null text here means the option came without a value and selects all types.
    if (!parse_subpacket_list(subpackets)) {
      return 0;
    }
  } else if (!subpackets && opt.show_subpackets) {
    // The row was used but its bit is off, so the stored set is dropped. Had the row not been
    // used, the pointer would still be at the empty text and the set would stay.
    xfree(opt.show_subpackets);
    opt.show_subpackets = nullptr;
  }
  return 1;
}

// Splits the text in place: "team = ann bob" gives the name "team" and the values "ann" and "bob".
// Defining a known name again, in any ASCII case, adds to its values.
void add_group(char *string) {
  char *value = std::strchr(string, '=');
  if (!value) {
    k27_log_error(_("no = sign found in group definition `%s'\n"), string);
    return;
  }
  *value++ = 0;
  char *name = string;
  trim_trailing_ws(reinterpret_cast<byte *>(name), static_cast<unsigned>(std::strlen(name)));

  struct groupitem *item = opt.grouplist;
  for (; item; item = item->next) {
    if (!ascii_strcasecmp(item->name, name)) {
      break;
    }
  }
  if (!item) {
    item = static_cast<struct groupitem *>(xmalloc(sizeof *item));
    // Copied because the name lies in the caller's text, while the group stays in opt.grouplist.
    item->name = xstrdup(name);
    item->values = nullptr;
    item->next = opt.grouplist;
    opt.grouplist = item;
  }
  while (char *tok = ::strsep(&value, " \t")) {
    if (*tok) {
      add_to_strlist2(&item->values, tok, utf8_strings);
    }
  }
}

// Trims the name as add_group does so that both compare alike; an unknown name changes nothing.
void rm_group(char *name) {
  trim_trailing_ws(reinterpret_cast<byte *>(name), static_cast<unsigned>(std::strlen(name)));
  struct groupitem *prev = nullptr;
  for (struct groupitem *item = opt.grouplist; item; prev = item, item = item->next) {
    if (!ascii_strcasecmp(item->name, name)) {
      // Without a predecessor the item is the head, so the list itself must move on. Unlinking
      // comes before the frees because it reads item->next.
      if (prev) {
        prev->next = item->next;
      } else {
        opt.grouplist = item->next;
      }
      free_strlist(item->values);
      xfree(item->name);
      xfree(item);
      return;
    }
  }
}

void add_notation_data(const char *string, int which) {
  struct notation *n = string_to_notation(string, utf8_strings);
  // Nothing is added when the text yields no notation.
  if (!n) {
    return;
  }
  // Nonzero picks the certification list, zero the signature list; the new notation goes to the
  // front.
  struct notation **list = which ? &opt.cert_notations : &opt.sig_notations;
  n->next = *list;
  *list = n;
}

void add_policy_url(const char *string, int which) {
  add_url(which ? &opt.cert_policy_url : &opt.sig_policy_url, string,
          which ? _("the given certification policy URL is invalid\n")
                : _("the given signature policy URL is invalid\n"));
}

void add_keyserver_url(const char *string, int which) {
  // Keyserver URLs have a signature list only, so a nonzero value is a caller's error.
  if (which) {
    BUG();
  }
  add_url(&opt.sig_keyserver_url, string, _("the given preferred keyserver URL is invalid\n"));
}
