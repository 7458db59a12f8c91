// The list of cipher extension modules the user registered; the IDEA slot
// tries them newest first.
#include <cstring>

#include "cipher.h"

namespace {

struct ext_list {
  struct ext_list *next;
  char name[1];  // the path, allocated inline
};
typedef struct ext_list *EXTLIST;

EXTLIST extensions;

// The path of a module name: absolute as given; with a slash, with a
// leading "~" expanded; a bare name inside the module directory.
EXTLIST make_node(const char *fname) {
  char *tmp = nullptr;
  const char *path = fname;
  if (*fname != '/') {
    tmp = std::strchr(fname, '/') ? make_filename(fname, nullptr) : make_filename(ORVIX_LIBDIR, fname, nullptr);
    path = tmp;
  }
  EXTLIST el = static_cast<EXTLIST>(xmalloc_clear(sizeof *el + std::strlen(path)));
  std::strcpy(el->name, path);
  xfree(tmp);
  return el;
}

}  // namespace

void register_cipher_extension(const char *mainpgm, const char *fname) {
  (void)mainpgm;
  EXTLIST el = make_node(fname);

  // A trailing parenthesised part is dropped.
  const size_t len = std::strlen(el->name);
  char *open = std::strchr(el->name, '(');
  if (open && len && el->name[len - 1] == ')' && el->name + len - 1 > open) {
    *open = 0;
    el->name[len - 1] = 0;
  }

  for (EXTLIST r = extensions; r; r = r->next) {
    if (!compare_filenames(r->name, el->name)) {
      k27_log_info("extension `%s' already registered\n", el->name);
      xfree(el);
      return;
    }
  }
  el->next = extensions;
  extensions = el;
}

const char *dynload_enum_module_names(int seq) {
  EXTLIST el = extensions;
  for (; el && seq > 0; seq--) {
    el = el->next;
  }
  return el && seq == 0 ? el->name : nullptr;
}
