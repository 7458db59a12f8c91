// The IDEA slot of the cipher registry: IDEA is not built in, but may come
// from an extension module that exports "idea_get_info". The registered
// paths are tried once, newest first, and the first module that opens and
// exports the entry point is the only one asked.
#include <dlfcn.h>
#include <unistd.h>

#include "algorithms.h"

namespace {

cipher_get_info_fn *load_module(const char *name) {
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
      return reinterpret_cast<cipher_get_info_fn *>(sym);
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
                          cipher_setkey_fnc *r_setkey, cipher_encrypt_fnc *r_encrypt, cipher_decrypt_fnc *r_decrypt) {
  static int searched = 0;
  static cipher_get_info_fn *info_fnc = nullptr;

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
