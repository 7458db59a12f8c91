// The exit hooks: what the layers above have k27_exit do first (the card
// connection closes the card it opened). Apart from k27_exit, so that the
// programs and tests that bring their own way out still link the hooks.
#include "main.h"
#include "util.h"

namespace {

constexpr int kMaxExitHooks = 8;
void (*exit_hooks[kMaxExitHooks])(void);
int n_exit_hooks;

}  // namespace

void register_exit_hook(void (*hook)(void)) {
  for (int i = 0; i < n_exit_hooks; i++) {
    if (exit_hooks[i] == hook) {
      return;
    }
  }
  if (n_exit_hooks == kMaxExitHooks) {
    BUG();
  }
  exit_hooks[n_exit_hooks++] = hook;
}

void run_exit_hooks(void) {
  while (n_exit_hooks) {
    exit_hooks[--n_exit_hooks]();
  }
}
