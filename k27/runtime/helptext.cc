// The online help: one text per prompt key, shown when the user answers a
// terminal question with a lone "?".
#include <cstring>

#include "status.h"
#include "util.h"

namespace {

// Maps the key of a terminal question to an explanatory text and prints that text in the user's
// language. The texts sit in a constant table in the source language; display_online_help walks it
// from the top, takes the entry whose key equals the keyword and translates the text only at the
// moment of printing. A missing keyword and an unknown one each get a message of their own, so the
// caller receives no error to handle. Nothing here is modified at run time, so calls do not depend
// on one another.
struct helptext {
  // Compared whole and with case, so it must be spelled exactly as the prompt passes it:
  // ask_interval in expire.cc asks with "keygen.valid" and "keygen.valid.okay", and both have
  // entries here. Renaming one side alone still compiles but loses the help. A null key marks the
  // end of the table.
  const char *key;
  // The untranslated text. A static initializer is no place for a catalog lookup, so N_ only marks
  // the string for extraction and _() does the lookup when it is shown.
  const char *help;
};

// Shared by the plain yes/no questions. The N_ mark stands here once, so the entries use the bare
// name and the text is translated once for all of them.
constexpr const char *kYesOrNo = N_("Answer \"yes\" or \"no\"");

// The order of entries matters only in two ways: the first of two equal keys would win, and the
// null entry must stay last because it is what stops the search. Adjacent literals join into one
// text, so a comma belongs only after the closing N_ parenthesis.
const helptext helptexts[] = {
    {"edit_ownertrust.value",
     N_("It's up to you to assign a value here; this value will never be exported\n"
        "to any 3rd party.  We need it to implement the web-of-trust; it has nothing\n"
        "to do with the (implicitly created) web-of-certificates.")},
    {"edit_ownertrust.set_ultimate.okay",
     N_("To build the Web-of-Trust, Orvix needs to know which keys are\n"
        "ultimately trusted - those are usually the keys for which you have\n"
        "access to the secret key.  Answer \"yes\" to set this key to\n"
        "ultimately trusted\n")},
    {"untrusted_key.override", N_("If you want to use this untrusted key anyway, answer \"yes\".")},
    {"pklist.user_id.enter",
     N_("Enter the user ID of the addressee to whom you want to send the message.")},
    {"keygen.algo",
     N_("Select the algorithm to use.\n"
        "\n"
        "DSA (aka DSS) is the Digital Signature Algorithm and can only be used\n"
        "for signatures.\n"
        "\n"
        "Elgamal is an encrypt-only algorithm.\n"
        "\n"
        "RSA may be used for signatures or encryption.\n"
        "\n"
        "The first (primary) key must always be a key which is capable of signing.")},
    {"keygen.algo.rsa_se",
     N_("In general it is not a good idea to use the same key for signing and\n"
        "encryption.  This algorithm should only be used in certain domains.\n"
        "Please consult your security expert first.")},
    {"keygen.size", N_("Enter the size of the key")},
    {"keygen.size.huge.okay", kYesOrNo},
    {"keygen.size.large.okay", kYesOrNo},
    {"keygen.valid",
     N_("Enter the required value as shown in the prompt.\n"
        "It is possible to enter a ISO date (YYYY-MM-DD) but you won't\n"
        "get a good error response - instead the system tries to interpret\n"
        "the given value as an interval.")},
    {"keygen.valid.okay", kYesOrNo},
    {"keygen.name", N_("Enter the name of the key holder")},
    {"keygen.email", N_("please enter an optional but highly suggested email address")},
    {"keygen.comment", N_("Please enter an optional comment")},
    {"keygen.userid.cmd",
     N_("N  to change the name.\n"
        "C  to change the comment.\n"
        "E  to change the email address.\n"
        "O  to continue with key generation.\n"
        "Q  to to quit the key generation.")},
    {"keygen.sub.okay",
     N_("Answer \"yes\" (or just \"y\") if it is okay to generate the sub key.")},
    {"sign_uid.okay", kYesOrNo},
    {"sign_uid.class",
     N_("A certification says how carefully you checked that the key belongs to\n"
        "the person named in the user ID.  Choose the level that fits:\n"
        "\n"
        "\"0\" you make no claim about how well you checked the key.\n"
        "\"1\" you believe the key belongs to that person but did not verify it;\n"
        "    this suits a \"persona\" certification of a pseudonymous user.\n"
        "\"2\" you checked it casually, for example by comparing the fingerprint\n"
        "    and looking at a photo ID.\n"
        "\"3\" you checked it extensively, for example in person, against a\n"
        "    photo document that is hard to forge, and by an exchange of e-mail\n"
        "    with the address in the user ID.\n"
        "\n"
        "The examples for levels 2 and 3 are only examples; what \"casual\" and\n"
        "\"extensive\" mean is up to you.  When you are not sure, answer \"0\".")},
    {"change_passwd.empty.okay", kYesOrNo},
    {"keyedit.save.okay", kYesOrNo},
    {"keyedit.cancel.okay", kYesOrNo},
    {"keyedit.sign_all.okay", N_("Answer \"yes\" if you want to sign ALL the user IDs")},
    {"keyedit.remove.uid.okay",
     N_("Answer \"yes\" if you really want to delete this user ID.\n"
        "All certificates are then also lost!")},
    {"keyedit.remove.subkey.okay", N_("Answer \"yes\" if it is okay to delete the subkey")},
    {"keyedit.delsig.valid",
     N_("This is a valid signature on the key; you normally don't want\n"
        "to delete this signature because it may be important to establish a\n"
        "trust connection to the key or another key certified by this key.")},
    {"keyedit.delsig.unknown",
     N_("This signature can't be checked because you don't have the\n"
        "corresponding key.  You should postpone its deletion until you\n"
        "know which key was used because this signing key might establish\n"
        "a trust connection through another already certified key.")},
    {"keyedit.delsig.invalid",
     N_("The signature is not valid.  It does make sense to remove it from\n"
        "your keyring.")},
    {"keyedit.delsig.selfsig",
     N_("This is a signature which binds the user ID to the key. It is\n"
        "usually not a good idea to remove such a signature.  Actually\n"
        "Orvix might not be able to use this key anymore.  So do this\n"
        "only if this self-signature is for some reason not valid and\n"
        "a second one is available.")},
    {"keyedit.updpref.okay",
     N_("Change the preferences of all user IDs (or just of the selected ones)\n"
        "to the current list of preferences.  The timestamp of all affected\n"
        "self-signatures will be advanced by one second.\n")},
    {"passphrase.enter", N_("Please enter the passhrase; this is a secret sentence \n")},
    {"passphrase.repeat",
     N_("Please repeat the last passphrase, so you are sure what you typed in.")},
    {"detached_signature.filename",
     N_("Give the name of the file to which the signature applies")},
    {"openfile.overwrite.okay", N_("Answer \"yes\" if it is okay to overwrite the file")},
    {"openfile.askoutname",
     N_("Please enter a new filename. If you just hit RETURN the default\n"
        "file (which is shown in brackets) will be used.")},
    {"ask_revocation_reason.code",
     N_("Give the reason for this revocation; choose one of these:\n"
        "  \"Key has been compromised\"\n"
        "      when someone else may have had access to the secret key.\n"
        "  \"Key is superseded\"\n"
        "      when a newer key takes this key's place.\n"
        "  \"Key is no longer used\"\n"
        "      when the key has been retired.\n"
        "  \"User ID is no longer valid\"\n"
        "      when the user ID should not be used any more, for example\n"
        "      because its e-mail address is gone.\n")},
    {"ask_revocation_reason.text",
     N_("If you like, you can enter a text describing why you issue this\n"
        "revocation certificate.  Please keep this text concise.\n"
        "An empty line ends the text.\n")},
    {nullptr, nullptr},
};

}  // namespace

// A null keyword is allowed and gets the general message. Otherwise the search leaves either a
// text or null in p, and the printing below depends on that alone.
void display_online_help(const char *keyword) {
  tty_kill_prompt();
  // Tested before the search because strcmp must not be given a null pointer.
  if (!keyword) {
    tty_printf("%s", _("No help available"));
  } else {
    // Stays null when the loop runs out of entries, which is how an unknown keyword is recognised
    // afterwards.
    const char *p = nullptr;
    // For "keygen.size" the loop passes six entries and stops at the seventh;
    // "keygen.size.huge.okay" goes one further, since a common beginning is not a match.
    for (const helptext *h = helptexts; h->key; h++) {
      if (!std::strcmp(h->key, keyword)) {
        p = h->help;
        break;
      }
    }
    // An entry with an empty text is treated like an unknown keyword. In gettext, translating an
    // empty string would yield the catalog's header instead of nothing.
    if (p && *p) {
      // The text goes in as an argument, not as the format, so a percent sign in it or in its
      // translation is printed as it stands.
      tty_printf("%s", _(p));
    } else {
      // Here the translated message is itself the format: a translation has to keep exactly one %s
      // for the keyword.
      tty_printf(_("No help available for `%s'"), keyword);
    }
  }
  // Ends the line for all three outcomes, so a text needs no newline of its own. One that has it,
  // such as "passphrase.enter", is followed by an empty line.
  tty_printf("\n");
}
