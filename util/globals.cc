// Process-wide switches of the support library and the message catalogue.
#include <clocale>

#include "util.h"

int iobuf_debug_mode;
int memory_debug_mode;
int k27c_debug_mode;

void i18n_init() {
  std::setlocale(LC_ALL, "");
  bindtextdomain("orvix", ORVIX_LOCALEDIR);
  textdomain("orvix");
}
