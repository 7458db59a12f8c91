// The user ID of a new key or of an added user ID, built from the real
// name, an optional comment and an optional e-mail address, with the
// confirmation menu.
#include <cstring>

#include "cipher.h"
#include "keygen.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Asks until the name passes; free-form mode takes anything, even an empty name. The length is
// counted in bytes, so a non-ASCII character may count more than once. The caller frees the
// result.
char *ask_name() {
  for (;;) {
    char *name = get_answer("keygen.name", _("Real name: "));
    if (opt.allow_freeform_uid) {
      return name;
    }
    if (std::strpbrk(name, "<>")) {
      tty_printf(_("Invalid character in name\n"));
    } else if (*name >= '0' && *name <= '9') {
      tty_printf(_("Name may not start with a digit\n"));
    } else if (std::strlen(name) < 5) {
      tty_printf(_("Name must be at least 5 characters long\n"));
    } else {
      return name;
    }
    xfree(name);
  }
}

// An empty answer means no address and is accepted as such.
char *ask_email() {
  for (;;) {
    char *mail = get_answer("keygen.email", _("Email address: "));
    if (!*mail || opt.allow_freeform_uid || is_valid_mailbox(mail)) {
      return mail;
    }
    tty_printf(_("Not a valid email address\n"));
    xfree(mail);
  }
}

// Parentheses are refused even in free-form mode, because build_user_id puts the comment between a
// pair of them. An empty comment is fine.
char *ask_comment() {
  for (;;) {
    char *comment = get_answer("keygen.comment", _("Comment: "));
    if (!std::strpbrk(comment, "()")) {
      return comment;
    }
    tty_printf(_("Invalid character in comment\n"));
    xfree(comment);
  }
}

// Name, " (comment)" and " <address>", each part only when given.
char *build_user_id(const char *name, const char *comment, const char *mail) {
  // Here the parts are empty strings when not given, never null, so only the first character is
  // tested. "Test Name" with comment "x" and no mail gives "Test Name (x)".
  char *uid = xstrconcat(name, *comment ? " (" : "", comment, *comment ? ")" : "", *mail ? " <" : "", mail,
                         *mail ? ">" : "", nullptr);
  if (random_is_faked()) {
    char *marked = xstrconcat(uid, " (INSECURE!)", nullptr);
    xfree(uid);
    uid = marked;
  }
  return uid;
}

bool has_high_bit(const char *s) {
  for (; *s; s++) {
    if (*s & 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns the user ID in UTF-8, which the caller frees, or null on quit. A nonzero mode leaves out
// the introduction.
char *ask_user_id(int mode) {
  // Translators: the answer letters of the user-ID menu, each pair in lower
  // and upper case: Name, Comment, Email, Okay, Quit.
  const char *ansstr = _("NnCcEeOoQq");
  // The code below picks answers by position, so a translation must keep five pairs in this order,
  // each letter a single byte.
  if (std::strlen(ansstr) != 10) {
    BUG();
  }
  if (!mode) {
    tty_printf(_("\nYou need a user ID to identify your key; the software constructs the user ID\n"
                 "from the Real Name, Comment and Email Address in this form:\n"
                 "    \"Ada Lovelace (engine notes) <ada@example.org>\"\n\n"));
  }

  char *aname = nullptr, *amail = nullptr, *acomment = nullptr, *uid = nullptr;
  bool quit = false;
  // A part set to null is asked for in the next round, while the others are kept. This is how the
  // menu changes one part at a time.
  for (;;) {
    if (!aname) {
      aname = ask_name();
    }
    if (!amail) {
      amail = ask_email();
    }
    if (!acomment) {
      acomment = ask_comment();
    }
    xfree(uid);
    uid = build_user_id(aname, acomment, amail);
    if (has_high_bit(uid)) {
      tty_printf(_("You are using the `%s' character set.\n"), get_native_charset());
    }
    tty_printf(_("You selected this USER-ID:\n    \"%s\"\n\n"), uid);

    // An "@" in the name or comment counts as a misplaced address only if no address was given and
    // free-form mode is off.
    const bool fail = !*amail && !opt.allow_freeform_uid && (std::strchr(aname, '@') || std::strchr(acomment, '@'));
    if (fail) {
      tty_printf(_("Please don't put the email address into the real name or the comment\n"));
    }

    char answer = 0;
    for (;;) {
      if (cpr_enabled()) {
        // A program cannot be asked to correct the parts: okay is its only
        // answer, and a user ID that cannot be accepted ends as a quit.
        if (fail) {
          tty_printf(_("Please correct the error first\n"));
          quit = true;
          break;
        }
        // Position 6 is the lower-case okay letter, so program control accepts the first user ID.
        answer = ansstr[6];
      } else {
        char *line = get_answer("keygen.userid.cmd",
                                fail ? _("Change (N)ame, (C)omment, (E)mail or (Q)uit? ")
                                     : _("Change (N)ame, (C)omment, (E)mail or (O)kay/(Q)uit? "));
        const bool one_char = std::strlen(line) == 1;
        answer = *line;
        xfree(line);
        // The length test also keeps out an empty line: its answer would be the terminator, which
        // strchr finds in every string.
        if (!one_char || !std::strchr(ansstr, answer)) {
          continue;
        }
      }
      if ((answer == ansstr[6] || answer == ansstr[7]) && fail) {
        tty_printf(_("Please correct the error first\n"));
        // Repeats only the question, with all parts unchanged, until the user picks a part to
        // change or quits.
        continue;
      }
      break;
    }
    if (quit || answer == ansstr[8] || answer == ansstr[9]) {
      xfree(uid);
      // A null uid marks the quit for the check after the loop, which comes after the parts are
      // freed.
      uid = nullptr;
      break;
    }
    if (answer == ansstr[6] || answer == ansstr[7]) {
      break;
    }
    if (answer == ansstr[0] || answer == ansstr[1]) {
      xfree(aname);
      aname = nullptr;
    } else if (answer == ansstr[2] || answer == ansstr[3]) {
      xfree(acomment);
      acomment = nullptr;
    } else {
      xfree(amail);
      amail = nullptr;
    }
  }
  xfree(aname);
  xfree(amail);
  xfree(acomment);
  if (!uid) {
    return nullptr;
  }
  char *utf8 = native_to_utf8(uid);
  xfree(uid);
  return utf8;
}

// Asks without the introduction and wraps the answer in a packet with one reference, owned by the
// caller. Null means the user quit.
PKT_user_id *generate_user_id(void) {
  char *p = ask_user_id(1);
  if (!p) {
    return nullptr;
  }
  const size_t n = std::strlen(p);
  // As in new_parameter, the struct's own size provides the byte for the terminator, while len
  // counts the text without it.
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + n));
  uid->ref = 1;
  uid->len = static_cast<int>(n);
  std::memcpy(uid->name, p, n + 1);
  xfree(p);
  return uid;
}
