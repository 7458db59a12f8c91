// The terminal and lock files, reduced to nothing: a verifier asks no
// questions, prints nothing on a terminal and writes no file, so it needs
// no lock.
#include "util.h"

// ---- Terminal ---------------------------------------------------------------------
int tty_batchmode(int) { return 0; }
int tty_no_terminal(int) { return 0; }
int tty_available(void) { return 0; }
int tty_get_answer_is_yes(const char *) { return 0; }
void tty_printf(const char *, ...) {}
void tty_fprintf(FILE *, const char *, ...) {}
void tty_print_string(const byte *, size_t) {}
void tty_print_utf8_string(const byte *, size_t) {}
void tty_print_utf8_string2(const byte *, size_t, size_t) {}
void tty_kill_prompt(void) {}
void tty_cleanup_after_signal(void) {}
void tty_restore_on_signal(void) {}
char *tty_get(const char *) { return nullptr; }
char *tty_get_hidden(const char *) { return nullptr; }

// ---- Lock files ---------------------------------------------------------------------
void disable_dotlock(void) {}
void destroy_dotlock(DOTLOCK) {}
void remove_lockfiles(void) {}
void remove_lockfiles_on_signal(void) {}
DOTLOCK create_dotlock(const char *) { return nullptr; }
int make_dotlock(DOTLOCK, long) { return 0; }
int release_dotlock(DOTLOCK) { return 0; }
