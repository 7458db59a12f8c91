// Matching a user's reply against the answer words: the translated lists
// first, then fixed English words and letters.
#include <cstring>
#include <strings.h>

#include "util.h"

namespace {

// A reply of exactly one character that the letter list holds.
bool is_letter_of(const char *letters, const char *s) { return s[0] && !s[1] && std::strchr(letters, s[0]); }

}  // namespace

// Returns 1 when the reply begins with one of the alternatives between the bars, ignoring case.
// The comparison covers the length of the alternative, so "yes" accepts "YES" and "yes please" but
// not "ye".
int match_multistr(const char *multistr, const char *match) {
  for (const char *alt = multistr;;) {
    const char *bar = std::strchr(alt, '|');
    const size_t n = bar ? static_cast<size_t>(bar - alt) : std::strlen(alt);
    if (!::strncasecmp(alt, match, n)) {
      return 1;
    }
    if (!bar) {
      return 0;
    }
    alt = bar + 1;
  }
}

// Translated words and letters are tried before the English ones, so a letter that means something
// else in the user's language keeps its local meaning. A reply that nothing matches gets
// def_answer.
int answer_is_yes_no_default(const char *s, int def_answer) {
  if (match_multistr(_("yes"), s) || is_letter_of(_("yY"), s)) {
    return 1;
  }
  if (match_multistr(_("no"), s) || is_letter_of(_("nN"), s)) {
    return 0;
  }
  if (!ascii_strcasecmp(s, "yes") || is_letter_of("yY", s)) {
    return 1;
  }
  return def_answer;
}

// With 0 as the default, an unclear reply never counts as consent.
int answer_is_yes(const char *s) { return answer_is_yes_no_default(s, 0); }

// Returns 1 for yes, 0 for no and -1 for quit. Whole words go before single letters and English
// comes last; an unrecognised reply counts as no.
int answer_is_yes_no_quit(const char *s) {
  if (match_multistr(_("no"), s)) {
    return 0;
  }
  if (match_multistr(_("yes"), s)) {
    return 1;
  }
  if (match_multistr(_("quit"), s)) {
    return -1;
  }
  if (is_letter_of(_("nN"), s)) {
    return 0;
  }
  if (is_letter_of(_("yY"), s)) {
    return 1;
  }
  if (is_letter_of(_("qQ"), s)) {
    return -1;
  }
  if (!ascii_strcasecmp(s, "yes") || is_letter_of("yY", s)) {
    return 1;
  }
  if (!ascii_strcasecmp(s, "quit") || is_letter_of("qQ", s)) {
    return -1;
  }
  return 0;
}

int answer_is_okay_cancel(const char *s, int def_answer) {
  if (match_multistr(_("okay|okay"), s)) {
    return 1;
  }
  if (match_multistr(_("cancel|cancel"), s)) {
    return 0;
  }
  if (is_letter_of(_("oO"), s)) {
    return 1;
  }
  if (is_letter_of(_("cC"), s)) {
    return 0;
  }
  // "ok" is shorter than "okay", so the untranslated list above does not match it; it is accepted
  // here.
  if (!ascii_strcasecmp(s, "okay") || !ascii_strcasecmp(s, "ok")) {
    return 1;
  }
  if (!ascii_strcasecmp(s, "cancel")) {
    return 0;
  }
  if (is_letter_of("oO", s)) {
    return 1;
  }
  if (is_letter_of("cC", s)) {
    return 0;
  }
  return def_answer;
}
