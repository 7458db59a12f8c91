// ovxkeys_ldap: the keyserver helper for "ldap" and "ldaps" keyservers,
// over the LDAP client library.
#include "ks-ldap.h"
#include "util.h"

namespace {

// The library's own calls; the few whose types differ from the table's
// (constness, no result) are wrapped.
const struct ks_ldap_ops kLibraryOps = {
    ldap_init,
    ldap_set_option,
    ldap_get_option,
    ldap_simple_bind_s,
    [](LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly, LDAPMessage **res) {
      return ldap_search_s(ld, base, scope, filter, attrs, attrsonly, res);
    },
    ldap_count_entries,
    ldap_first_entry,
    ldap_next_entry,
    ldap_get_values,
    ldap_value_free,
    ldap_msgfree,
    [](LDAP *ld, const char *dn, LDAPMod **mods) { return ldap_add_s(ld, dn, mods); },
    [](LDAP *ld, const char *dn, LDAPMod **mods) { return ldap_modify_s(ld, dn, mods); },
    [](int err) -> const char * { return ldap_err2string(err); },
    ldap_unbind_s,
    [](LDAP *ld, size_t max) {
      // The connection's buffer: the first connection uses the handle's own.
      Sockbuf *sb = nullptr;
      ber_len_t len = max;
      if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb) {
        return -1;
      }
      return ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &len) == 1 ? 0 : -1;
    },
};

}  // namespace

const char *strusage(int level) { return ks_helper_strusage(level, "ovxkeys_ldap (Orvix)"); }

int main(int argc, char **argv) { return ldap_helper_main(argc, argv, &kLibraryOps); }
