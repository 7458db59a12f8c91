// Keyserver URIs from outside (the preferred-keyserver subpacket of a
// signature, DNS CERT and PKA records, URLs to fetch): any text is parsed
// with and without a required scheme, compared with itself, and parsed as
// --keyserver-options, without crashing; a spec that comes back names a
// helper of a safe scheme and holds no control byte.
#include <cstring>
#include <string>

#include "exchange/keyserver.h"
#include "runtime/options.h"
#include "util.h"

namespace {

bool has_control(const char *s) {
  for (; s && *s; s++) {
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const byte *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  for (int require = 0; require < 2; require++) {
    struct keyserver_spec *ks = parse_keyserver_uri(text.c_str(), require, nullptr, 0);
    if (!ks) {
      continue;
    }
    if (!keyserver_scheme_is_safe(ks->scheme) || has_control(ks->uri) || has_control(ks->host) ||
        has_control(ks->opaque) || has_control(ks->path) || has_control(ks->port) || has_control(ks->auth) ||
        cmp_keyserver_spec(ks, ks)) {
      __builtin_trap();
    }
    free_keyserver_spec(ks);
  }
  // "help" lists the options and ends the program.
  if (text.find("help") != std::string::npos) {
    return 0;
  }
  std::string copy = text;
  parse_keyserver_options(copy.data());
  free_strlist(opt.keyserver_options.other);
  opt.keyserver_options.other = nullptr;
  return 0;
}
