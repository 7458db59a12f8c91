// Photo IDs: new photo IDs made from JPEG files, and the display of images
// through the photo viewer command.
#include "photoid.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime/exec.h"
#include "expando.h"
#include "iobuf.h"
#include "runtime/main.h"
#include "runtime/options.h"
#include "runtime/status.h"
#include "trust/trustdb.h"
#include "util.h"

namespace {

// The header of a new image: length 16 (little-endian), version 1, JPEG.
constexpr byte kJpegHeader[16] = {0x10, 0x00, 0x01, 0x01};
// Above this size the user is asked whether the image is really wanted.
constexpr std::int64_t kLargeJpeg = 6144;
// The largest image whose attribute packet (a 5-byte subpacket length, the
// type and the header before it) the packet parser reads back.
constexpr std::int64_t kMaxJpeg = static_cast<std::int64_t>(kMaxKeptBody) - 5 - 1 - sizeof kJpegHeader;
// Room for the display name of an attribute user ID.
constexpr size_t kAttribNameRoom = 71;

// A JFIF file: the start-of-image marker and "JFIF" in its APP0 segment.
bool is_jfif(const byte *p, size_t n) {
  return n >= 10 && p[0] == 0xFF && p[1] == 0xD8 && !std::memcmp(p + 6, "JFIF", 4);
}

// Reads the whole file; false after a message when it cannot be read or is
// too large to be stored in a key.
bool read_image(IOBUF file, const char *name, std::int64_t hint, byte **data, size_t *len) {
  size_t size = hint > 0 && hint <= kMaxJpeg ? static_cast<size_t>(hint) + 1 : 8192;
  byte *buf = static_cast<byte *>(xmalloc(size));
  size_t n = 0;
  for (;;) {
    if (n == size) {
      if (size > static_cast<size_t>(kMaxJpeg)) {
        k27_log_error(_("`%s' is too large to be stored in a key\n"), name);
        xfree(buf);
        return false;
      }
      size *= 2;
      buf = static_cast<byte *>(xrealloc(buf, size));
    }
    const size_t room = size - n;
    const int got = iobuf_read(file, buf + n, room > UINT_MAX ? UINT_MAX : static_cast<unsigned>(room));
    if (got <= 0) {
      break;
    }
    n += static_cast<size_t>(got);
  }
  if (n > static_cast<size_t>(kMaxJpeg)) {
    k27_log_error(_("`%s' is too large to be stored in a key\n"), name);
    xfree(buf);
    return false;
  }
  *data = buf;
  *len = n;
  return true;
}

// The next file name from the user: a new string, or null to give up.
char *ask_photo_name() {
  tty_printf("\n");
  char *answer = cpr_get("photoid.jpeg.add", _("Enter JPEG filename for photo ID: "));
  cpr_kill_prompt();
  trim_spaces(answer);
  char *name = nullptr;
  // An empty answer, or the end of the answers, gives up.
  if (*answer && *answer != CONTROL_D) {
    name = make_filename(answer, nullptr);
  }
  xfree(answer);
  return name;
}

void release_photo_uid(PKT_user_id *uid) {
  uid->ref = 1;
  free_user_id(uid);
}

// Shows one image; false when it could not be shown.
bool show_one_photo(const struct user_attribute *attr, u32 len, byte type, struct expando_args *args,
                    const u32 *kid) {
  if (!opt.photo_viewer) {
    opt.photo_viewer = get_default_photo_command();
  }
  if (!*opt.photo_viewer) {
    k27_log_info(_("no photo viewer set\n"));
    return false;
  }
  args->imagetype = type;
  char *command = pct_expando(opt.photo_viewer, args);
  if (!command) {
    return false;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%08lX%08lX.%s", static_cast<unsigned long>(kid[0]),
                static_cast<unsigned long>(kid[1]), image_type_to_string(type, 0));
  struct exec_info *spawn = nullptr;
  const int rc = exec_write(&spawn, nullptr, command, name, 1, 1);
  xfree(command);
  if (rc) {
    exec_finish(spawn);
    return false;
  }
  const bool written = std::fwrite(attr->data + (attr->len - len), 1, len, spawn->tochild) == len;
  if (exec_read(spawn) || !written) {
    exec_finish(spawn);
    return false;
  }
  return exec_finish(spawn) == 0;
}

}  // namespace

PKT_user_id *generate_photo_id(PKT_public_key *pk, const char *photo_name) {
  auto *uid = static_cast<PKT_user_id *>(xmalloc_clear(sizeof(PKT_user_id) + kAttribNameRoom));
  char *filename = photo_name ? make_filename(photo_name, nullptr) : nullptr;
  if (!filename) {
    tty_printf(_("\nPick an image to use for your photo ID.  The image must be a JPEG file.\n"
                 "Remember that the image is stored within your public key.  If you use a\n"
                 "very large picture, your key will become very large as well!\n"
                 "Keeping the image close to 240x288 is a good size to use.\n"));
  }
  bool accepted = false;
  while (!accepted) {
    if (!filename && !(filename = ask_photo_name())) {
      break;
    }
    IOBUF file = iobuf_open(filename);
    if (!file) {
      k27_log_error(_("unable to open JPEG file `%s': %s\n"), filename, std::strerror(errno));
      xfree(filename);
      filename = nullptr;
      continue;
    }
    int overflow = 0;
    const std::int64_t len = iobuf_get_filelength(file, &overflow);
    if (len > kLargeJpeg || overflow) {
      tty_printf(_("This JPEG is really large (%d bytes) !\n"), overflow || len > INT_MAX ? INT_MAX
                                                                                          : static_cast<int>(len));
      if (!cpr_get_answer_is_yes("photoid.jpeg.size", _("Are you sure you want to use it? (y/N) "))) {
        static_cast<void>(iobuf_close(file));
        xfree(filename);
        filename = nullptr;
        continue;
      }
    }
    byte *photo = nullptr;
    size_t photolen = 0;
    const bool got = read_image(file, filename, len, &photo, &photolen);
    static_cast<void>(iobuf_close(file));
    if (got && !is_jfif(photo, photolen)) {
      k27_log_error(_("`%s' is not a JPEG file\n"), filename);
    }
    if (!got || !is_jfif(photo, photolen)) {
      xfree(photo);
      xfree(filename);
      filename = nullptr;
      continue;
    }

    build_attribute_subpkt(uid, 1, photo, static_cast<u32>(photolen), kJpegHeader, sizeof kJpegHeader);
    xfree(photo);
    parse_attribute_subpkts(uid);
    make_attribute_uidname(uid, kAttribNameRoom);

    // A viewer window could not be dismissed by a program on the command
    // descriptor: there the photo is taken as it is.
    if (opt.command_fd != -1) {
      accepted = true;
      break;
    }
    show_photos(uid->attribs, uid->numattribs, pk, nullptr, uid);
    switch (cpr_get_answer_yes_no_quit("photoid.jpeg.okay", _("Is this photo correct (y/N/q)? "))) {
      case 1:
        accepted = true;
        break;
      case -1:
        xfree(filename);
        release_photo_uid(uid);
        return nullptr;
      default:
        free_attributes(uid);
        uid->numattribs = 0;
        xfree(filename);
        filename = nullptr;
        break;
    }
  }
  xfree(filename);
  if (!accepted) {
    release_photo_uid(uid);
    return nullptr;
  }
  uid->ref = 1;
  return uid;
}

const char *get_default_photo_command(void) {
  static constexpr struct {
    const char *program;
    const char *command;
  } kViewers[] = {
      {"xloadimage", "xloadimage -fork -quiet -title 'KeyID 0x%k' stdin"},
      {"eog", "eog %i"},
      {"display", "display -title 'KeyID 0x%k' %i"},
  };
  for (const auto &v : kViewers) {
    if (!path_access(v.program, X_OK)) {
      return v.command;
    }
  }
  return "";
}

void show_photos(const struct user_attribute *attrs, int count, PKT_public_key *pk, PKT_secret_key *sk,
                 PKT_user_id *uid) {
  struct expando_args args {};
  args.pk = pk;
  args.sk = sk;
  if (pk) {
    args.validity_info = get_validity_info(pk, uid);
    args.validity_string = get_validity_string(pk, uid);
  }
  u32 kid[2] = {0, 0};
  if (pk) {
    keyid_from_pk(pk, kid);
  } else if (sk) {
    keyid_from_sk(sk, kid);
  }
  for (int i = 0; i < count; i++) {
    byte type = 0;
    u32 len = 0;
    if (attrs[i].type != 1 || !parse_image_header(&attrs[i], &type, &len)) {
      continue;
    }
    if (!show_one_photo(&attrs[i], len, type, &args, kid)) {
      k27_log_error(_("unable to display photo ID!\n"));
      return;
    }
  }
}
