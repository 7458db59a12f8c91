// The results of a keyserver search: "info:", "pub:" and "uid:" records
// read from the helper's reply, shown a page at a time, and the question
// which of them to fetch. With --with-colons the records go to standard
// output as they come and only the final question is asked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "keyserver.h"
#include "runtime/main.h"
#include "runtime/status.h"
#include "util.h"

namespace {

// Reply lines longer than this are cut.
constexpr unsigned kMaxLine = 1024;
// An announced count above this sizes nothing: the array grows as results
// arrive, so a hostile count cannot ask for a huge allocation.
constexpr long kMaxAnnounced = 10000;
// The array grows by this many entries when results outrun it.
constexpr int kGrowBy = 10;

enum { KEYREC_REVOKED = 1, KEYREC_DISABLED = 2, KEYREC_EXPIRED = 4 };

struct keyrec {
  KEYDB_SEARCH_DESC desc{};
  u32 createtime = 0;
  u32 expiretime = 0;
  int size = 0;
  int flags = 0;
  byte type = 0;
  std::string uidbuf;  // each user ID followed by a line feed and a tab
  unsigned lines = 0;
};

// The record being filled between calls of parse_keyrec.
std::unique_ptr<keyrec> work;

// A time field: kept when it is a positive number that fits.
u32 time_field(const char *tok) {
  const long long v = std::strtoll(tok, nullptr, 10);
  return v > 0 && v <= 0xFFFFFFFFLL ? static_cast<u32>(v) : 0;
}

// The next colon-separated field, or null at the end of the record.
char *next_field(char **cursor) {
  if (!*cursor) {
    return nullptr;
  }
  char *tok = *cursor;
  char *colon = std::strchr(tok, ':');
  if (colon) {
    *colon = 0;
    *cursor = colon + 1;
  } else {
    *cursor = nullptr;
  }
  return tok;
}

void parse_pub(keyrec *rec, char *cursor) {
  char *tok = next_field(&cursor);
  if (!tok) {
    return;
  }
  if (!ks_is_key_mode(classify_user_id(tok, &rec->desc))) {
    rec->desc.mode = KEYDB_SEARCH_MODE_NONE;
    return;
  }
  rec->lines = 1;
  if (!(tok = next_field(&cursor))) {
    return;
  }
  rec->type = static_cast<byte>(std::atoi(tok));
  if (!(tok = next_field(&cursor))) {
    return;
  }
  rec->size = std::atoi(tok);
  if (!(tok = next_field(&cursor))) {
    return;
  }
  rec->createtime = time_field(tok);
  if (!(tok = next_field(&cursor))) {
    return;
  }
  rec->expiretime = time_field(tok);
  if (rec->expiretime && rec->expiretime <= static_cast<u32>(std::time(nullptr))) {
    rec->flags |= KEYREC_EXPIRED;
  }
  if (!(tok = next_field(&cursor))) {
    return;
  }
  for (; *tok; tok++) {
    switch (*tok) {
      case 'r':
      case 'R':
        rec->flags |= KEYREC_REVOKED;
        break;
      case 'd':
      case 'D':
        rec->flags |= KEYREC_DISABLED;
        break;
      case 'e':
      case 'E':
        rec->flags |= KEYREC_EXPIRED;
        break;
      default:
        break;
    }
  }
}

void parse_uid(keyrec *rec, char *cursor) {
  char *tok = next_field(&cursor);
  if (!tok || !*tok) {
    return;
  }
  // "%" and two hex digits stand for a byte; "?" for two other characters.
  std::string decoded;
  for (const char *p = tok; *p; p++) {
    if (*p == '%' && p[1] && p[2]) {
      const int c = hextobyte(p + 1);
      decoded += c == -1 ? '?' : static_cast<char>(c);
      p += 2;
    } else {
      decoded += *p;
    }
  }
  char *native = utf8_to_native(decoded.data(), decoded.size(), 0);
  std::string text(native);
  xfree(native);
  if (opt.screen_columns > 10 && text.size() > opt.screen_columns - 10) {
    text.resize(opt.screen_columns - 10);
  }
  rec->uidbuf += text;
  rec->uidbuf += "\n\t";
  rec->lines++;
}

// One record line (modified in place), or null to flush; a finished result
// that the caller owns, or null.
std::unique_ptr<keyrec> parse_keyrec(char *line) {
  std::unique_ptr<keyrec> ret;
  if (!line) {
    if (work && work->desc.mode != KEYDB_SEARCH_MODE_NONE) {
      ret = std::move(work);
    }
    work.reset();
    return ret;
  }
  if (!work) {
    work = std::make_unique<keyrec>();
  }
  size_t n = std::strlen(line);
  while (n && std::strchr(" \n\r\t", line[n - 1])) {
    line[--n] = 0;
  }
  char *cursor = line;
  char *record = next_field(&cursor);
  if (!ascii_strcasecmp(record, "pub")) {
    if (work->desc.mode != KEYDB_SEARCH_MODE_NONE) {
      ret = std::move(work);
    }
    // A record that never got a key is dropped with what it collected.
    work = std::make_unique<keyrec>();
    parse_pub(work.get(), cursor);
  } else if (!ascii_strcasecmp(record, "uid") && work->desc.mode != KEYDB_SEARCH_MODE_NONE) {
    parse_uid(work.get(), cursor);
  }
  return ret;
}

void print_keyrec(int number, const keyrec *rec) {
  std::printf("(%d)\t%s  ", number, rec->uidbuf.c_str());
  if (rec->size > 0) {
    std::printf("%d bit ", rec->size);
  }
  if (rec->type) {
    const char *name = pubkey_algo_to_string(rec->type);
    if (name) {
      std::printf("%s ", name);
    } else {
      std::printf("unknown ");
    }
  }
  switch (rec->desc.mode) {
    case KEYDB_SEARCH_MODE_SHORT_KID:
      std::printf("key %s%08lX",
                  (opt.keyid_format == KF_0xSHORT || opt.keyid_format == KF_0xLONG) ? "0x" : "",
                  static_cast<unsigned long>(rec->desc.u.kid[1]));
      break;
    case KEYDB_SEARCH_MODE_LONG_KID:
      std::printf("key %s", keystr(const_cast<u32 *>(rec->desc.u.kid)));
      break;
    case KEYDB_SEARCH_MODE_FPR16:
    case KEYDB_SEARCH_MODE_FPR20:
      std::printf("key ");
      for (int i = 0; i < (rec->desc.mode == KEYDB_SEARCH_MODE_FPR20 ? 20 : 16); i++) {
        std::printf("%02X", rec->desc.u.fpr[i]);
      }
      break;
    default:
      BUG();
  }
  if (rec->createtime) {
    std::printf(", ");
    std::printf(_("created: %s"), strtimestamp(rec->createtime));
  }
  if (rec->expiretime) {
    std::printf(", ");
    std::printf(_("expires: %s"), strtimestamp(rec->expiretime));
  }
  if (rec->flags & KEYREC_REVOKED) {
    std::printf(" (%s)", _("revoked"));
  }
  if (rec->flags & KEYREC_DISABLED) {
    std::printf(" (%s)", _("disabled"));
  }
  if (rec->flags & KEYREC_EXPIRED) {
    std::printf(" (%s)", _("expired"));
  }
  std::printf("\n");
}

// Asks which results to fetch; 1 when the selection is over, 0 for the
// next page.
int show_prompt(KEYDB_SEARCH_DESC *desc, int numdesc, int count, const char *search) {
  static int from = 1;
  if (count && opt.command_fd == -1) {
    tty_printf(_("Keys %d-%d of %d for \"%s\".  "), from, numdesc, count, search ? search : "");
    from = numdesc + 1;
  }
  char *answer = cpr_get_no_help("keysearch.prompt", _("Enter number(s), N)ext, or Q)uit > "));
  std::unique_ptr<char, void (*)(void *)> owner(answer, xfree);
  if (answer[0] == CONTROL_D) {
    tty_printf("Q\n");
    answer[0] = 'q';
  }
  if (answer[0] == 'q' || answer[0] == 'Q') {
    return 1;
  }
  const int first = std::atoi(answer);
  if (first < 1 || first > numdesc) {
    return 0;
  }
  char *cursor = answer;
  while (char *num = strsep(&cursor, " ,")) {
    const int n = std::atoi(num);
    if (n >= 1 && n <= numdesc) {
      keyserver_work(KS_GET, nullptr, &desc[n - 1], 1, nullptr, nullptr, opt.keyserver);
    }
  }
  return 1;
}

bool starts_with_nocase(const char *line, size_t len, const char *word) {
  const size_t n = std::strlen(word);
  return len >= n && !ascii_strncasecmp(line, word, n);
}

// Whether the last back bytes of the line start with word.
bool tail_starts_with(const char *line, size_t len, size_t back, const char *word) {
  return len >= back && !ascii_strncasecmp(line + len - back, word, std::strlen(word));
}

}  // namespace

void keyserver_search_prompt(IOBUF buffer, const char *searchstr) {
  char *localstr = searchstr ? utf8_to_native(searchstr, std::strlen(searchstr), 0) : nullptr;
  int count = 1;
  auto *desc = static_cast<KEYDB_SEARCH_DESC *>(xmalloc_clear(sizeof(KEYDB_SEARCH_DESC) * count));
  int i = 0;
  bool validcount = false;
  bool started = false;
  bool header = false;
  bool notfound = false;
  unsigned numlines = 0;
  byte *line = nullptr;
  unsigned buflen = 0;
  work.reset();

  for (;;) {
    unsigned maxlen = kMaxLine;
    const unsigned rl = iobuf_read_line(buffer, &line, &buflen, &maxlen);
    char *text = reinterpret_cast<char *>(line);
    if (opt.with_colons && rl) {
      if (!header && starts_with_nocase(text, rl, "SEARCH ") && tail_starts_with(text, rl, 7, " BEGIN")) {
        header = true;
        continue;
      }
      if (starts_with_nocase(text, rl, "SEARCH ") && tail_starts_with(text, rl, 5, " END")) {
        continue;
      }
      std::fwrite(text, 1, rl, stdout);
    }

    if (!started && rl && starts_with_nocase(text, rl, "info:")) {
      char *cursor = text + 5;
      char *tok = next_field(&cursor);
      int version = 1;
      if (tok && *tok >= '0' && *tok <= '9') {
        version = std::atoi(tok);
      }
      if (version != KS_PROTOCOL_VERSION) {
        k27_log_error(_("invalid keyserver protocol (us %d!=handler %d)\n"), KS_PROTOCOL_VERSION, version);
        break;
      }
      tok = next_field(&cursor);
      const long announced = tok ? std::strtol(tok, nullptr, 10) : -1;
      if (announced == 0) {
        notfound = true;
        break;
      }
      if (announced < 0 || announced > kMaxAnnounced) {
        count = kGrowBy;
      } else {
        count = static_cast<int>(announced);
        validcount = true;
      }
      desc = static_cast<KEYDB_SEARCH_DESC *>(xrealloc(desc, sizeof(KEYDB_SEARCH_DESC) * count));
      started = true;
      continue;
    }

    std::unique_ptr<keyrec> rec;
    if (!rl) {
      rec = parse_keyrec(nullptr);
      if (!rec) {
        if (i == 0) {
          notfound = true;
          break;
        }
        if (i != count) {
          validcount = false;
        }
        while (!show_prompt(desc, i, validcount ? count : 0, localstr)) {
          validcount = false;
        }
        break;
      }
    } else {
      rec = parse_keyrec(text);
    }

    if (i == count) {
      count += kGrowBy;
      desc = static_cast<KEYDB_SEARCH_DESC *>(xrealloc(desc, sizeof(KEYDB_SEARCH_DESC) * count));
      validcount = false;
    }
    if (rec) {
      desc[i] = rec->desc;
      if (!opt.with_colons) {
        const unsigned room = opt.screen_lines > 1 ? opt.screen_lines - 1 : 0;
        if (i > 0 && numlines + rec->lines > room) {
          if (show_prompt(desc, i, validcount ? count : 0, localstr)) {
            break;
          }
          numlines = 0;
        }
        print_keyrec(i + 1, rec.get());
      }
      numlines += rec->lines;
      started = true;
      i++;
    }
  }

  if (notfound) {
    if (localstr) {
      k27_log_info(_("key \"%s\" not found on keyserver\n"), localstr);
    } else {
      k27_log_info(_("key not found on keyserver\n"));
    }
  }
  work.reset();
  xfree(line);
  xfree(desc);
  xfree(localstr);
}
