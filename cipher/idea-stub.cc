// The IDEA slot of the cipher registry: IDEA is not built in, but may come
// from an extension module that exports "idea_get_info". The registered
// paths are tried once, newest first, and the first module that opens and
// exports the entry point is the only one asked.
#include <dlfcn.h>
#include <unistd.h>

#include "algorithms.h"

namespace {

using INFO_FNC = const char *(*)(int, size_t *, size_t *, size_t *, cipher_setkey_fnc *, cipher_encrypt_fnc *,
                                 cipher_decrypt_fnc *);

INFO_FNC load_module(const char *name) {
  if (::getuid() != ::geteuid()) {
    k27_log_bug("trying to load an extension while still setuid\n");
  }
  const char *err;
  void *handle = ::dlopen(name, RTLD_NOW);
  if (!handle) {
    err = ::dlerror();
  } else {
    ::dlerror();
    void *sym = ::dlsym(handle, "idea_get_info");
    err = ::dlerror();
    if (err) {
      sym = ::dlsym(handle, "_idea_get_info");
      err = ::dlerror();
    }
    if (!err) {
      return reinterpret_cast<INFO_FNC>(sym);
    }
  }
  k27_log_info("invalid module `%s': %s\n", name ? name : "???", err ? err : "???");
  if (handle) {
    ::dlclose(handle);
  }
  return nullptr;
}

}  // namespace

const char *idea_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *contextsize,
                          int (**r_setkey)(void *c, const byte *key, unsigned keylen),
                          void (**r_encrypt)(void *c, byte *outbuf, const byte *inbuf),
                          void (**r_decrypt)(void *c, byte *outbuf, const byte *inbuf)) {
  static int searched = 0;
  static INFO_FNC info_fnc = nullptr;

  if (!searched) {
    searched = 1;
    const char *path;
    for (int seq = 0; !info_fnc && (path = dynload_enum_module_names(seq)); seq++) {
      info_fnc = load_module(path);
    }
  }
  if (!info_fnc) {
    return nullptr;
  }
  const char *name = info_fnc(algo, keylen, blocksize, contextsize, r_setkey, r_encrypt, r_decrypt);
  if (name && *keylen == 128 && *blocksize == 8 && *r_setkey && *r_encrypt && *r_decrypt) {
    return name;
  }
  return nullptr;
}
